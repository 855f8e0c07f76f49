/*
 * Turns the command line into one mode and runs it. run_helper takes the mode from select_mode and
 * hands the matching run function its streams; one-shot modes build a record and print it through
 * emit_json. Both daemons share run_tracking_daemon, which reads frames through the loops of
 * wire_io, picks the HandTrack a frame follows and calls the daemon's own reply function. An
 * encoding failure travels as an empty string: one-shot modes then print nothing, while daemons
 * send a fixed failure line.
 */
#include "modes.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>

#include "extraction.hpp"
#include "kavrano_vision/wire_records.hpp"
#include "stream_tracks.hpp"

namespace kavrano_vision {

namespace {

bool has_switch(std::span<const std::string_view> args, std::string_view name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

std::int64_t nanoseconds_since(std::chrono::steady_clock::time_point start) {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  return std::max<std::int64_t>(ns, 0);
}

// An empty string stands for a record that could not be encoded, so that one bad reply does not
// end a daemon's loop with an exception.
template <typename T>
std::string encode_or_empty(const T& record) {
  try {
    return encode_record(record);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

// The order of the tests is the precedence: "--hand-daemon --cameras" lists cameras. Switches of
// another mode are ignored, so "--fast" beside "--cameras" leaves fast_only false.
ModeChoice select_mode(std::span<const std::string_view> args) {
  if (has_switch(args, "--capabilities")) return {.mode = HelperMode::capabilities};
  if (has_switch(args, "--cameras")) return {.mode = HelperMode::cameras};
  if (has_switch(args, "--hand-daemon"))
    return {.mode = HelperMode::hand_daemon,
            .stills = has_switch(args, "--stills"),
            .streams = has_switch(args, "--streams")};
  if (has_switch(args, "--presence-daemon"))
    return {.mode = HelperMode::presence_daemon, .streams = has_switch(args, "--streams")};
  return {.mode = HelperMode::analyze, .fast_only = has_switch(args, "--fast")};
}

// The number is checked against the fixed limit first and only then cut to the CPUs at hand: with
// 4 usable CPUs "--threads 8" gives 4, while "--threads 9" is an error on any machine.
sorvik::Result<int> inference_threads(std::span<const std::string_view> args, int usable_cpus) {
  int threads = kDefaultInferenceThreads;
  auto given = std::find(args.begin(), args.end(), "--threads");
  if (given != args.end()) {
    const std::string_view text = std::next(given) != args.end() ? *std::next(given) : "";
    int n = 0;
    // from_chars stops at the first character that is no digit, so "4x" parses as 4; comparing end
    // with the end of the text is what refuses it.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || n < 1 ||
        n > kMaxInferenceThreads)
      return sorvik::fail("--threads takes a whole number from 1 to " +
                          std::to_string(kMaxInferenceThreads));
    threads = n;
  }
  // The inner max keeps the upper bound at 1 or more even for a CPU count of 0, because std::clamp
  // needs a low bound no greater than the high one.
  return std::clamp(threads, 1, std::max(usable_cpus, 1));
}

template <typename T>
void emit_json(const T& record, ByteSink& out) {
  std::string text = encode_or_empty(record);
  if (text.empty()) return;
  text += '\n';
  out.write_all(text);
}

void run_capabilities(VisionPlatform& platform, ByteSink& out) {
  emit_json(build_capabilities(platform), out);
}

void run_cameras(VisionPlatform& platform, ByteSink& out) {
  bool modern = platform.has_modern_capture_device_types();
  auto kinds = requested_capture_kinds(modern);
  auto devices = platform.discover_capture_devices(kinds);
  emit_json(build_cameras(devices, modern), out);
}

void run_analyze(VisionPlatform& platform, bool fast_only, ByteSource& input, ByteSink& out,
                 std::string_view vision_service) {
  auto start = std::chrono::steady_clock::now();
  // The daemons' frame limit holds here too, so one image cannot take unbounded memory.
  std::optional<std::vector<std::uint8_t>> read = read_to_end(input, kMaxFrameBytes);
  std::string engine = engine_label(vision_service);
  // No value means the size limit was passed, an empty vector that the input ended at once;
  // neither reaches the platform.
  if (!read || read->empty()) {
    RawVisionOutput refused;
    refused.ok = false;
    refused.engine = std::move(engine);
    refused.error = read ? "empty stdin image"
                         : "stdin image exceeds " + std::to_string(kMaxFrameBytes) + " bytes";
    emit_json(refused, out);
    return;
  }
  const std::vector<std::uint8_t>& image = *read;
  ImageSize size = platform.image_size(image);
  TextRequestSettings text = text_request_settings(fast_only, platform);
  auto results = platform.perform_analysis(image, text, kMaximumHandCount);
  if (!results) {
    RawVisionOutput failed;
    failed.ok = false;
    failed.engine = std::move(engine);
    failed.elapsed_ms = elapsed_ms_1(nanoseconds_since(start));
    failed.image_width = size.width;
    failed.image_height = size.height;
    failed.error = results.error().message();
    emit_json(failed, out);
    return;
  }
  RawVisionOutput output = build_raw_vision_output(*results, size, std::move(engine));
  // The clock started before the input was read, so this time includes waiting for stdin as well
  // as the analysis.
  output.elapsed_ms = elapsed_ms_1(nanoseconds_since(start));
  emit_json(output, out);
}

// The track alone decides the request: with one, the last frame's hands may be followed; without
// one, the still request runs and pixels goes unused.
std::string hand_daemon_reply(VisionPlatform& platform, std::span<const std::uint8_t> image,
                              HandTrack* track, const FramePixels* pixels) {
  auto start = std::chrono::steady_clock::now();
  FastRawHandOutput reply;
  {
    auto hands = track ? platform.perform_hand_pose(image, kMaximumHandCount, *track, pixels)
                       : platform.perform_still_hand_pose(image, kMaximumHandCount);
    // Tells only whether the request succeeded: a frame without hands is ok with an empty list.
    reply.ok = hands.has_value();
    if (hands) {
      for (const HandObservation& hand : *hands) reply.raw_hands.push_back(extract_raw_hand(hand));
    }
  }
  reply.elapsed_ms = elapsed_ms_1(nanoseconds_since(start));
  return encode_or_empty(reply);
}

std::string presence_daemon_reply(VisionPlatform& platform, std::span<const std::uint8_t> image,
                                  HandTrack* track, const FramePixels*) {
  auto start = std::chrono::steady_clock::now();
  FastPresenceOutput reply;
  {
    ImageSize size = platform.image_size(image);
    // Set before the request, so that a detector failure on a readable picture still answers with
    // the picture's size.
    reply.image_width = size.width;
    reply.image_height = size.height;
    auto results = platform.perform_presence(image, kMaximumHandCount, track);
    reply.ok = results.has_value();
    // A picture it cannot read is told as one with no size, as bytes that are
    // no picture are: the engine takes neither for a frame without a face.
    if (!results && !platform.reads_picture(image)) reply.image_width = reply.image_height = 0;
    if (results) {
      for (const FaceObservation& face : results->faces)
        reply.raw_faces.push_back(extract_raw_face(face));
      for (const HandObservation& hand : results->hands)
        reply.raw_hands.push_back(extract_raw_hand(hand));
    }
  }
  reply.elapsed_ms = elapsed_ms_1(nanoseconds_since(start));
  return encode_or_empty(reply);
}

namespace {

// The engine expects exactly one line per frame, so a reply that could not be
// encoded still answers with a well-formed failure.
std::string reply_or_failure(std::string reply, bool presence) {
  if (!reply.empty()) return reply;
  // These lines are literal text and do not follow the records, so a field added to a daemon's
  // reply has to be added here too.
  return presence
             ? R"({"ok":false,"elapsedMs":0,"imageWidth":0,"imageHeight":0,"rawFaces":[],"rawHands":[]})"
             : R"({"ok":false,"elapsedMs":0,"rawHands":[]})";
}

using TrackedReply = std::string (*)(VisionPlatform&, std::span<const std::uint8_t>, HandTrack*,
                                     const FramePixels*);

// The frame's pixels in the slot, when it has some there and they fit.
std::optional<FramePixels> slot_pixels(const StreamFrame& frame,
                                       std::span<const std::uint8_t> slot) {
  if (!frame.pixels || slot.empty()) return std::nullopt;
  // The offset is compared with the slot's size before it is subtracted, so the remainder cannot
  // wrap. With a slot of 2,000,000 bytes and an offset of 1,000,000, a 640 by 480 frame needs
  // 1,228,800 bytes and is turned down; the reply function then gets only the encoded image.
  const std::uint64_t offset = frame.pixels->offset;
  const std::uint64_t width = frame.pixels->width, height = frame.pixels->height;
  // A JPEG's sides are at most 65535: no product below wraps.
  if (width == 0 || height == 0 || width > 65535 || height > 65535 || offset > slot.size() ||
      width * height * 4 > slot.size() - offset)
    return std::nullopt;
  // Points into the slot without a copy, so the view is good only while the slot stays mapped.
  return FramePixels{.rgba = slot.data() + offset,
                     .width = static_cast<int>(width),
                     .height = static_cast<int>(height)};
}

// A single-stream daemon follows one track through all its frames (none when
// every frame is a still); a multiplexed one keeps a track per stream number,
// stream 0 being a still.
DaemonEnd run_tracking_daemon(VisionPlatform& platform, ByteSource& input, ByteSink& out,
                              bool stills, bool streams, TrackedReply reply, bool presence,
                              const PixelSlotView& slot) {
  if (!streams) {
    // Lives as long as the loop, so each frame can follow the one before. A null track sends
    // hand_daemon_reply to the still request.
    std::unique_ptr<HandTrack> track = stills ? nullptr : platform.new_hand_track();
    return run_frame_loop(input, out, [&](std::span<const std::uint8_t> image) {
      return reply_or_failure(reply(platform, image, track.get(), nullptr), presence);
    });
  }
  // Owns every stream's track. The raw pointer taken from it below is used for one frame only,
  // since a later frame of a new stream may push that track out.
  StreamTracks<std::unique_ptr<HandTrack>> tracks;
  return run_stream_frame_loop(input, out, [&](const StreamFrame& frame) {
    HandTrack* track = nullptr;
    if (frame.stream != 0 && !stills)
      track = tracks.track_for(frame.stream, [&] { return platform.new_hand_track(); }).get();
    // A still is found afresh from its palm stage, which reads the bytes.
    const std::optional<FramePixels> pixels = track ? slot_pixels(frame, slot.bytes) : std::nullopt;
    return reply_or_failure(reply(platform, frame.image, track, pixels ? &*pixels : nullptr),
                            presence);
  });
}

}  // namespace

DaemonEnd run_hand_daemon(VisionPlatform& platform, ByteSource& input, ByteSink& out, bool stills,
                          bool streams, const PixelSlotView& slot) {
  platform.prepare_hand_requests();
  return run_tracking_daemon(platform, input, out, stills, streams, hand_daemon_reply, false, slot);
}

// Stills are off here, so only stream 0 of the multiplexed wire goes without a track. The empty
// slot makes slot_pixels give nothing, and the reply works from the encoded image.
DaemonEnd run_presence_daemon(VisionPlatform& platform, ByteSource& input, ByteSink& out,
                              bool streams) {
  platform.prepare_presence_requests();
  return run_tracking_daemon(platform, input, out, false, streams, presence_daemon_reply, true, {});
}

// A refused or failed analysis shows in the printed record, not in the exit status, and the reason
// a daemon ended is not passed on.
int run_helper(std::span<const std::string_view> args, VisionPlatform& platform,
               HelperStreams streams, std::string_view vision_service) {
  ModeChoice choice = select_mode(args);
  switch (choice.mode) {
    case HelperMode::capabilities:
      run_capabilities(platform, streams.oneshot_output);
      break;
    case HelperMode::cameras:
      run_cameras(platform, streams.oneshot_output);
      break;
    case HelperMode::hand_daemon:
      run_hand_daemon(platform, streams.input, streams.daemon_output, choice.stills, choice.streams,
                      streams.pixel_slot);
      break;
    case HelperMode::presence_daemon:
      run_presence_daemon(platform, streams.input, streams.daemon_output, choice.streams);
      break;
    case HelperMode::analyze:
      run_analyze(platform, choice.fast_only, streams.input, streams.oneshot_output,
                  vision_service);
      break;
  }
  return 0;
}

// The body of emit_json is in this source file, so other files can link only to the record types
// named here; a new one needs its own line.
template void emit_json(const RawVisionOutput&, ByteSink&);
template void emit_json(const CapabilitiesOutput&, ByteSink&);
template void emit_json(const CamerasOutput&, ByteSink&);

}  // namespace kavrano_vision
