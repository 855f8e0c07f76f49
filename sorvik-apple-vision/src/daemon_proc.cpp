#include "sorvik_apple_vision/daemon_proc.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge_internal.hpp"
#include "sorvik_apple_vision/daemon_replies.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik_apple_vision {
namespace {

using sorvik::ChildProcess;
using sorvik::Result;
using Clock = std::chrono::steady_clock;

struct DaemonKind {
  const char* flag;
  const char* name;
};
constexpr DaemonKind kHandDaemon{"--hand-daemon", "hand-daemon"};
constexpr DaemonKind kPresenceDaemon{"--presence-daemon", "presence-daemon"};

// A reply is a few kilobytes; a runaway line must not grow without bound.
constexpr std::size_t kMaxReplyLineBytes = std::size_t{1} << 20;

// Writing to a helper that died must fail the write, not end the engine.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

Result<ChildProcess> spawn_daemon(const DaemonKind& kind, unsigned threads) {
  auto helper = resolve_helper_bin();
  if (!helper) return sorvik::fail("Apple Vision helper binary not found");
  ignore_sigpipe_once();
  std::vector<std::string> args{kind.flag, "--streams", "--threads", std::to_string(threads)};
  auto child = ChildProcess::spawn(
      {.program = *helper, .args = std::move(args), .env = detail::helper_environment()});
  if (!child)
    return sorvik::fail(std::move(child.error())
                            .context(std::string("spawn persistent apple-vision ") + kind.flag));
  if (!child->stdin_open()) return sorvik::fail(std::string("take ") + kind.name + " stdin");
  if (!child->stdout_open()) return sorvik::fail(std::string("take ") + kind.name + " stdout");
  return child;
}

void put_be32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// Sends one frame of `stream` and returns its reply line, trimmed. A daemon
// past the time limit, or one whose reply overflowed, is out of step and is killed here.
Result<std::string> exchange_frame(ChildProcess& child, const DaemonKind& kind,
                                   std::uint32_t stream, ImageBytes image) {
  if (image.size() > std::numeric_limits<std::uint32_t>::max())
    return sorvik::fail("frame too large");
  const auto deadline = Clock::now() + detail::daemon_reply_timeout();
  auto timed_out = [&] {
    child.kill_and_reap();
    return sorvik::fail(std::string(kind.name) + " timed out");
  };

  // The stream's number, then the frame's length.
  std::array<std::uint8_t, 8> header{};
  put_be32(header.data(), stream);
  put_be32(header.data() + 4, static_cast<std::uint32_t>(image.size()));
  for (ImageBytes part : {ImageBytes(header), image}) {
    auto written = child.write_all(part, deadline);
    if (written.outcome == sorvik::WriteOutcome::timed_out) return timed_out();
    if (written.outcome == sorvik::WriteOutcome::write_error)
      return sorvik::fail(std::move(written.error));
  }

  auto read = child.read_line(deadline, kMaxReplyLineBytes);
  switch (read.outcome) {
    case sorvik::LineOutcome::line:
      break;
    case sorvik::LineOutcome::end_of_output:
      return sorvik::fail(std::string(kind.name) + " EOF");
    case sorvik::LineOutcome::timed_out:
      return timed_out();
    case sorvik::LineOutcome::too_long:
      child.kill_and_reap();
      return sorvik::fail(std::string(kind.name) + " reply longer than 1 MiB");
    case sorvik::LineOutcome::read_error:
      return sorvik::fail(std::move(read.error));
  }
  // A daemon that answered with more than one line, or with a line that is
  // not a reply, is out of step: what it says next would answer this frame.
  if (child.has_buffered_output()) {
    child.kill_and_reap();
    return sorvik::fail(std::string(kind.name) + " sent more than one reply line");
  }
  if (!sorvik::is_valid_utf8(read.line)) {
    child.kill_and_reap();
    return sorvik::fail("stream did not contain valid UTF-8");
  }
  return std::string(sorvik::trim_unicode(read.line));
}

// Milliseconds at one decimal from `start`, or the helper's own figure when larger.
double frame_elapsed_ms(Clock::time_point start, double reply_elapsed_ms) {
  double measured = sorvik::round_half_away(sorvik::elapsed_ms_since(start), 1);
  return std::max(measured, reply_elapsed_ms);
}

}  // namespace

Result<HandDaemonProc> HandDaemonProc::spawn(unsigned threads) {
  auto child = spawn_daemon(kHandDaemon, threads);
  if (!child) return std::unexpected(std::move(child).error());
  return HandDaemonProc(std::move(*child));
}

Result<Unscored<RawFastHandOutput>> HandDaemonProc::exchange(std::uint32_t stream,
                                                             ImageBytes image) {
  const auto start = Clock::now();
  auto line = exchange_frame(child_, kHandDaemon, stream, image);
  if (!line) return std::unexpected(std::move(line).error());
  auto reply = read_fast_hand_output(*line);
  if (!reply) {
    child_.kill_and_reap();
    return std::unexpected(std::move(reply).error());
  }
  return Unscored<RawFastHandOutput>{.reply = std::move(*reply), .start = start};
}

FastHandResult HandDaemonProc::finish(Unscored<RawFastHandOutput> answer, ImageBytes image) {
  FastHandResult result;
  result.ok = answer.reply.ok;
  result.hands = detail::rescore(answer.reply.raw_hands, image);
  result.elapsed_ms = frame_elapsed_ms(answer.start, answer.reply.elapsed_ms);
  return result;
}

Result<FastHandResult> HandDaemonProc::query(std::uint32_t stream, ImageBytes image) {
  auto answer = exchange(stream, image);
  if (!answer) return std::unexpected(std::move(answer).error());
  return finish(std::move(*answer), image);
}

Result<PresenceDaemonProc> PresenceDaemonProc::spawn(unsigned threads) {
  auto child = spawn_daemon(kPresenceDaemon, threads);
  if (!child) return std::unexpected(std::move(child).error());
  return PresenceDaemonProc(std::move(*child));
}

Result<Unscored<RawFastPresenceOutput>> PresenceDaemonProc::exchange(std::uint32_t stream,
                                                                     ImageBytes image) {
  const auto start = Clock::now();
  auto line = exchange_frame(child_, kPresenceDaemon, stream, image);
  if (!line) return std::unexpected(std::move(line).error());
  auto reply = read_fast_presence_output(*line);
  if (!reply) {
    child_.kill_and_reap();
    return std::unexpected(std::move(reply).error());
  }
  return Unscored<RawFastPresenceOutput>{.reply = std::move(*reply), .start = start};
}

FastPresenceResult PresenceDaemonProc::finish(Unscored<RawFastPresenceOutput> answer,
                                              ImageBytes image) {
  RawFastPresenceOutput& reply = answer.reply;
  FastPresenceResult result;
  result.ok = reply.ok;
  result.image_width = reply.image_width;
  result.image_height = reply.image_height;
  result.hands = detail::rescore(reply.raw_hands, image);
  result.raw_faces = std::move(reply.raw_faces);
  result.raw_hands = std::move(reply.raw_hands);
  result.elapsed_ms = frame_elapsed_ms(answer.start, reply.elapsed_ms);
  return result;
}

Result<FastPresenceResult> PresenceDaemonProc::query(std::uint32_t stream, ImageBytes image) {
  auto answer = exchange(stream, image);
  if (!answer) return std::unexpected(std::move(answer).error());
  return finish(std::move(*answer), image);
}

}  // namespace sorvik_apple_vision
