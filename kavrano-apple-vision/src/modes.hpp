#pragma once
// Mode dispatch and the five entry operations of the helper.

#include <span>
#include <string>
#include <string_view>

#include "platform.hpp"
#include "wire_io.hpp"

namespace kavrano_vision {

enum class HelperMode { capabilities, cameras, hand_daemon, presence_daemon, analyze };

struct ModeChoice {
  HelperMode mode = HelperMode::analyze;
  bool fast_only = false;  // only meaningful for analyze
  bool stills = false;     // hand daemon only: every frame is a picture on its own
  bool streams = false;    // daemons only: the multiplexed wire, one track per stream
};

// The first switch of the table present anywhere in the arguments decides;
// switches match whole arguments exactly. "--stills" beside "--hand-daemon"
// makes a hand daemon that finds hands afresh in every frame; "--streams"
// beside either daemon switch reads a stream number before each frame.
ModeChoice select_mode(std::span<const std::string_view> args);

inline constexpr int kMaxInferenceThreads = 8;
// One thread per frame: a pool's every operator waits for all its threads, so
// one whose core another program holds stalls the frame. Parallelism comes
// from running streams on separate helpers.
inline constexpr int kDefaultInferenceThreads = 1;

// The inference threads of a daemon or an analysis: "--threads N" (1 to 8),
// otherwise kDefaultInferenceThreads, and never more than the CPUs it may
// use. A missing or out-of-range N is an error.
sorvik::Result<int> inference_threads(std::span<const std::string_view> args, int usable_cpus);

// A hand daemon's pixel slot (kavrano_vision/pixel_slot.hpp) as this
// process maps it, once for its life: empty without one. The pages a crop
// read stay mapped, so the next frame's crop finds them without a fault;
// the engine frees a chunk's memory itself once it goes unused.
struct PixelSlotView {
  std::span<const std::uint8_t> bytes;
};

struct HelperStreams {
  ByteSource& input;
  ByteSink& oneshot_output;  // buffered, flushed at exit
  ByteSink& daemon_output;   // one unbuffered write per reply
  PixelSlotView pixel_slot = {};
};

// Prints the record and one newline; a record that cannot be encoded prints nothing.
template <typename T>
void emit_json(const T& record, ByteSink& out);

void run_capabilities(VisionPlatform& platform, ByteSink& out);
void run_cameras(VisionPlatform& platform, ByteSink& out);
void run_analyze(VisionPlatform& platform, bool fast_only, ByteSource& input, ByteSink& out,
                 std::string_view vision_service);
DaemonEnd run_hand_daemon(VisionPlatform& platform, ByteSource& input, ByteSink& out,
                          bool stills = false, bool streams = false,
                          const PixelSlotView& slot = {});
DaemonEnd run_presence_daemon(VisionPlatform& platform, ByteSource& input, ByteSink& out,
                              bool streams = false);

// One frame of each daemon, as the reply line without its newline: the hands
// follow the track's and are kept in it, or without a track are found afresh.
std::string hand_daemon_reply(VisionPlatform& platform, std::span<const std::uint8_t> image,
                              HandTrack* track, const FramePixels* pixels = nullptr);
std::string presence_daemon_reply(VisionPlatform& platform, std::span<const std::uint8_t> image,
                                  HandTrack* track, const FramePixels* pixels = nullptr);

// Runs the chosen mode; the exit status, always 0.
int run_helper(std::span<const std::string_view> args, VisionPlatform& platform,
               HelperStreams streams, std::string_view vision_service);

}  // namespace kavrano_vision
