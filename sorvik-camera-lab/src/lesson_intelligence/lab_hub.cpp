// The presence lab's hub methods: samples journal, learned model save and
// install, status reports, both intakes and the cloud model merge.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "corpus_miner/corpus_miner.hpp"
#include "lesson_intelligence/lesson_intelligence_hub.hpp"
#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_cv/viseme_presence.hpp"

namespace sorvik::lab {
namespace li = lesson_intelligence;

namespace {

constexpr std::string_view kCliCommandExample =
    "sorvik-camera-lab --mine-video-corpus /path/to/videos --fps 3 --lang vi "
    "--adult-consented-corpus";
constexpr std::string_view kFleetThroughputEstimate =
    "~1,750 FPS across 5 Apple Silicon Mac Studios (~35 min for 500 videos, ~7 hrs overnight for "
    "6,000 videos at 3 FPS, $0 cloud GPU)";

li::LessonHubError hub_error(std::uint16_t status, std::string code, std::string message) {
  return li::LessonHubError{status, std::move(code), std::move(message)};
}

Json string_list(std::span<const std::string_view> items) {
  Json out = Json::array();
  for (auto item : items) out.push_back(item);
  return out;
}

// Serves the error text for a refused label. Any kind other than "viseme" gets the reaction names,
// so pass a normalized kind.
std::string joined_labels(std::string_view kind) {
  std::string out;
  auto add = [&](std::span<const std::string_view> names) {
    for (auto n : names) out += (out.empty() ? "" : ", ") + std::string(n);
  };
  if (kind == "viseme")
    add(li::kVisemeClassNames);
  else
    add(li::kReactionClassNames);
  return out;
}

// Unlike a ground truth label, an unknown prediction is not refused but kept as a sanitized tag.
// Known labels get their standard spelling, which lets record_lab_sample compare them with the
// ground truth. Blank input, or a tag with nothing left after sanitizing, counts as no prediction.
std::optional<std::string> predicted_label_of(std::string_view kind,
                                              const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  std::string_view trimmed = trim_unicode(*raw);
  if (trimmed.empty()) return std::nullopt;
  std::string label;
  if (kind == "viseme") {
    if (auto v = sorvik_cv::VisemeClass::from_code(trimmed))
      label = std::string(v->code());
    else
      label = li::sanitize_short_tag(trimmed, "", 16);
  } else {
    std::string lower = to_ascii_lower(trimmed);
    const auto& names = li::kReactionClassNames;
    label = std::find(names.begin(), names.end(), lower) != names.end()
                ? lower
                : li::sanitize_short_tag(lower, "", 48);
  }
  if (label.empty()) return std::nullopt;
  return label;
}

}  // namespace

// Takes the first unsynced samples in load order, up to the batch limit. Later ones come up once
// the earlier ones have been marked through mark_lab_samples_synced.
std::vector<li::PresenceKinematicSampleRecord> LessonIntelligenceHub::unsynced_lab_samples() {
  std::vector<Sample> out;
  for (auto& sample : load_all_lab_samples()) {
    if (sample.synced_to_cloud) continue;
    out.push_back(std::move(sample));
    if (out.size() == li::kMaxUnsyncedBatch) break;
  }
  return out;
}

// Returns the number of records changed, not of ids given: unknown ids and records already synced
// add nothing, and a repeated id counts once. With three ids of which one is unknown and one
// already synced, the result is 1.
Result<std::size_t> LessonIntelligenceHub::mark_lab_samples_synced(
    std::span<const std::string> ids) {
  std::unordered_set<std::string> wanted;
  for (const auto& id : ids)
    if (std::string_view t = trim_unicode(id); !t.empty()) wanted.emplace(t);
  // Leaves before any lock is taken when the ids are all blank.
  if (wanted.empty()) return 0;
  // No journal: nothing to mark, and no lock file made for it.
  auto held = file_lock_.exclusive_if_exists(samples_path_);
  if (!held) return fail(std::move(held.error()));
  if (!held->holds_file()) return 0;
  // Unchanged lines stay byte for byte (trimmed); only marked records are
  // written afresh.
  auto rewritten = li::rewrite_journal(samples_path_, [&](std::string_view line) {
    // A line that does not read as a record gets the default edit too, so one damaged line does
    // not stop the marking of the others.
    auto record = li::read_sample_record(line);
    if (!record || record->synced_to_cloud || !wanted.contains(record->sample_id))
      return li::JournalLineEdit{};
    record->synced_to_cloud = true;
    return li::JournalLineEdit{li::JournalLineEdit::Action::replace,
                               li::sample_journal_line(*record)};
  });
  if (!rewritten) return fail(std::move(rewritten.error()));
  return rewritten->replaced;
}

// Takes the exclusive lock and hands over to the locked form. Code that already holds the lock,
// such as record_lab_sample, calls append_lab_samples_locked directly.
Status LessonIntelligenceHub::append_lab_samples(std::span<const Sample> records) {
  auto held = file_lock_.exclusive();
  if (!held) return fail(std::move(held.error()));
  return append_lab_samples_locked(records);
}

// The caller must hold the exclusive file lock. The whole batch goes out in a single append, with
// line breaks between records and none at the end: three records make one string with two breaks.
// An empty batch leaves the journal untouched.
Status LessonIntelligenceHub::append_lab_samples_locked(std::span<const Sample> records) {
  if (records.empty()) return {};
  std::string lines;
  for (const auto& record : records) {
    if (!lines.empty()) lines.push_back('\n');
    lines += li::sample_journal_line(record);
  }
  return li::append_journal_line(samples_path_, lines);
}

Status LessonIntelligenceHub::write_learned_model_0600(const Json& model) {
  auto held = file_lock_.exclusive();
  if (!held) return fail(std::move(held.error()));
  return write_learned_model_locked(model);
}

// The caller must hold the exclusive file lock. An unreadable old file is moved aside first, then
// the new one is written under a temporary name and renamed into place, and last the stamp is
// taken. The stamp must follow the write, as it describes the file just saved.
Status LessonIntelligenceHub::write_learned_model_locked(const Json& model) {
  if (model_file_unreadable_) {
    // The file that did not read may still hold a cloud snapshot: keep it.
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link at this path is not moved aside.
    // The error code form reports a missing file without throwing.
    if (std::filesystem::is_regular_file(
            std::filesystem::symlink_status(learned_model_path_, ec))) {
      auto aside = set_aside_file(learned_model_path_);
      // Returns before anything is written and leaves the flag set, so the next save tries again
      // to keep the old file.
      if (!aside) return fail(std::move(aside.error()));
      ::chmod(aside->c_str(), 0600);
    }
    model_file_unreadable_ = false;
  }
  AtomicWriteOptions options;
  options.sync = true;
  options.parent_dir_0700 = true;
  // A rename is atomic only within one file system, hence a temporary name derived from the target
  // path.
  options.temp_name = li::temp_name_beside(learned_model_path_);
  auto written = write_file_atomic_detailed(learned_model_path_, dump_json_pretty(model), options);
  if (!written) {
    // A failed rename gets the target path added to its message; errors from other steps are
    // passed on as they are.
    if (written.error().step == AtomicWriteFailure::Step::rename)
      return fail(fmt::format("atomic rename {}: {}", learned_model_path_.string(),
                              written.error().error.message()));
    return fail(std::move(written.error().error));
  }
  // What this process saved is what it holds: no need to read it back.
  model_file_stamp_ = model_file_stamp();
  return {};
}

// Builds the tracker model and copies it into cv_model_ and the tracker of each open session, so
// running sessions switch without a restart. The build happens before either mutex is taken, and
// the two are held one after the other, not nested, so this method adds no lock order between
// them.
sorvik_cv::PresenceLearnedModel LessonIntelligenceHub::refresh_active_cv_model(
    std::span<const Sample> samples, const std::optional<Json>& document) {
  auto model = li::build_cv_learned_model(samples, document);
  {
    std::lock_guard held(model_mutex_);
    cv_model_ = model;
  }
  {
    std::lock_guard held(sessions_mutex_);
    for (auto& [id, session] : sessions_) session.tracker.model = model;
  }
  return model;
}

// More than a read: it also rebuilds the tracker model and hands it to the open sessions, though
// it saves nothing to disk. The reported model comes from compute_learned_model, the tracker one
// from refresh_active_cv_model, both from the same samples and document.
Json LessonIntelligenceHub::lab_status(bool kids_safe) {
  std::vector<Sample> samples;
  std::optional<Json> document;
  {
    // Samples and document are read under one hold, so they belong to the same state of the files.
    // The lock ends with this block, before the slower computing starts.
    auto held = file_lock_.shared();
    samples = read_lab_samples_locked();
    document = reload_stored_model_locked();
  }
  auto summary = li::summarize_local_lab_samples(samples);
  auto model = li::compute_learned_model(samples, document, now_ms());
  (void)refresh_active_cv_model(samples, document);
  return Json{{"activeModel", li::learned_model_json(model)},
              {"classCounts", li::class_counts_json(summary)},
              {"commercialSafe", true},
              {"empiricalAccuracy", summary.empirical_accuracy},
              {"excludedNonCommercialDatasets", string_list(li::kExcludedNonCommercialDatasets)},
              {"kidsSafeMode", kids_safe},
              {"localSampleCount", summary.local_sample_count},
              {"modelVersion", model.model_version},
              {"ok", true},
              {"pendingSyncCount", summary.pending_sync_count},
              {"priorSources", string_list(li::kPriorSources)},
              {"privacyGuarantee", li::kPrivacyGuarantee},
              {"reactionSampleCount", summary.reaction_sample_count},
              {"visemeSampleCount", summary.viseme_sample_count},
              {"zeroAiCost", true}};
}

// Counts a sample as mined when its meta names corpus_miner as the source, in any letter case, and
// the rest as human: 100 samples with 30 mined give 70. Unlike lab_status it reports the current
// tracker model without rebuilding it.
Json LessonIntelligenceHub::corpus_status(bool kids_safe) {
  const bool ffmpeg = corpus_miner::resolve_ffmpeg_binary().has_value();
  auto samples = load_all_lab_samples();
  std::uint64_t mined = 0;
  for (const auto& s : samples)
    if (const Json* source = json_member(s.meta, "source");
        source != nullptr && source->is_string() &&
        iequals_ascii(source->get_ref<const std::string&>(), "corpus_miner"))
      ++mined;
  const std::uint64_t total = samples.size();
  return Json{{"appleVisionAneAvailable", sorvik_apple_vision::resolve_helper_bin().has_value()},
              {"cliCommandExample", kCliCommandExample},
              {"commercialSafe", true},
              {"corpusMinedCount", mined},
              {"corpusSampleWeight", li::kCorpusSampleWeight},
              {"ffmpegAvailable", ffmpeg},
              {"fleetThroughputEstimate", kFleetThroughputEstimate},
              {"humanLabCount", total - std::min(total, mined)},
              {"kidsSafeMode", kids_safe},
              {"localSampleCount", total},
              {"modelVersion", current_cv_model().model_version},
              {"ok", true},
              {"privacyGuarantee", li::kPrivacyGuarantee},
              {"zeroGpuCost", true}};
}

// Checks and cleans the whole request before touching the disk, then appends the record, reads the
// journal back, recomputes both models and saves the learned one under a single lock. The steps
// build on each other: the reread must follow the append, or the new sample would be missing from
// the counts and the model.
std::expected<Json, LessonIntelligenceHub::HubError> LessonIntelligenceHub::record_lab_sample(
    const li::LabSampleRequest& request, bool kids_safe) {
  // Comes before all other checks, so a blocked request learns nothing about the validity of its
  // data.
  if (kids_safe || !request.adult_tester_consent)
    return std::unexpected(hub_error(403, "KIDS_SAFE_MODE_BLOCKS_PERSISTENCE",
                                     "Recording labeled kinematic samples is blocked while "
                                     "kidsSafeMode=true or without explicit "
                                     "adultTesterConsent=true."));
  // The kind is settled first because it decides which label vocabulary applies.
  auto kind = li::normalize_sample_kind(request.sample_kind);
  if (!kind)
    return std::unexpected(
        hub_error(400, "INVALID_SAMPLE_KIND", "sampleKind must be 'reaction' or 'viseme'."));
  auto label = li::normalize_ground_truth_label(*kind, request.ground_truth_label);
  if (!label)
    return std::unexpected(hub_error(
        400, "INVALID_GROUND_TRUTH_LABEL",
        fmt::format("groundTruthLabel '{}' is invalid for sampleKind '{}'. Allowed: [{}].",
                    trim_unicode(request.ground_truth_label), *kind, joined_labels(*kind))));
  // The clamp further down would let NaN through, so non-finite values have to be turned away
  // here.
  if (request.predicted_confidence && !std::isfinite(*request.predicted_confidence))
    return std::unexpected(hub_error(400, "INVALID_PREDICTED_CONFIDENCE",
                                     "predictedConfidence must be finite when provided."));
  if (!request.kinematic_vector && request.burst_vectors.empty())
    return std::unexpected(
        hub_error(400, "MISSING_KINEMATIC_VECTOR",
                  "Provide kinematicVector (21 finite floats) or burstVectors (1..=60 frames of 21 "
                  "finite floats)."));
  // The zeros do not reach the record: the check above ensures that at least one of the next two
  // blocks fills the vector or returns an error.
  std::array<double, li::kKinematicDim> vector{};
  // Checked even when burst frames follow and replace it, so a bad kinematicVector refuses a
  // request whose burst is good.
  if (request.kinematic_vector) {
    auto valid = li::validate_21d_vector(*request.kinematic_vector);
    if (!valid) return std::unexpected(hub_error(400, "INVALID_KINEMATIC_VECTOR", valid.error()));
    vector = *valid;
  }
  const std::size_t frames = request.burst_vectors.size();
  if (frames > 0) {
    if (frames > li::kMaxBurstFrames)
      return std::unexpected(
          hub_error(400, "INVALID_BURST_VECTORS",
                    fmt::format("burstVectors may contain at most {} frames, got {}.",
                                li::kMaxBurstFrames, frames)));
    std::vector<std::array<double, li::kKinematicDim>> valid_frames;
    valid_frames.reserve(frames);
    // One bad frame refuses the whole request; the message gives its zero-based place in the
    // burst.
    for (std::size_t i = 0; i < frames; ++i) {
      auto valid = li::validate_21d_vector(request.burst_vectors[i]);
      if (!valid)
        return std::unexpected(hub_error(400, "INVALID_BURST_VECTORS",
                                         fmt::format("burstVectors[{}]: {}", i, valid.error())));
      valid_frames.push_back(*valid);
    }
    // There is at least one frame at this point, so there is something to average. The result
    // replaces any single vector sent along.
    vector = *li::average_21d_vectors(valid_frames);
  }
  Json meta = Json::object();
  if (request.meta) {
    // Searches the meta as it was sent, before scrubbing changes any of it.
    if (auto hit = li::find_forbidden_biometric_value(*request.meta))
      return std::unexpected(hub_error(
          400, "FORBIDDEN_BIOMETRIC_META_KEY",
          fmt::format("Forbidden raw image, landmark, or biometric payload key rejected in "
                      "meta: '{}'.",
                      *hit)));
    meta = li::scrub_meta_strings(*request.meta);
    // The lines below add members by key, which needs an object; an array or a string would make
    // them throw.
    if (!meta.is_object())
      return std::unexpected(
          hub_error(400, "INVALID_META", "meta must be a JSON object when provided."));
  }
  // Follows the meta assignment, which would otherwise wipe the note. A note that is empty after
  // scrubbing is dropped, and a kept one replaces a "note" already in the meta.
  if (request.note)
    if (std::string note = li::scrub_lab_text(*request.note, li::kMaxLabNoteChars); !note.empty())
      meta["note"] = std::move(note);
  // A burst of one frame is stored like a single vector, without a count.
  if (frames > 1) meta["burstFrameCount"] = frames;
  // Measured after the note and frame count are in, so the limit covers what is stored. It counts
  // bytes of the JSON text, not characters.
  if (dump_json(meta).size() > li::kMaxMetaBytes)
    return std::unexpected(hub_error(
        400, "META_TOO_LARGE",
        fmt::format("meta exceeds maximum allowed size of {} bytes.", li::kMaxMetaBytes)));

  Sample record;
  record.sample_kind = *kind;
  record.ground_truth_label = *label;
  record.predicted_label = predicted_label_of(*kind, request.predicted_label);
  // Out-of-range confidences are pulled in, not refused: 1.7 becomes 1 and 0.98765 becomes 0.988.
  if (request.predicted_confidence)
    record.predicted_confidence =
        round_half_away_or_zero(std::clamp(*request.predicted_confidence, 0.0, 1.0), 3);
  // Without a prediction this is false, so false does not by itself mean that a wrong prediction
  // was made.
  record.was_correct =
      record.predicted_label && iequals_ascii(*record.predicted_label, record.ground_truth_label);
  record.language = request.language && !trim_unicode(*request.language).empty()
                        ? li::sanitize_short_tag(*request.language, "en", 16)
                        : std::string("en");
  record.features.assign(vector.begin(), vector.end());
  record.meta = std::move(meta);
  // The same time goes into the id and the record, so the two agree.
  record.captured_at_ms = now_ms();
  record.sample_id = li::mint_sample_id("ks-", *kind, record.captured_at_ms);

  // One exclusive hold from the append to the save, so no other process's
  // save (a cloud merge) falls between the read and the write.
  auto held = file_lock_.exclusive();
  // A lock that could not be taken is reported like a failed append, with the same status and
  // code.
  Status appended = held ? append_lab_samples_locked(std::span(&record, 1))
                         : Status(fail(std::move(held.error())));
  if (!appended)
    return std::unexpected(hub_error(
        500, "LAB_SAMPLE_PERSIST_FAILED",
        "Failed to persist anonymized 21-D kinematic sample: " + appended.error().message()));

  auto samples = read_lab_samples_locked();
  auto summary = li::summarize_local_lab_samples(samples);
  // Reloaded under the lock, so a model that another process saved in the meantime goes into the
  // computation.
  auto document = reload_stored_model_locked();
  auto model = li::compute_learned_model(samples, document, now_ms());
  (void)refresh_active_cv_model(samples, document);
  Json model_json = li::learned_model_json(model);
  // The sample is already in the journal and the trackers already use the new model when this
  // runs, so an error here concerns the model file and not the sample.
  if (auto saved = write_learned_model_locked(model_json); !saved)
    return std::unexpected(
        hub_error(500, "LEARNED_MODEL_PERSIST_FAILED",
                  "Failed to persist learned kinematic model: " + saved.error().message()));
  return Json{{"activeModel", std::move(model_json)},
              {"classCounts", li::class_counts_json(summary)},
              {"empiricalAccuracy", summary.empirical_accuracy},
              {"localSampleCount", summary.local_sample_count},
              {"modelVersion", model.model_version},
              {"ok", true},
              {"pendingSyncCount", summary.pending_sync_count},
              {"sampleId", record.sample_id},
              {"wasCorrect", record.was_correct}};
}

// Stores a batch of mined vectors. Entries with an unknown kind, a bad label or bad numbers are
// skipped without an error, and the outcome counts just the accepted ones: 10 vectors with 3 bad
// ones add up to 7. What follows the append matches record_lab_sample.
std::expected<li::HarvestOutcome, LessonIntelligenceHub::HubError>
LessonIntelligenceHub::record_corpus_harvested_vectors(
    std::span<const li::HarvestedKinematicVector> vectors, std::string_view language,
    std::string_view lesson_id, std::string_view stage, bool kids_safe, bool adult_corpus_consent) {
  if (kids_safe || !adult_corpus_consent)
    return std::unexpected(hub_error(403, "KIDS_SAFE_MODE_BLOCKS_PERSISTENCE",
                                     "Persisting corpus-mined 21-D kinematic vectors is blocked "
                                     "while kidsSafeMode=true or without explicit "
                                     "adultCorpusConsent=true."));
  const std::string lang = li::sanitize_short_tag(language, "en", 16);
  const std::string lesson = li::sanitize_short_tag(lesson_id, "corpus-video", 64);
  const std::string stage_tag = li::sanitize_short_tag(stage, "post_class_fusion", 48);
  // One time serves the whole batch; the counter in mint_sample_id still keeps the ids apart.
  const std::uint64_t captured_at = now_ms();
  li::HarvestOutcome outcome;
  std::vector<Sample> records;
  for (const auto& v : vectors) {
    auto kind = li::normalize_sample_kind(v.sample_kind);
    if (!kind) continue;
    auto label = li::normalize_ground_truth_label(*kind, v.label);
    if (!label) continue;
    auto features = li::validate_21d_vector(v.features);
    if (!features) continue;
    // A weight of 0, below 0 or not finite takes the corpus default; others are clamped and
    // rounded, so 2.0 becomes 1, 0.01 becomes 0.05 and 0.12345 becomes 0.123.
    const double weight = std::isfinite(v.weight) && v.weight > 0
                              ? round_half_away_or_zero(std::clamp(v.weight, 0.05, 1.0), 3)
                              : li::kCorpusSampleWeight;
    const double confidence = std::isfinite(v.confidence)
                                  ? round_half_away_or_zero(std::clamp(v.confidence, 0.0, 1.0), 3)
                                  : 0.75;
    Sample record;
    record.sample_id = li::mint_sample_id("cm-", *kind, captured_at);
    record.sample_kind = *kind;
    record.ground_truth_label = *label;
    // The harvest brings a single label, which fills both places, so was_correct holds by
    // construction and does not measure a prediction.
    record.predicted_label = *label;
    record.predicted_confidence = confidence;
    record.was_correct = true;
    record.language = lang;
    record.features.assign(features->begin(), features->end());
    // sample_weight reads "source" and "weight" from here when the tracker model is built, and
    // corpus_status counts by "source". Renaming either key would change the training weights
    // without an error.
    record.meta = Json{{"source", "corpus_miner"},
                       {"weight", weight},
                       {"stage", stage_tag},
                       {"lessonId", lesson},
                       {"trackId", li::sanitize_short_tag(v.track_id, "track_primary", 32)}};
    record.captured_at_ms = captured_at;
    (*kind == "viseme" ? outcome.viseme_count : outcome.reaction_count)++;
    records.push_back(std::move(record));
  }
  std::vector<Sample> samples;
  std::optional<Json> document;
  // With nothing accepted there is nothing to write, so a shared lock is enough. The models are
  // still recomputed, so the outcome carries a current version.
  if (records.empty()) {
    auto held = file_lock_.shared();
    samples = read_lab_samples_locked();
    document = reload_stored_model_locked();
    outcome.model_version = li::compute_learned_model(samples, document, now_ms()).model_version;
    (void)refresh_active_cv_model(samples, document);
    return outcome;
  }
  // As for a lab sample: one exclusive hold from the append to the save.
  auto held = file_lock_.exclusive();
  Status appended =
      held ? append_lab_samples_locked(records) : Status(fail(std::move(held.error())));
  if (!appended)
    return std::unexpected(hub_error(
        500, "CORPUS_SAMPLE_PERSIST_FAILED",
        "Failed to persist anonymized corpus-mined 21-D vectors: " + appended.error().message()));
  samples = read_lab_samples_locked();
  document = reload_stored_model_locked();
  auto model = li::compute_learned_model(samples, document, now_ms());
  (void)refresh_active_cv_model(samples, document);
  outcome.model_version = model.model_version;
  // As with a lab sample, the vectors are already in the journal if this save fails, but the
  // caller gets the error and not the counts.
  if (auto saved = write_learned_model_locked(li::learned_model_json(model)); !saved)
    return std::unexpected(
        hub_error(500, "LEARNED_MODEL_PERSIST_FAILED",
                  "Failed to persist learned kinematic model: " + saved.error().message()));
  return outcome;
}

// Accepts the model wrapped as "model" or "activeModel", or bare as the payload itself; a wrapper
// member that is not an object is passed over. Returns the learned model computed from it and the
// local samples, which is also what is saved, not the payload as received.
std::expected<Json, std::string> LessonIntelligenceHub::apply_cloud_learned_model(
    const Json& payload) {
  if (!payload.is_object())
    return std::unexpected(std::string("Cloud learned model payload must be a JSON object."));
  const Json* inner = json_member(payload, "model");
  if (inner == nullptr || !inner->is_object()) inner = json_member(payload, "activeModel");
  const Json& model_object = inner != nullptr && inner->is_object() ? *inner : payload;
  std::optional<Json> document = model_object;
  // Taken before the stored model changes, so a failed lock leaves memory and file as they were.
  auto held = file_lock_.exclusive();
  if (!held) return std::unexpected(held.error().message());
  {
    // Held just for the assignment and released before the samples are read and the models
    // computed.
    std::lock_guard held_model(stored_model_mutex_);
    stored_learned_model_ = document;
  }
  auto samples = read_lab_samples_locked();
  // Uses the document just received and does not reload the file, which still has the earlier
  // model until the save below.
  auto model = li::compute_learned_model(samples, document, now_ms());
  (void)refresh_active_cv_model(samples, document);
  Json value = li::learned_model_json(model);
  if (auto saved = write_learned_model_locked(value); !saved)
    return std::unexpected(saved.error().message());
  return value;
}

}  // namespace sorvik::lab
