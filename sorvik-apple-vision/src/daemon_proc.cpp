#include "sorvik_apple_vision/daemon_proc.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "bridge_internal.hpp"
#include "kavrano_vision/frame_limit.hpp"
#include "kavrano_vision/pixel_slot.hpp"
#include "sorvik_apple_vision/daemon_replies.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/sanitizers.hpp"
#include "sorvik_common/shared_memory.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_image/recent_frames.hpp"

namespace sorvik_apple_vision {
namespace {

using sorvik::ChildProcess;
using sorvik::Result;
using Clock = std::chrono::steady_clock;

// What differs between the two daemons, by their reply.
template <typename Reply>
struct Kind;
template <>
struct Kind<RawFastHandOutput> {
  static constexpr const char* flag = "--hand-daemon";
  static constexpr const char* name = "hand-daemon";
  static Result<RawFastHandOutput> read(std::string_view line) {
    return read_fast_hand_output(line);
  }
};
template <>
struct Kind<RawFastPresenceOutput> {
  static constexpr const char* flag = "--presence-daemon";
  static constexpr const char* name = "presence-daemon";
  static Result<RawFastPresenceOutput> read(std::string_view line) {
    return read_fast_presence_output(line);
  }
};

// A reply is a few kilobytes; a runaway line must not grow without bound.
constexpr std::size_t kMaxReplyLineBytes = std::size_t{1} << 20;

// How long a daemon whose pipes failed has to be seen ending before it is
// killed: a process that is exiting takes milliseconds to become a zombie.
constexpr std::chrono::milliseconds kEndingGrace{200};

// Writing to a helper that died must fail the write, not end the engine.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// The pools made, one per hand daemon; never freed, since blocks one gave
// may outlive every daemon.
constexpr std::size_t kMaxPools = 8;
struct Pools {
  std::mutex mutex;
  std::array<FramePool*, kMaxPools> made{};
  std::array<bool, kMaxPools> tried{};
};
Pools& pools() {
  static Pools all;
  return all;
}

}  // namespace

struct DaemonWho {
  std::string name;  // "hand-daemon 1"
  // Set once started.
  std::atomic<pid_t> pid{-1};
  std::atomic<bool> death_noted{false};
};

DaemonLog::DaemonLog(std::shared_ptr<const sorvik::Clock> clock, Sink sink)
    : clock_(std::move(clock)), sink_(std::move(sink)) {}

DaemonLog::~DaemonLog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  if (writer_.joinable()) writer_.join();
}

void DaemonLog::note(DaemonEvent event, const std::string& daemon, std::string line) {
  std::lock_guard lock(mutex_);
  const auto now = clock_->steady();
  // Whoever looks first, this note or the writer, a held line due by now
  // goes out before this one is weighed.
  (void)queue_held_locked(now);
  const std::pair key{daemon, event};
  if (auto kept = kept_.find(key); kept != kept_.end() && now - kept->second.written < kEvery) {
    ++kept->second.held_back;
    kept->second.last_held = std::move(line);
    // The writer's wait now ends with this interval.
    wake_.notify_one();
    return;
  }
  if (!writer_.joinable()) {
    try {
      writer_ = std::thread([this] { write_lines(); });
    } catch (const std::system_error&) {
      // No thread yet: the line waits in the queue for the next note to start one.
    }
  }
  // A dropped line starts no interval and keeps the count held back, so the
  // next line of its kind goes out and tells it.
  if (queued_.size() >= kQueued) {
    ++dropped_;
    return;
  }
  Kept& kept = kept_[key];
  queue_locked(kept, std::move(line), now, kept.held_back);
}

void DaemonLog::queue_locked(Kept& kept, std::string line, sorvik::SteadyTime now,
                             std::size_t held) {
  kept.written = now;
  kept.held_back = 0;
  kept.last_held.reset();
  if (held > 0) line += " (" + std::to_string(held) + " more held back since the last such line)";
  if (const std::size_t dropped = std::exchange(dropped_, 0); dropped > 0)
    line +=
        " (" + std::to_string(dropped) + " other lines dropped while the log could not keep up)";
  queued_.push_back(std::move(line));
  wake_.notify_one();
}

std::optional<sorvik::SteadyTime> DaemonLog::queue_held_locked(sorvik::SteadyTime now) {
  std::optional<sorvik::SteadyTime> next;
  for (auto& [key, kept] : kept_) {
    // A full queue keeps it held, and its count, until the writer catches up.
    if (kept.held_due(now) && queued_.size() < kQueued)
      queue_locked(kept, std::move(*kept.last_held), now, kept.held_back - 1);
    else if (kept.last_held && (!next || kept.written + kEvery < *next))
      next = kept.written + kEvery;
  }
  return next;
}

void DaemonLog::write_lines() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (queued_.empty()) {
      const auto now = clock_->steady();
      const auto next = queue_held_locked(now);
      if (queued_.empty()) {
        // Past the interval's end, so that a line due then is due by the look.
        if (next)
          wake_.wait_for(lock, *next - now + std::chrono::milliseconds(1));
        else
          wake_.wait(lock);
        continue;
      }
    }
    std::string line = std::move(queued_.front());
    queued_.pop_front();
    Sink sink = sink_;
    writing_ = true;
    lock.unlock();
    try {
      sink(line);
    } catch (...) {
      // A line that cannot be written is lost; the log goes on.
    }
    lock.lock();
    writing_ = false;
    idle_.notify_all();
  }
}

bool DaemonLog::drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The writer looks again at the held lines: the clock may have moved.
  wake_.notify_all();
  return idle_.wait_for(lock, limit, [&] {
    if (!queued_.empty() || writing_) return false;
    const auto now = clock_->steady();
    return std::ranges::none_of(kept_,
                                [&](const auto& entry) { return entry.second.held_due(now); });
  });
}

void DaemonLog::reset(std::shared_ptr<const sorvik::Clock> clock, Sink sink) {
  std::unique_lock lock(mutex_);
  // A test's sink is never called once it is replaced.
  idle_.wait(lock, [&] { return !writing_; });
  clock_ = std::move(clock);
  sink_ = std::move(sink);
  kept_.clear();
  queued_.clear();
  dropped_ = 0;
}

namespace {

void to_standard_error(const std::string& line) {
  // One write per line, so lines from two threads never interleave.
  std::cerr << (line + "\n");
}

}  // namespace

DaemonLog& daemon_log() {
  // Never destroyed: its writer may be stuck on standard error as the
  // process exits.
  static DaemonLog& log = *new DaemonLog(sorvik::system_clock(), to_standard_error);
  return log;
}

void set_daemon_log_for_test(std::shared_ptr<const sorvik::Clock> clock, DaemonLog::Sink sink) {
  daemon_log().reset(clock ? std::move(clock) : sorvik::system_clock(),
                     sink ? std::move(sink) : DaemonLog::Sink(to_standard_error));
}

bool wait_for_daemon_log_for_test(std::chrono::milliseconds limit) {
  return daemon_log().drain(limit);
}

FramePool* FramePool::for_daemon(std::size_t index) {
  if (index >= kMaxPools) return nullptr;
  Pools& all = pools();
  std::lock_guard lock(all.mutex);
  if (!std::exchange(all.tried[index], true)) {
    auto memory = sorvik::SharedMemory::create("sorvik-hand-frames", kChunks * kChunkBytes);
    if (memory) {
      // A chunk not in use is poisoned, as the heap's free memory is.
      sorvik::poison_memory(memory->bytes().data(), memory->bytes().size());
      auto* pool = new FramePool(std::move(*memory));
      if (sorvik::register_block_source(*pool))
        all.made[index] = pool;
      else
        delete pool;
    }
  }
  return all.made[index];
}

std::optional<std::uint32_t> FramePool::offset_of(const std::uint8_t* pixels,
                                                  std::size_t bytes) const {
  const std::uint8_t* base = memory_.bytes().data();
  if (pixels < base || pixels >= base + memory_.bytes().size()) return std::nullopt;
  const auto offset = static_cast<std::size_t>(pixels - base);
  if (offset % kChunkBytes + bytes > kChunkBytes) return std::nullopt;
  return static_cast<std::uint32_t>(offset);
}

bool FramePool::has_free_chunk() {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(chunks_, [](const Chunk& chunk) { return !chunk.used; });
}

void* FramePool::take(std::size_t bytes) noexcept {
  if (bytes > kChunkBytes) return nullptr;
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < kChunks; ++i)
    if (!chunks_[i].used) {
      chunks_[i].used = true;
      chunks_[i].holds_pages = true;
      std::uint8_t* block = memory_.bytes().data() + i * kChunkBytes;
      sorvik::unpoison_memory(block, bytes);
      return block;
    }
  return nullptr;
}

bool FramePool::give_back(void* block) noexcept {
  auto* p = static_cast<std::uint8_t*>(block);
  const std::uint8_t* base = memory_.bytes().data();
  if (p < base || p >= base + memory_.bytes().size()) return false;
  std::lock_guard lock(mutex_);
  const std::size_t index = static_cast<std::size_t>(p - base) / kChunkBytes;
  sorvik::poison_memory(memory_.bytes().data() + index * kChunkBytes, kChunkBytes);
  Chunk& chunk = chunks_[index];
  chunk.used = false;
  chunk.freed_at = Clock::now();
  return true;
}

void FramePool::free_quiet(Clock::time_point now) {
  // Under the lock: a chunk taken while its pages went would lose its pixels.
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < kChunks; ++i) {
    Chunk& chunk = chunks_[i];
    if (chunk.used || !chunk.holds_pages || now - chunk.freed_at < sorvik_image::kKeptFrameLife)
      continue;
    memory_.free_pages(i * kChunkBytes, kChunkBytes);
    chunk.holds_pages = false;
  }
}

void free_quiet_frame_pools() {
  std::array<FramePool*, kMaxPools> made{};
  {
    Pools& all = pools();
    std::lock_guard lock(all.mutex);
    made = all.made;
  }
  const auto now = Clock::now();
  for (FramePool* pool : made)
    if (pool) pool->free_quiet(now);
}

namespace {

std::string pid_text(pid_t pid) {
  return "(pid " + std::to_string(pid) + ")";
}

// Once per process, whoever sees its end first: the watcher that reaps it
// between frames, or the frame it failed.
void note_died(DaemonWho& who, pid_t pid, const std::string& what) {
  if (who.death_noted.exchange(true)) return;
  daemon_log().note(DaemonEvent::died, who.name,
                    "apple-vision " + who.name + " " + pid_text(pid) + " died" + what);
}

// One inference thread: a frame whose work waits on a second thread stalls
// whenever another program holds that thread's core, so parallelism comes
// from streams on separate daemons instead. A hand daemon is given its
// frame pool when it has one.
template <typename Reply>
Result<ChildProcess> spawn_daemon(const FramePool* pool, const std::shared_ptr<DaemonWho>& who) {
  using K = Kind<Reply>;
  auto helper = resolve_helper_bin();
  if (!helper) return sorvik::fail("Apple Vision helper binary not found");
  ignore_sigpipe_once();
  std::vector<std::string> args{K::flag, "--streams", "--threads", "1"};
  if (pool) args.emplace_back(kavrano_vision::kPixelSlotSwitch);
  auto child = ChildProcess::spawn({.program = *helper,
                                    .args = std::move(args),
                                    .env = detail::helper_environment(),
                                    .shared_fd = pool ? pool->fd() : -1,
                                    .reap_at_exit = true,
                                    .on_exit = [who](pid_t pid, const sorvik::ChildExit& ended) {
                                      note_died(*who, pid, ": " + sorvik::exit_status_text(ended));
                                    }});
  // Its pipes are not looked at here: one that ended at once may have been
  // reaped and its pipes closed already, which its first frame tells.
  if (!child)
    return sorvik::fail(
        std::move(child.error()).context(std::string("spawn persistent apple-vision ") + K::flag));
  return child;
}

void put_be32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// Sends one frame of `stream` and returns its reply line, trimmed. A daemon
// that fails a frame it was sent (any of it) is out of step or ended, and is
// killed here: until it is reaped it may still read the frame's pixels in
// its pool, which go back to the pool once the call ends. `in_pool`: where
// the frame's decoded pixels are in the daemon's pool.
Result<std::string> exchange_frame(ChildProcess& child, DaemonWho& who, const char* name,
                                   std::uint32_t stream, ImageBytes image,
                                   std::optional<kavrano_vision::SlotPixels> in_pool) {
  if (image.size() > kavrano_vision::kMaxFrameBytes) return sorvik::fail("frame too large");
  const auto limit = detail::daemon_reply_timeout();
  const auto deadline = Clock::now() + limit;
  auto out_of_step = [&](sorvik::Error error) -> Result<std::string> {
    child.kill_and_reap();
    return sorvik::fail(std::move(error));
  };
  auto timed_out = [&] {
    daemon_log().note(DaemonEvent::hung, who.name,
                      "apple-vision " + who.name + " " + pid_text(who.pid) +
                          " gave no reply within " + std::to_string(limit.count()) + " ms: killed");
    return out_of_step(sorvik::Error(std::string(name) + " timed out"));
  };
  // Its pipes failed: it has ended, or is as good as ended and killed here.
  // One that ended of itself fails the frame with its status, the pipe's
  // error under it: which pipe failed depends on whether the watcher reaped
  // it and closed its pipes first and on whether the frame fit the pipe.
  auto ended = [&](sorvik::Error error) -> Result<std::string> {
    // Its pipes close before it is seen to have ended: one killed from
    // elsewhere may still be exiting, and a kill of ours then would make its
    // end ours.
    (void)child.wait_until_ended(Clock::now() + kEndingGrace);
    const auto own_end = child.end_and_reap();
    if (!own_end) {
      note_died(who, who.pid, " during a frame: " + error.message());
      return sorvik::fail(std::move(error));
    }
    const std::string status = sorvik::exit_status_text(*own_end);
    note_died(who, who.pid, " during a frame: " + status);
    return sorvik::fail(std::move(error).context(std::string(name) + " ended: " + status));
  };

  // The stream's number, where the pixels are when the daemon may read
  // them, then the frame's length.
  std::array<std::uint8_t, 20> header{};
  std::size_t at = 0;
  put_be32(header.data(), in_pool ? stream | kavrano_vision::kPixelsInSlotFlag : stream);
  at += 4;
  if (in_pool) {
    put_be32(header.data() + at, in_pool->offset);
    put_be32(header.data() + at + 4, in_pool->width);
    put_be32(header.data() + at + 8, in_pool->height);
    at += 12;
  }
  put_be32(header.data() + at, static_cast<std::uint32_t>(image.size()));
  at += 4;
  for (ImageBytes part : {ImageBytes(header.data(), at), image}) {
    auto written = child.write_all(part, deadline);
    if (written.outcome == sorvik::WriteOutcome::timed_out) return timed_out();
    if (written.outcome == sorvik::WriteOutcome::write_error)
      return ended(std::move(written.error));
  }

  auto read = child.read_line(deadline, kMaxReplyLineBytes);
  switch (read.outcome) {
    case sorvik::LineOutcome::line:
      break;
    case sorvik::LineOutcome::end_of_output:
      return ended(sorvik::Error(std::string(name) + " EOF"));
    case sorvik::LineOutcome::timed_out:
      return timed_out();
    case sorvik::LineOutcome::too_long:
      return out_of_step(sorvik::Error(std::string(name) + " reply longer than 1 MiB"));
    case sorvik::LineOutcome::read_error:
      return ended(std::move(read.error));
  }
  // A daemon that answered with more than one line, or with a line that is
  // not a reply, is out of step: what it says next would answer this frame.
  if (child.has_buffered_output())
    return out_of_step(sorvik::Error(std::string(name) + " sent more than one reply line"));
  if (!sorvik::is_valid_utf8(read.line))
    return out_of_step(sorvik::Error("stream did not contain valid UTF-8"));
  return std::string(sorvik::trim_unicode(read.line));
}

// Milliseconds at one decimal from `start`, or the helper's own figure when larger.
double frame_elapsed_ms(Clock::time_point start, double reply_elapsed_ms) {
  double measured = sorvik::round_half_away(sorvik::elapsed_ms_since(start), 1);
  return std::max(measured, reply_elapsed_ms);
}

// The reply's own fields, its hands scored against the frame.
Result<FastHandResult> scored(RawFastHandOutput& reply, ImageBytes image,
                              sorvik_image::DecodeBudget::Hold room) {
  FastHandResult result;
  result.ok = reply.ok;
  auto hands = detail::rescore(reply.raw_hands, image, std::move(room));
  if (!hands) return std::unexpected(std::move(hands).error());
  result.hands = std::move(*hands);
  return result;
}

Result<FastPresenceResult> scored(RawFastPresenceOutput& reply, ImageBytes image,
                                  sorvik_image::DecodeBudget::Hold room) {
  FastPresenceResult result;
  result.ok = reply.ok;
  result.image_width = reply.image_width;
  result.image_height = reply.image_height;
  auto hands = detail::rescore(reply.raw_hands, image, std::move(room));
  if (!hands) return std::unexpected(std::move(hands).error());
  result.hands = std::move(*hands);
  result.raw_faces = std::move(reply.raw_faces);
  result.raw_hands = std::move(reply.raw_hands);
  return result;
}

}  // namespace

template <typename Reply>
const char* DaemonProc<Reply>::name() {
  return Kind<Reply>::name;
}

template <typename Reply>
Result<DaemonProc<Reply>> DaemonProc<Reply>::spawn(FramePool* pool, std::size_t index) {
  auto who = std::make_shared<DaemonWho>();
  who->name = std::string(name()) + " " + std::to_string(index);
  auto child = spawn_daemon<Reply>(pool, who);
  if (!child) return std::unexpected(std::move(child).error());
  // Its started pid: the watcher may have reaped it already, and not yet told.
  who->pid = child->started_pid();
  return DaemonProc(std::move(*child), pool, std::move(who));
}

template <typename Reply>
bool DaemonProc<Reply>::ended() {
  // Still unreaped, it was not killed here (every kill here reaps): an end
  // this look reaps before the watcher does is a death to note.
  const bool unreaped = child_.pid() > 0;
  auto state = child_.try_wait();
  if (state && !*state) return false;
  if (unreaped)
    note_died(*who_, who_->pid,
              ": " + (state ? sorvik::exit_status_text(**state) : state.error().message()));
  return true;
}

template <typename Reply>
void DaemonProc<Reply>::note_replaced_by(const DaemonProc& fresh) const {
  daemon_log().note(DaemonEvent::replaced, who_->name,
                    "apple-vision " + who_->name + " " + pid_text(who_->pid) + " replaced by pid " +
                        std::to_string(fresh.who_->pid.load()));
}

template <typename Reply>
Result<Unscored<Reply>> DaemonProc<Reply>::exchange(std::uint32_t stream, ImageBytes image,
                                                    const sorvik_image::RgbaImage* pixels) {
  const auto start = Clock::now();
  std::optional<kavrano_vision::SlotPixels> in_pool;
  if (pool_ && pixels && pixels->width > 0 && pixels->height > 0) {
    const auto bytes = static_cast<std::size_t>(pixels->width) * pixels->height * 4;
    if (auto offset = pool_->offset_of(pixels->pixels.data(), bytes))
      in_pool = kavrano_vision::SlotPixels{.offset = *offset,
                                           .width = static_cast<std::uint32_t>(pixels->width),
                                           .height = static_cast<std::uint32_t>(pixels->height)};
  }
  auto line = exchange_frame(child_, *who_, name(), stream, image, in_pool);
  if (!line) return std::unexpected(std::move(line).error());
  auto reply = Kind<Reply>::read(*line);
  if (!reply) {
    child_.kill_and_reap();
    return std::unexpected(std::move(reply).error());
  }
  return Unscored<Reply>{.reply = std::move(*reply), .start = start};
}

template <typename Reply>
Result<typename DaemonProc<Reply>::Scored> DaemonProc<Reply>::finish(
    Unscored<Reply> answer, ImageBytes image, sorvik_image::DecodeBudget::Hold room) {
  auto result = scored(answer.reply, image, std::move(room));
  if (!result) return result;
  result->elapsed_ms = frame_elapsed_ms(answer.start, answer.reply.elapsed_ms);
  return result;
}

template <typename Reply>
Result<typename DaemonProc<Reply>::Scored> DaemonProc<Reply>::query(std::uint32_t stream,
                                                                    ImageBytes image) {
  auto answer = exchange(stream, image);
  if (!answer) return std::unexpected(std::move(answer).error());
  return finish(std::move(*answer), image);
}

template class DaemonProc<RawFastHandOutput>;
template class DaemonProc<RawFastPresenceOutput>;

}  // namespace sorvik_apple_vision
