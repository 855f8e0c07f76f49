/*
 * Keeps recent machine actions and audio diagnostic events in memory with running counts, and
 * mirrors each record to a JSONL journal. new_with_cap builds a hub and refills it from the
 * journals' tails before anyone else holds it; the constructor alone starts empty. Afterwards
 * state is reached through Locked, which holds the mutex as long as it lives, so several calls on
 * one Locked see one consistent state. Recording changes memory first and then appends to the
 * journal, both under that lock.
 */
#include "audio_diagnostics/audio_diagnostics_hub.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "journal/jsonl_journal.hpp"
#include "runtime_paths/runtime_paths.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {

namespace fs = std::filesystem;

namespace {

// A speech start diagnosed with this code is not noted as the session's last start.
constexpr std::string_view kMutedCode = "audio_muted_or_autoplay_blocked";
// An event with this code makes the session's noted start be forgotten when it is recorded.
constexpr std::string_view kCoalescedCode = "cutoff_rapid_play_coalesced";

// Matches in any ASCII letter case; other kinds never move a session's last start.
bool is_speech_start_kind(std::string_view event_kind) {
  const std::string kind = to_ascii_lower(event_kind);
  return kind == "tts_started" || kind == "tts_delayed_onset" || kind == "tts_rapid_repeat_stutter";
}

// Calls `take` for every line of the journal's tails (".1" first) that reads
// as one complete record; any other line is skipped.
template <typename Record, typename Take>
void reload_journal(const fs::path& path, Take&& take) {
  for_each_jsonl_tail_value(path, [&](Json&& value) {
    if (auto record = decode_record<Record>(value)) take(std::move(*record));
  });
}

void append_journal_line(const fs::path& path, const std::string& line) {
  // The record already stands in memory; a journal that cannot be written
  // loses only its copy.
  (void)append_jsonl_rotated(path, line);
}

}  // namespace

// A missing id and an empty one share the default key, so their speech starts are tracked as one
// session.
std::string audio_session_key(const std::optional<std::string>& session_id) {
  return session_id && !session_id->empty() ? *session_id : std::string(kDefaultSessionKey);
}

struct AudioDiagnosticsHub::Inner {
  FixedRing<MachineActionEvent> actions{kMaxActionEvents};
  FixedRing<AudioDiagnosticEvent> audio_events{kMaxAudioEvents};
  // Keyed by audio_session_key and held to kMaxTtsSessions entries by update_last_tts_start.
  std::unordered_map<std::string, std::uint64_t> last_tts_start;
  // Counts each action taken in, whether or not the ring still holds it.
  std::uint64_t action_timeline_count = 0;
  std::uint64_t total_audio_events = 0;
  std::uint64_t glitch_count = 0;
  std::map<std::string, std::uint64_t> counts_by_root_cause;
  // Not restored by reload, so it starts from 0 with each hub.
  std::uint64_t id_sequence = 0;

  // Keeps the latest start per session, even when events arrive out of order: with 5000 stored, a
  // start at 4200 changes nothing.
  void update_last_tts_start(const std::string& key, std::uint64_t ts_ms) {
    if (auto it = last_tts_start.find(key); it != last_tts_start.end()) {
      it->second = std::max(it->second, ts_ms);
      return;
    }
    // Reached only for a new key, so a session already known never pushes another out. When the
    // map is full, the one with the oldest start goes.
    if (last_tts_start.size() >= kMaxTtsSessions) {
      auto oldest =
          std::min_element(last_tts_start.begin(), last_tts_start.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; });
      last_tts_start.erase(oldest);
    }
    last_tts_start.emplace(key, ts_ms);
  }

  void count_action(MachineActionEvent event) {
    ++action_timeline_count;
    actions.push(std::move(event));
  }

  void count_audio_event(const AudioDiagnosticEvent& event) {
    ++total_audio_events;
    // Any severity other than "ok" is a glitch, while the root cause is counted for "ok" events
    // too.
    if (event.diagnosis.severity != "ok") ++glitch_count;
    ++counts_by_root_cause[event.diagnosis.root_cause_code];
  }

  // The last-start rule shared by recording and reloading.
  void note_speech_start(const AudioDiagnosticEvent& event, const std::string& key) {
    if (is_speech_start_kind(event.event_kind) && event.diagnosis.root_cause_code != kMutedCode)
      update_last_tts_start(key, event.ts_ms);
  }
};

AudioDiagnosticsHub::AudioDiagnosticsHub(fs::path data_dir, RandomHex random_hex)
    : timeline_path_(data_dir / "lab-sessions" / kMachineActionJournalName),
      audio_path_(data_dir / "lab-sessions" / kAudioJournalName),
      random_hex_(random_hex ? std::move(random_hex) : RandomHex(runtime_paths::random_hex)),
      inner_(std::make_unique<Inner>()) {}

// Defined here because destroying the unique_ptr needs the complete Inner, which the header does
// not have.
AudioDiagnosticsHub::~AudioDiagnosticsHub() = default;

std::shared_ptr<AudioDiagnosticsHub> AudioDiagnosticsHub::new_with_cap(const fs::path& data_dir,
                                                                       RandomHex random_hex) {
  auto hub = std::make_shared<AudioDiagnosticsHub>(data_dir, std::move(random_hex));
  hub->reload();
  return hub;
}

// Meant to run once on an empty hub: it adds to the counters without clearing them, so a second
// run would count the same records twice. The totals cover what the tails hold, not the journals'
// whole past.
void AudioDiagnosticsHub::reload() {
  std::lock_guard guard(mutex_);
  Inner& inner = *inner_;
  reload_journal<MachineActionEvent>(
      timeline_path_, [&](MachineActionEvent event) { inner.count_action(std::move(event)); });
  // The forget of a coalesced cut-off is not replayed: a restart keeps the
  // start that preceded it.
  reload_journal<AudioDiagnosticEvent>(audio_path_, [&](AudioDiagnosticEvent event) {
    // Counting and the speech start come before the push, which moves the event away.
    inner.count_audio_event(event);
    inner.note_speech_start(event, audio_session_key(event.session_id));
    inner.audio_events.push(std::move(event));
  });
}

AudioDiagnosticsHub::Locked AudioDiagnosticsHub::lock() {
  return Locked(*this);
}

Json AudioDiagnosticsHub::summary_snapshot(std::size_t limit) {
  return lock().summary_snapshot(limit);
}

AudioDiagnosticsHub::Locked::Locked(AudioDiagnosticsHub& hub) : hub_(hub), lock_(hub.mutex_) {}

// Joins prefix, time and eight hex digits. If the random source fails or returns another length,
// the sequence number fills in: number 26 at time 1000 with prefix "a" gives "a1000_0000001a".
std::string AudioDiagnosticsHub::Locked::next_event_id(std::string_view prefix,
                                                       std::uint64_t ts_ms) {
  Inner& inner = *hub_.inner_;
  // Advanced on every call, even when the random digits are used, so two fallbacks of one hub
  // never share a number.
  ++inner.id_sequence;
  Result<std::string> random = hub_.random_hex_(4);
  const std::string suffix =
      random && random->size() == 8 ? *random : fmt::format("{:08x}", inner.id_sequence);
  return fmt::format("{}{}_{}", prefix, ts_ms, suffix);
}

void AudioDiagnosticsHub::Locked::record_action(const MachineActionEvent& event) {
  hub_.inner_->count_action(event);
  append_journal_line(hub_.timeline_path_, dump_json(OrderedJson(event)));
}

// Copies the newest actions first: with five held and a limit of 2, indices 4 and 3 are returned.
std::vector<MachineActionEvent> AudioDiagnosticsHub::Locked::recent_actions(
    std::size_t limit) const {
  const FixedRing<MachineActionEvent>& actions = hub_.inner_->actions;
  std::vector<MachineActionEvent> out;
  // Bounded by the ring's size, so a huge limit does not reserve huge memory.
  out.reserve(std::min(limit, actions.size()));
  // Counting i down to 1 and reading i - 1 avoids an unsigned index wrapping below zero.
  for (std::size_t i = actions.size(); i > 0 && out.size() < limit; --i)
    out.push_back(actions[i - 1]);
  return out;
}

// The ring hands out its contents as two runs, and the older one goes first to keep the order of
// time.
ActionSequence AudioDiagnosticsHub::Locked::action_timeline() const {
  const auto [older, newer] = hub_.inner_->actions.runs();
  return ActionSequence(older, newer);
}

std::uint64_t AudioDiagnosticsHub::Locked::action_timeline_count() const {
  return hub_.inner_->action_timeline_count;
}

// An empty result can mean that no start was noted, that a coalesced cut-off erased it, or that
// the session was pushed out of the full map.
std::optional<std::uint64_t> AudioDiagnosticsHub::Locked::last_tts_start_for(
    std::string_view session_key) const {
  const auto& starts = hub_.inner_->last_tts_start;
  auto it = starts.find(std::string(session_key));
  if (it == starts.end()) return std::nullopt;
  return it->second;
}

void AudioDiagnosticsHub::Locked::record_audio_event(const AudioDiagnosticEvent& event) {
  Inner& inner = *hub_.inner_;
  inner.count_audio_event(event);
  const std::string key = audio_session_key(event.session_id);
  // Forgetting the start means the next lookup for this session finds none, until another start is
  // noted.
  if (event.diagnosis.root_cause_code == kCoalescedCode)
    inner.last_tts_start.erase(key);
  else
    inner.note_speech_start(event, key);
  inner.audio_events.push(event);
  append_journal_line(hub_.audio_path_, dump_json(OrderedJson(event)));
}

// The limit trims only recentEvents, newest first; the counts still cover everything taken in
// since the hub was built, including reloaded records.
Json AudioDiagnosticsHub::Locked::summary_snapshot(std::size_t limit) const {
  const Inner& inner = *hub_.inner_;
  Json recent = Json::array();
  for (std::size_t i = inner.audio_events.size(); i > 0 && recent.size() < limit; --i)
    recent.push_back(Json(inner.audio_events[i - 1]));
  Json counts = Json::object();
  for (const auto& [code, count] : inner.counts_by_root_cause) counts[code] = count;
  return Json{{"actionTimelineCount", inner.action_timeline_count},
              {"countsByRootCause", std::move(counts)},
              {"glitchCount", inner.glitch_count},
              {"ok", true},
              {"recentEvents", std::move(recent)},
              {"totalAudioEvents", inner.total_audio_events}};
}

}  // namespace sorvik::lab
