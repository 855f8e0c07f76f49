// kavrano-apple-vision-fake: a test stand-in for the native vision helper with
// the same command line (--capabilities, --cameras, --hand-daemon with optional
// --stills, --presence-daemon, either daemon with optional --streams and
// --threads N, otherwise one-shot analysis with optional --fast) and the same
// wire (daemon frames of a 4-byte big-endian length of 1 to 16,000,000
// followed by the image, with --streams each after a 4-byte big-endian stream
// number; one JSON line per frame). It answers from a script instead of
// running any detector, and can misbehave on request. A --threads value the
// helper refuses ends it at once with status 2.
//
// Tracks (--streams): like the helper, the fake keeps one track per non-zero
// stream number, at most 256, the least recently used dropped; stream 0 (and
// every frame of a --stills daemon) has none. A track here is the count of
// the stream's frames it has followed: 0 for a frame detected afresh, then 1,
// 2, ... on the same stream.
//
// Controls (test-only):
//   KAVRANO_FAKE_HELPER_SCRIPT=PATH or the argument --fake-script=PATH
//       a JSON object naming what each mode answers (below). Without a script,
//       or for a mode the script leaves out, the fake answers like a healthy
//       helper that sees nothing.
//   KAVRANO_FAKE_HELPER_LOG=PATH
//       appends "start <mode>" when the fake starts, then "args" and each
//       argument after a space (--fake-script=... left out), so tests see what
//       the engine told it, and "frame <mode> <length>" for each complete
//       daemon frame, so tests can count spawns and retries (a stills hand
//       daemon logs as "handStillsDaemon" and answers from "handDaemon");
//       with --streams a frame logs as
//       "frame <mode> <length> stream <number> track <count>", followed by
//       " pixels <width>x<height> at <offset>" for a frame whose decoded
//       pixels the engine has in the pixel slot (--pixel-slot, left unread).
//
// Script: {"capabilities": STEP, "cameras": STEP, "analyze": STEP,
//          "analyzeFast": STEP, "analyzeRuns": [STEP, ...],
//          "handDaemon": [STEP, ...], "presenceDaemon": [STEP, ...],
//          "handDaemonByTrack": [STEP, ...], "presenceDaemonByTrack": [STEP, ...],
//          "afterLast": "repeat" | "exit"}
//   One-shot modes take one STEP ("analyzeFast" falls back to "analyze").
//   "analyzeRuns", when given, replaces "analyze" for runs without --fast:
//   the n-th such run (counted from the "start analyze" lines of the log, so
//   it needs KAVRANO_FAKE_HELPER_LOG) takes the n-th STEP, the last repeating.
//   Daemons take the next STEP for each frame; after the last one they repeat
//   it ("afterLast": "repeat", the default) or end ("exit") at the next frame.
//   With --streams, "<daemon>ByTrack", when given, answers instead: a frame
//   takes the STEP at its track count (the last repeating), so each stream's
//   replies show its own track.
//
// STEP: {"reply": VALUE}          print VALUE as one compact JSON line (object keys
//                                 in ascending order; use "text" for exact bytes)
//       {"text": "..."}           print the text verbatim (no newline added)
//       {"misbehave": KIND}       KIND is one of
//           "exit-now"            exit at once without output
//           "garbage"             print a line that is not JSON
//           "two-objects"         print two JSON objects on one line
//           "stall"               print nothing and hang (up to 10 minutes)
//           "partial"             print the first half of a reply, no newline, then hang
//   optional members of any STEP:
//       "waitForFile": PATH       wait until PATH exists before answering (up to
//                                 10 minutes), so a test decides when it comes
//       "delayMs": N              wait N ms before answering
//       "stderr": "..."           write this to standard error first
//       "exitCode": N             one-shot modes: exit status (default 0);
//                                 daemons: exit with N right after this answer
//       "readInput": false        one-shot analysis: answer without reading
//                                 standard input (it stays unread)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "extraction.hpp"
#include "kavrano_vision/wire_records.hpp"
#include "modes.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/text.hpp"
#include "stream_tracks.hpp"
#include "wire_io.hpp"

using namespace kavrano_vision;
using sorvik::Json;

namespace {

constexpr auto kStallLimit = std::chrono::minutes(10);

std::optional<std::string> log_path;

void log_line(const std::string& line) {
  if (!log_path) return;
  std::ofstream out(*log_path, std::ios::app);
  out << line << '\n';
}

void write_out(std::string_view text) {
  FdSink sink(STDOUT_FILENO);
  sink.write_all(text);
}

[[noreturn]] void stall_then_exit() {
  std::this_thread::sleep_for(kStallLimit);
  std::_Exit(0);
}

const char* mode_name(HelperMode mode, bool fast) {
  switch (mode) {
    case HelperMode::capabilities:
      return "capabilities";
    case HelperMode::cameras:
      return "cameras";
    case HelperMode::hand_daemon:
      return "handDaemon";
    case HelperMode::presence_daemon:
      return "presenceDaemon";
    case HelperMode::analyze:
      return fast ? "analyzeFast" : "analyze";
  }
  return "analyze";
}

// input_error: why the one-shot input was refused, empty when it was read.
std::string default_reply(HelperMode mode, const std::string& input_error) {
  switch (mode) {
    case HelperMode::capabilities: {
      CapabilitiesOutput caps;
      caps.os_version = "fake helper";
      caps.ocr_languages = {"en-US", "vi-VN"};
      caps.supports_vietnamese_ocr = true;
      caps.vietnamese_ocr_code = "vi-VN";
      caps.detectors = kDetectorTexts;
      return encode_record(caps);
    }
    case HelperMode::cameras:
      return encode_record(CamerasOutput{});
    case HelperMode::hand_daemon:
      return encode_record(FastRawHandOutput{.ok = true});
    case HelperMode::presence_daemon:
      return encode_record(FastPresenceOutput{.ok = true});
    case HelperMode::analyze: {
      RawVisionOutput out;
      out.ok = input_error.empty();
      out.engine = engine_label("Fake vision");
      if (!out.ok) out.error = input_error;
      return encode_record(out);
    }
  }
  return "{}";
}

// Answers one step; returns false when the process should end afterwards.
bool perform_step(const Json* step, HelperMode mode, const std::string& input_error, bool daemon) {
  if (!step || !step->is_object()) {
    write_out(default_reply(mode, input_error) + "\n");
    return true;
  }
  if (auto path = sorvik::json_string(*step, "waitForFile")) {
    const auto give_up = std::chrono::steady_clock::now() + kStallLimit;
    while (!std::filesystem::exists(*path) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (auto delay = sorvik::json_int(*step, "delayMs"); delay && *delay > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(*delay));
  if (auto err = sorvik::json_string(*step, "stderr")) {
    FdSink sink(STDERR_FILENO);
    sink.write_all(*err);
  }
  std::optional<std::int64_t> exit_code = sorvik::json_int(*step, "exitCode");
  if (auto kind = sorvik::json_string(*step, "misbehave")) {
    std::string normal = default_reply(mode, input_error);
    if (*kind == "exit-now") std::_Exit(static_cast<int>(exit_code.value_or(0)));
    if (*kind == "stall") stall_then_exit();
    if (*kind == "partial") {
      write_out(normal.substr(0, normal.size() / 2));
      stall_then_exit();
    }
    if (*kind == "garbage") write_out("this is not json\n");
    if (*kind == "two-objects") write_out(normal + normal + "\n");
    if (*kind != "exit-now" && *kind != "stall" && *kind != "partial" && *kind != "garbage" &&
        *kind != "two-objects") {
      // A misspelt script must fail the test loudly rather than hang it.
      FdSink(STDERR_FILENO).write_all("fake helper: unknown misbehave kind \"" + *kind + "\"\n");
      std::_Exit(2);
    }
  } else if (const Json* reply = sorvik::json_member(*step, "reply")) {
    write_out(sorvik::dump_json(*reply) + "\n");
  } else if (auto text = sorvik::json_string(*step, "text")) {
    write_out(*text);
  } else {
    write_out(default_reply(mode, input_error) + "\n");
  }
  if (exit_code) {
    if (daemon || *exit_code != 0) std::_Exit(static_cast<int>(*exit_code));
  }
  return true;
}

Json load_script(std::span<const std::string_view> args) {
  std::optional<std::string> path = sorvik::usable_env_var("KAVRANO_FAKE_HELPER_SCRIPT");
  for (std::string_view arg : args) {
    if (arg.starts_with("--fake-script=")) path = std::string(arg.substr(14));
  }
  if (!path) return Json::object();
  auto text = sorvik::read_file_bounded(*path, 64 << 20);
  if (!text) return Json::object();
  auto script = sorvik::parse_json_strict(*text);
  return script && script->is_object() ? *script : Json::object();
}

// How many earlier processes logged the same start line as this one.
std::size_t earlier_starts(const std::string& start_line) {
  if (!log_path) return 0;
  std::ifstream in(*log_path);
  std::size_t seen = 0;
  for (std::string line; std::getline(in, line);) seen += line == start_line;
  return seen > 0 ? seen - 1 : 0;
}

const Json* oneshot_step(const Json& script, HelperMode mode, bool fast) {
  const Json* runs = sorvik::json_member(script, "analyzeRuns");
  if (mode == HelperMode::analyze && !fast && runs && runs->is_array() && !runs->empty()) {
    std::size_t run = earlier_starts(std::string("start ") + mode_name(mode, fast));
    return &(*runs)[std::min(run, runs->size() - 1)];
  }
  const Json* step = sorvik::json_member(script, mode_name(mode, fast));
  if (!step && mode == HelperMode::analyze && fast) step = sorvik::json_member(script, "analyze");
  return step;
}

// What the log tells of one daemon frame.
struct DaemonFrame {
  std::size_t length = 0;
  std::uint32_t stream = 0;
  std::optional<SlotPixels> pixels;
};

void run_daemon(const Json& script, const ModeChoice& choice, const std::string& log_name) {
  const Json* steps = sorvik::json_member(script, mode_name(choice.mode, false));
  const Json* by_track =
      sorvik::json_member(script, std::string(mode_name(choice.mode, false)) + "ByTrack");
  bool exit_after_last = sorvik::json_string(script, "afterLast").value_or("repeat") == "exit";
  std::size_t frame = 0;
  StreamTracks<std::size_t> tracks;
  FdSource input(STDIN_FILENO);
  for (;;) {
    DaemonFrame read;
    if (choice.streams) {
      auto next = read_stream_frame(input);
      if (!next) return;
      read = {.length = next->image.size(), .stream = next->stream, .pixels = next->pixels};
    } else {
      auto next = read_frame(input);
      if (!next) return;
      read = {.length = next->size()};
    }
    std::string line = "frame " + log_name + " " + std::to_string(read.length);
    std::size_t followed = 0;
    if (choice.streams) {
      if (read.stream != 0 && !choice.stills)
        followed = tracks.track_for(read.stream, [] { return std::size_t{0}; })++;
      line += " stream " + std::to_string(read.stream) + " track " + std::to_string(followed);
      if (read.pixels)
        line += " pixels " + std::to_string(read.pixels->width) + "x" +
                std::to_string(read.pixels->height) + " at " + std::to_string(read.pixels->offset);
    }
    log_line(line);
    const Json* step = nullptr;
    if (choice.streams && by_track && by_track->is_array() && !by_track->empty()) {
      step = &(*by_track)[std::min(followed, by_track->size() - 1)];
    } else if (steps && steps->is_array() && !steps->empty()) {
      if (frame >= steps->size() && exit_after_last) return;
      step = &(*steps)[std::min(frame, steps->size() - 1)];
    } else if (steps && steps->is_object()) {
      step = steps;
    }
    ++frame;
    perform_step(step, choice.mode, "", true);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv, argv + argc);
  log_path = sorvik::usable_env_var("KAVRANO_FAKE_HELPER_LOG");
  Json script = load_script(args);
  ModeChoice choice = select_mode(args);
  const std::string log_name = choice.mode == HelperMode::hand_daemon && choice.stills
                                   ? "handStillsDaemon"
                                   : mode_name(choice.mode, choice.fast_only);
  log_line("start " + log_name);
  std::string logged_args = "args";
  for (std::string_view arg : std::span(args).subspan(1))
    if (!arg.starts_with("--fake-script=")) logged_args += " " + std::string(arg);
  log_line(logged_args);

  if (!inference_threads(args, kMaxInferenceThreads)) return 2;
  if (choice.mode == HelperMode::hand_daemon || choice.mode == HelperMode::presence_daemon) {
    run_daemon(script, choice, log_name);
    return 0;
  }
  const Json* step = oneshot_step(script, choice.mode, choice.fast_only);
  const bool read_input =
      !(step && step->is_object() && sorvik::json_bool(*step, "readInput") == false);
  std::string input_error;
  if (choice.mode == HelperMode::analyze && read_input) {
    FdSource input(STDIN_FILENO);
    auto image = read_to_end(input, kMaxFrameBytes);
    if (!image)
      input_error = "stdin image exceeds " + std::to_string(kMaxFrameBytes) + " bytes";
    else if (image->empty())
      input_error = "empty stdin image";
  }
  perform_step(step, choice.mode, input_error, false);
  int code = 0;
  if (step && step->is_object())
    code = static_cast<int>(sorvik::json_int(*step, "exitCode").value_or(0));
  return code;
}
