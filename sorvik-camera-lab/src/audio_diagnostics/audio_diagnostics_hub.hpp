#pragma once
// The state of the audio-glitch diagnostics: the machine-action ring and the
// audio-event ring (each mirrored in a JSON Lines journal under lab-sessions),
// running counts, and per session the latest spoken-prompt start. One mutex
// guards everything, and it is held across the journal append so journal
// lines keep the order of the rings.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "audio_diagnostics/audio_records.hpp"
#include "sorvik_common/json_fwd.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

inline constexpr std::size_t kMaxActionEvents = 240;
inline constexpr std::size_t kMaxAudioEvents = 160;
inline constexpr std::size_t kMaxTtsSessions = 64;
inline constexpr const char* kMachineActionJournalName = "machine-action-timeline.jsonl";
inline constexpr const char* kAudioJournalName = "audio-diagnostics.jsonl";
inline constexpr const char* kDefaultSessionKey = "default";

// A ring of at most `capacity` entries, oldest first, allocated once; a push
// into a full ring drops the oldest.
template <typename T>
class FixedRing {
 public:
  explicit FixedRing(std::size_t capacity) : capacity_(capacity) { items_.reserve(capacity); }
  std::size_t size() const { return items_.size(); }
  // i = 0 is the oldest entry.
  const T& operator[](std::size_t i) const { return items_[(head_ + i) % items_.size()]; }
  void push(T item) {
    if (items_.size() < capacity_) {
      items_.push_back(std::move(item));
      return;
    }
    items_[head_] = std::move(item);
    head_ = (head_ + 1) % capacity_;
  }
  // The entries oldest first, as at most two contiguous runs.
  std::pair<std::span<const T>, std::span<const T>> runs() const {
    const std::span<const T> all(items_);
    return {all.subspan(head_), all.first(head_)};
  }

 private:
  std::size_t capacity_;
  std::size_t head_ = 0;  // index of the oldest entry once full
  std::vector<T> items_;
};

// The machine actions handed to the classifier, oldest first, without a copy.
class ActionSequence {
 public:
  ActionSequence() = default;
  // Implicit, so a list of actions passes as it is.
  ActionSequence(const std::vector<MachineActionEvent>& all) : first_(all) {}
  ActionSequence(std::span<const MachineActionEvent> older,
                 std::span<const MachineActionEvent> newer)
      : first_(older), second_(newer) {}
  std::size_t size() const { return first_.size() + second_.size(); }
  const MachineActionEvent& operator[](std::size_t i) const {
    return i < first_.size() ? first_[i] : second_[i - first_.size()];
  }

 private:
  std::span<const MachineActionEvent> first_;
  std::span<const MachineActionEvent> second_;
};

// The session key of the last-start map: the session id, or "default".
std::string audio_session_key(const std::optional<std::string>& session_id);

class AudioDiagnosticsHub {
  struct Inner;

 public:
  // Draws 2n lowercase hex digits; a failure falls back to the id sequence.
  using RandomHex = std::function<Result<std::string>(std::size_t)>;

  // The hub over <data_dir>/lab-sessions, both journals reloaded from their
  // tails (".1" first). Creates no folder.
  static std::shared_ptr<AudioDiagnosticsHub> new_with_cap(const std::filesystem::path& data_dir,
                                                           RandomHex random_hex = {});

  // The hub's lock with the operations that run under it; the routes do one
  // ingest or one listing per lock.
  class Locked {
   public:
    std::string next_event_id(std::string_view prefix, std::uint64_t ts_ms);
    void record_action(const MachineActionEvent& event);
    // At most `limit` actions, newest first.
    std::vector<MachineActionEvent> recent_actions(std::size_t limit) const;
    // Every retained action, oldest first; valid while the lock is held.
    ActionSequence action_timeline() const;
    std::uint64_t action_timeline_count() const;
    std::optional<std::uint64_t> last_tts_start_for(std::string_view session_key) const;
    void record_audio_event(const AudioDiagnosticEvent& event);
    // {actionTimelineCount, countsByRootCause, glitchCount, ok, recentEvents
    // (at most `limit`, newest first), totalAudioEvents}.
    Json summary_snapshot(std::size_t limit) const;

   private:
    friend class AudioDiagnosticsHub;
    explicit Locked(AudioDiagnosticsHub& hub);
    AudioDiagnosticsHub& hub_;
    std::unique_lock<std::mutex> lock_;
  };

  Locked lock();
  Json summary_snapshot(std::size_t limit);

  const std::filesystem::path& timeline_path() const { return timeline_path_; }
  const std::filesystem::path& audio_path() const { return audio_path_; }

  AudioDiagnosticsHub(std::filesystem::path data_dir, RandomHex random_hex);
  ~AudioDiagnosticsHub();
  AudioDiagnosticsHub(const AudioDiagnosticsHub&) = delete;
  AudioDiagnosticsHub& operator=(const AudioDiagnosticsHub&) = delete;

 private:
  void reload();

  const std::filesystem::path timeline_path_;
  const std::filesystem::path audio_path_;
  const RandomHex random_hex_;
  std::mutex mutex_;
  std::unique_ptr<Inner> inner_;
};

}  // namespace sorvik::lab
