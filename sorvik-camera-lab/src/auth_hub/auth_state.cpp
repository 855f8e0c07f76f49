/*
 * Keeps the account hub's stored records in order: it limits the queue of session revocations,
 * drops language choices that belong to another user, and converts both records to and from JSON.
 * Reading refuses malformed JSON and wrong types, while unknown preference texts are replaced by
 * defaults. The state methods change memory only and take no lock, so their caller does the
 * locking and saves the result. Files are replaced through a temporary file with a name of its
 * own.
 */
#include "auth_hub/auth_state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <type_traits>

#include "runtime_paths/runtime_paths.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_cv/auth_crypto.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

// Shared by the fallback names of revocation ids and temporary files.
std::atomic<std::uint64_t> fallback_counter{0};

// The process id separates processes and the atomic counter separates calls within one, so two
// threads never get the same suffix.
std::string pid_counter_suffix() {
  return std::to_string(::getpid()) + "_" + std::to_string(fallback_counter.fetch_add(1));
}

bool is_blank(std::string_view text) {
  return trim_unicode(text).empty();
}

// Types other than string and bool take the last branch, which wants an unsigned number, so -1 and
// 1.5 are refused. On failure out keeps its old value.
template <typename T>
Status read_typed(const Json& value, const char* key, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return fail(std::string("invalid type for field `") + key + "`");
    out = value.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return fail(std::string("invalid type for field `") + key + "`");
    out = value.get<bool>();
  } else {
    if (!value.is_number_unsigned())
      return fail(std::string("invalid type for field `") + key + "`");
    out = value.get<std::uint64_t>();
  }
  return {};
}

}  // namespace

// Drops blank and outdated entries first, so that they do not use up places under the limit, then
// cuts from the front, where the oldest additions are. Only the survivors get a missing id filled
// in. An entry exactly at the maximum age is kept.
void StoredAuthState::prune_pending_revocations(std::uint64_t now_ms) {
  std::erase_if(pending_revocations, [&](const PendingRevocation& r) {
    return is_blank(r.token_for_revoke) || ms_since(now_ms, r.queued_at_ms) > kRevocationMaxAgeMs;
  });
  // The size check keeps end() minus the limit from pointing before begin().
  if (pending_revocations.size() > kMaxPendingRevocations)
    pending_revocations.erase(pending_revocations.begin(),
                              pending_revocations.end() - kMaxPendingRevocations);
  for (PendingRevocation& r : pending_revocations)
    if (is_blank(r.revocation_id)) r.revocation_id = auth_hub::new_revocation_id();
}

// Without a session, or with another user's, the queued choice is dropped; otherwise its locale is
// mapped to a supported one. Nothing is saved here.
void StoredAuthState::sanitize_pending_locale_sync() {
  if (!pending_locale_sync) return;
  if (!active_session || pending_locale_sync->user_id != active_session->user.user_id) {
    pending_locale_sync.reset();
    return;
  }
  pending_locale_sync->locale =
      sorvik_cv::auth_crypto::resolve_supported_ui_locale(pending_locale_sync->locale);
}

// Keeps one entry per token and returns its index, which holds only until the list is next changed
// or pruned. The token must not be blank, because pruning removes such entries.
std::size_t StoredAuthState::queue_revocation(std::string_view token, bool all_devices,
                                              std::uint64_t now_ms) {
  // Pruning first means an outdated entry for the same token is replaced by a new one, not
  // revived.
  prune_pending_revocations(now_ms);
  for (std::size_t i = 0; i < pending_revocations.size(); ++i) {
    PendingRevocation& entry = pending_revocations[i];
    if (!constant_time_equal(entry.token_for_revoke, token)) continue;
    // A request for all devices widens the entry; a later narrower one does not shrink it again.
    if (all_devices && !entry.all_devices) {
      // The wider request goes out as a revocation of its own.
      entry.all_devices = true;
      entry.revocation_id = auth_hub::new_revocation_id();
    } else if (is_blank(entry.revocation_id)) {
      entry.revocation_id = auth_hub::new_revocation_id();
    }
    // Restarts the age limit, while the entry keeps its position and its attempt count.
    entry.queued_at_ms = now_ms;
    return i;
  }
  pending_revocations.push_back({.revocation_id = auth_hub::new_revocation_id(),
                                 .token_for_revoke = std::string(token),
                                 .all_devices = all_devices,
                                 .queued_at_ms = now_ms,
                                 .attempts = 0});
  // Applies the limit to the grown list. Entries are cut from the front, so the new one is still
  // last and size() - 1 finds it.
  prune_pending_revocations(now_ms);
  return pending_revocations.size() - 1;
}

std::string serialize_auth_state(const StoredAuthState& state) {
  return dump_json_pretty(OrderedJson(state));
}

std::string serialize_ui_preferences(const StoredUiPreferences& prefs) {
  return dump_json_pretty(OrderedJson(prefs));
}

Result<StoredAuthState> read_auth_state(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(parsed.error());
  // Unlike the preferences reader below, this one does not accept the array form.
  if (!parsed->is_object()) return fail("expected a JSON object");
  return decode_record<StoredAuthState>(*parsed);
}

// Accepts an object by key or an array by position, then repairs the texts. A value of the wrong
// type fails the whole read.
Result<StoredUiPreferences> read_ui_preferences(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(parsed.error());
  StoredUiPreferences p;
  bool explicit_given = false;
  // The slot numbers must match the order of kKeys, since both forms of the record go through
  // them.
  auto read_slot = [&](std::size_t index, const Json& value) -> Status {
    switch (index) {
      case 0:
        return read_typed(value, "locale", p.locale);
      case 1:
        return read_typed(value, "updatedAtMs", p.updated_at_ms);
      case 2:
        return read_typed(value, "source", p.source);
      case 3:
        return read_typed(value, "explicitPreference", p.explicit_preference);
      case 4:
        return read_typed(value, "learnerComplexity", p.learner_complexity);
      default:
        return read_typed(value, "speechOverlapPolicy", p.speech_overlap_policy);
    }
  };
  static constexpr std::array<const char*, 6> kKeys = {"locale",
                                                       "updatedAtMs",
                                                       "source",
                                                       "explicitPreference",
                                                       "learnerComplexity",
                                                       "speechOverlapPolicy"};
  if (parsed->is_object()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      const Json* value = json_member(*parsed, kKeys[i]);
      // A missing key leaves the field at the default of the record.
      if (value == nullptr) continue;
      SORVIK_TRY_STATUS(read_slot(i, *value));
      if (i == 3) explicit_given = true;
    }
  } else if (parsed->is_array()) {
    // The limit also protects read_slot, whose default branch would take any index above 5 for the
    // overlap policy.
    if (parsed->size() > kKeys.size()) return fail("too many values for the preferences record");
    for (std::size_t i = 0; i < parsed->size(); ++i) SORVIK_TRY_STATUS(read_slot(i, (*parsed)[i]));
  } else {
    return fail("expected a JSON object");
  }
  // Texts of the right type but unknown content are replaced, not refused: a learnerComplexity of
  // "expert" becomes "simple".
  p.locale = sorvik_cv::auth_crypto::resolve_supported_ui_locale(p.locale);
  p.source = sanitize_single_line(p.source, 48);
  // Must come before the explicit flag is derived below, which compares the source with "default".
  if (p.source.empty()) p.source = "default";
  p.learner_complexity = auth_hub::learner_complexity_or_default(p.learner_complexity);
  p.speech_overlap_policy = auth_hub::speech_overlap_policy_or_default(p.speech_overlap_policy);
  // For an object without the key the flag is derived: a time of 5 with source "user_picker" gives
  // true, a time of 0 gives false.
  if (!explicit_given) p.explicit_preference = p.updated_at_ms != 0 && p.source != "default";
  return p;
}

namespace auth_hub {

// Surrounding space and case do not matter, so " Advanced " gives "advanced". The refusal quotes
// the input cut to 48 characters on one line.
Result<std::string> normalize_learner_complexity(std::string_view text) {
  const std::string value = to_ascii_lower(trim_unicode(text));
  if (value == "simple" || value == "advanced") return value;
  return fail("Invalid learnerComplexity '" + sanitize_single_line(text, 48) +
              "': expected 'simple' or 'advanced'.");
}

Result<std::string> normalize_speech_overlap_policy(std::string_view text) {
  const std::string value = to_ascii_lower(trim_unicode(text));
  if (value == "smart_coalesce" || value == "let_finish" || value == "instant_switch") return value;
  return fail("Invalid speechOverlapPolicy '" + sanitize_single_line(text, 48) +
              "': expected 'smart_coalesce', 'let_finish', or 'instant_switch'.");
}

// For stored text, where an unknown value should fall back instead of failing the caller.
std::string learner_complexity_or_default(std::string_view text) {
  auto value = normalize_learner_complexity(text);
  return value ? *value : "simple";
}

std::string speech_overlap_policy_or_default(std::string_view text) {
  auto value = normalize_speech_overlap_policy(text);
  return value ? *value : "smart_coalesce";
}

// If no random bytes are available, process id, time and counter together keep the id distinct.
std::string new_revocation_id() {
  if (auto hex = runtime_paths::random_hex(8)) return "rev_" + *hex;
  return "rev_" + std::to_string(::getpid()) + "_" + std::to_string(now_unix_ms_or_zero()) + "_" +
         std::to_string(fallback_counter.fetch_add(1));
}

// Writes a hidden temporary file first, named like ".prefs.json.tmp.<pid>.<suffix>" for a target
// prefs.json, so concurrent writers do not share one.
Status write_atomic_0600(const fs::path& path, std::string_view bytes) {
  const std::string name = path.filename().string();
  // A name that is empty, a dot entry or not valid UTF-8 cannot be used in the temporary name, so
  // a fixed one stands in; the target path itself is unchanged.
  const bool plain_name = !name.empty() && name != "." && name != ".." && is_valid_utf8(name);
  auto suffix = runtime_paths::random_hex(6);
  const std::string temp_name = "." + (plain_name ? name : std::string("auth-state.json")) +
                                ".tmp." + std::to_string(::getpid()) + "." +
                                (suffix ? *suffix : pid_counter_suffix());
  auto written = write_file_atomic(
      path, bytes,
      {.sync = true, .parent_dir_0700 = true, .temp_name = temp_name, .temp_exclusive = true});
  if (!written) return fail(sanitize_single_line(written.error().chain(), kAuthWriteErrorMaxChars));
  (void)::chmod(path.c_str(), 0600);
  return {};
}

}  // namespace auth_hub
}  // namespace sorvik::lab
