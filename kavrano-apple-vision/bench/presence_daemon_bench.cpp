// Round trip of one 640x480 JPEG frame through the presence daemon: frame
// write, face detection and landmarks, reply line read.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/pipe_child.hpp"
#include "wire_io.hpp"

namespace {

std::vector<std::uint8_t> read_fixture(const std::string& name) {
  std::ifstream in(std::string(KAV_FIXTURE_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void run_daemon(benchmark::State& state, const std::string& fixture) {
  std::vector<std::uint8_t> image = read_fixture(fixture);
  std::string frame = kavrano_vision::encode_frame(image);
  kavrano_test::PipeChild daemon(KAV_HELPER_BINARY, {"--presence-daemon"});
  // The first frame pays for loading the landmark model.
  if (image.empty() || !daemon.write_all(frame) || !daemon.read_line()) {
    state.SkipWithError("presence daemon did not answer");
    return;
  }
  for (auto _ : state) {
    daemon.write_all(frame);
    auto line = daemon.read_line();
    if (!line) {
      state.SkipWithError("presence daemon ended");
      return;
    }
    benchmark::DoNotOptimize(line->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void BM_PresenceDaemonRoundTrip640x480(benchmark::State& state) {
  run_daemon(state, "astronaut_640x480.jpg");
}
BENCHMARK(BM_PresenceDaemonRoundTrip640x480)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
