// PhoneBridgeHub::push_frame of a 250 KB frame into a room with eight viewer
// subscriptions that keep up (each drains its channel), the bytes already
// in a shared buffer as the phone socket hands them over; and the socket's
// own push_frame_only, which returns no status copy.

#include <benchmark/benchmark.h>

#include "phone_bridge/phone_bridge_hub.hpp"

namespace {

using sorvik::lab::BroadcastReceiver;
using sorvik::lab::PhoneBridgeHub;
using sorvik::lab::RecvResult;
using sorvik::lab::ViewerPacket;

template <bool kSocketPath>
void push_frames(benchmark::State& state) {
  PhoneBridgeHub hub;
  std::vector<BroadcastReceiver<ViewerPacket>> viewers;
  for (int i = 0; i < state.range(0); ++i) viewers.push_back(hub.join_viewer("room_a").first);
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> frames;
  for (int i = 0; i < 64; ++i)
    frames.push_back(std::make_shared<const std::vector<std::uint8_t>>(250'000, std::uint8_t(i)));
  std::size_t n = 0;
  for (auto _ : state) {
    if constexpr (kSocketPath) {
      hub.push_frame_only("room_a", frames[n++ % frames.size()], "wss");
    } else {
      auto pushed = hub.push_frame("room_a", frames[n++ % frames.size()], "wss");
      benchmark::DoNotOptimize(pushed);
    }
    state.PauseTiming();
    for (auto& viewer : viewers)
      while (viewer.try_recv().kind == RecvResult<ViewerPacket>::Kind::item) {
      }
    state.ResumeTiming();
  }
}
void BM_PushFrame(benchmark::State& state) {
  push_frames<false>(state);
}
void BM_PushFrameOnly(benchmark::State& state) {
  push_frames<true>(state);
}
BENCHMARK(BM_PushFrame)->Arg(0)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PushFrameOnly)->Arg(0)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
