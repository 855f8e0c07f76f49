/*
 * Turns labelled 21-number vectors into journal lines and back, checks incoming kinds, labels and
 * vectors, and builds the tracker model from the collected samples. The build first looks in the
 * stored document for a usable cloud model, then trains a local one on the weighted samples and
 * pools the two class by class. Samples marked as synced are left out when the cloud model has
 * counts, so they do not weigh twice. The state shared between calls is the atomic counter behind
 * the sample ids.
 */
#include "lesson_intelligence/kinematic_samples.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "runtime_paths/runtime_paths.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_cv/viseme_presence.hpp"

namespace sorvik::lab::lesson_intelligence {
namespace {

// Entries must be lower case: normalize_ground_truth_label lowers its input and then looks for an
// exact match here.
constexpr std::array<std::string_view, 11> kReactionLabels = {
    "focused",          "confused",        "smiling",        "silent_shadowing",
    "looking_at_paper", "distracted_away", "blinking_tired", "nodding",
    "shaking_head",     "raise_hand",      "writing"};

// Atomic, so two threads minting at once get different numbers. It starts again at 1 in each
// process, so across restarts the time and the random part keep ids apart.
std::atomic<std::uint64_t> g_sample_seq{1};

}  // namespace

std::string sample_journal_line(const PresenceKinematicSampleRecord& record) {
  return dump_json(OrderedJson(record));
}

Result<PresenceKinematicSampleRecord> read_sample_record(std::string_view line) {
  auto parsed = parse_json_strict(line);
  if (!parsed) return fail(std::move(parsed.error()));
  if (!parsed->is_object()) return fail("a sample line must hold one JSON object");
  auto record = decode_record<PresenceKinematicSampleRecord>(*parsed);
  if (!record) return record;
  // The record holds features as a vector of free length, so the count is checked by hand; a line
  // with 20 numbers is an error.
  if (record->features.size() != kKinematicDim)
    return fail("features must hold exactly 21 numbers, got " +
                std::to_string(record->features.size()));
  return record;
}

Json samples_upload_form(std::span<const PresenceKinematicSampleRecord> records) {
  // Set up as an array so that an empty span gives [] and not null.
  Json out = Json::array();
  for (const auto& r : records) out.push_back(Json(r));
  return out;
}

std::optional<std::string> normalize_sample_kind(std::string_view text) {
  std::string kind = to_ascii_lower(trim_unicode(text));
  if (kind == "viseme" || kind == "reaction") return kind;
  return std::nullopt;
}

// Expects a kind already passed through normalize_sample_kind; "Viseme" with a capital matches
// neither branch and gives nullopt. A viseme label takes the spelling of its class code, a
// reaction label is trimmed and lowered, so " Smiling " becomes "smiling".
std::optional<std::string> normalize_ground_truth_label(std::string_view kind,
                                                        std::string_view label) {
  std::string_view trimmed = trim_unicode(label);
  if (trimmed.empty()) return std::nullopt;
  if (kind == "viseme") {
    auto viseme = sorvik_cv::VisemeClass::from_code(trimmed);
    if (!viseme) return std::nullopt;
    return std::string(viseme->code());
  }
  if (kind == "reaction") {
    std::string lower = to_ascii_lower(trimmed);
    for (std::string_view known : kReactionLabels)
      if (lower == known) return lower;
  }
  return std::nullopt;
}

// Stops at the first bad value and names its zero-based index. Bounds are tested before rounding:
// 10.000001 is refused although it would round to 10, while 1.234567 is stored as 1.23457.
std::expected<std::array<double, kKinematicDim>, std::string> validate_21d_vector(
    std::span<const double> values) {
  if (values.size() != kKinematicDim)
    return std::unexpected(
        fmt::format("Kinematic feature vector must contain exactly {} finite floats, got {}.",
                    kKinematicDim, values.size()));
  std::array<double, kKinematicDim> out{};
  for (std::size_t i = 0; i < kKinematicDim; ++i) {
    double v = values[i];
    // Tested before the bounds, because a comparison with NaN is false and NaN would pass the
    // check below.
    if (!std::isfinite(v))
      return std::unexpected(
          fmt::format("Kinematic feature at index {} must be finite (no NaN/Infinity).", i));
    if (std::fabs(v) > 10.0)
      return std::unexpected(
          fmt::format("Kinematic feature at index {} ({}) is out of allowed bounds [-10.0, 10.0].",
                      i, format_shortest(v)));
    out[i] = round_half_away_or_zero(v, 5);
  }
  return out;
}

// Applies neither the bounds nor the rounding of validate_21d_vector, so 42.1234567 comes through
// as it is. One entry that is not a number empties the whole result.
std::optional<std::array<double, kKinematicDim>> parse_fixed_21_f64(const Json& value) {
  if (!value.is_array() || value.size() != kKinematicDim) return std::nullopt;
  std::array<double, kKinematicDim> out{};
  for (std::size_t i = 0; i < kKinematicDim; ++i) {
    if (!value[i].is_number()) return std::nullopt;
    out[i] = value[i].get<double>();
    if (!std::isfinite(out[i])) return std::nullopt;
  }
  return out;
}

std::string mint_sample_id(std::string_view prefix, std::string_view kind,
                           std::uint64_t captured_at_ms) {
  const std::uint64_t n = g_sample_seq.fetch_add(1);
  // Without random bytes the counter stands in, padded to four hex digits. The first id of a
  // process could then read "ks-reaction-1700000000000-1-0001"; the prefix brings its own dash.
  auto hex = runtime_paths::random_hex(4);
  std::string random = hex ? *hex : fmt::format("{:04x}", n);
  return fmt::format("{}{}-{}-{}-{}", prefix, kind, captured_at_ms, n, random);
}

namespace {

using sorvik_cv::LearnedClassStats;
using sorvik_cv::PresenceLearnedModel;

// A positive finite "weight" in the meta replaces the default for the source; zero, negative or
// non-numeric values leave the default. The clamp comes last, so 3 counts as 1.0 and 0.01 as 0.05.
double sample_weight(const PresenceKinematicSampleRecord& sample, std::string_view source) {
  double weight = source == "corpus_miner" ? 0.35 : 1.0;
  if (const Json* w = json_member(sample.meta, "weight"); w != nullptr && w->is_number()) {
    double given = w->get<double>();
    if (std::isfinite(given) && given > 0) weight = given;
  }
  return std::clamp(weight, 0.05, 1.0);
}

// A pulled model is outside input: every class must carry full statistics
// within the bounds the local model accepts.
bool plausible_classes(const std::vector<LearnedClassStats>& classes, std::size_t dim) {
  // A list longer than dim is accepted, but its extra values must pass as well.
  auto fits = [dim](const std::vector<double>& values, bool variance) {
    if (values.size() < dim) return false;
    for (double v : values) {
      if (!std::isfinite(v)) return false;
      if (variance ? (v < 0 || v > 100.0) : std::fabs(v) > 10.0) return false;
    }
    return true;
  };
  for (const auto& c : classes)
    if (!fits(c.empirical_mean, false) || !fits(c.posterior_mean, false) ||
        !fits(c.empirical_var, true) || !fits(c.posterior_var, true))
      return false;
  return true;
}

// Tries the named members in the order listed, then the document itself, and takes the first that
// both reads as a model and passes the bounds. A broken snapshot therefore does not hide a good
// model further down.
std::optional<PresenceLearnedModel> find_cloud_model(const std::optional<Json>& document) {
  if (!document) return std::nullopt;
  std::vector<const Json*> candidates;
  if (document->is_object())
    for (const char* key : {"cloudModelSnapshot", "model", "activeModel"})
      if (const Json* v = json_member(*document, key)) candidates.push_back(v);
  candidates.push_back(&*document);
  for (const Json* candidate : candidates)
    if (auto model = sorvik_cv::read_presence_learned_model(*candidate);
        model && plausible_classes(model->reaction_classes, sorvik_cv::kPresenceFeatureDim) &&
        plausible_classes(model->viseme_classes, sorvik_cv::kVisemeFeatureDim))
      return std::move(*model);
  return std::nullopt;
}

// Finds a class by its label, not its position, so the two lists may differ in order or lack
// classes. The pointer refers into the given vector; null means the class is absent.
template <typename Code>
const LearnedClassStats* class_entry(const std::vector<LearnedClassStats>& classes,
                                     std::size_t ordinal) {
  for (const auto& entry : classes) {
    auto code = Code::from_code(entry.label);
    if (code && code->ordinal() == ordinal) return &entry;
  }
  return nullptr;
}

// Writes the pooled statistics of class k into result[k] and leaves its label alone, so result
// must be in ordinal order. The posterior is worked out after the empirical values are in the
// entry, with the pooled count as its weight. Returns the sum of the pooled counts, which
// saturates and does not wrap.
template <typename Code>
std::uint64_t merge_classes(std::vector<LearnedClassStats>& result,
                            const std::vector<LearnedClassStats>& cloud,
                            const std::vector<LearnedClassStats>& local, std::size_t dim,
                            double prior_weight) {
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < Code::kCount && k < result.size(); ++k) {
    auto pooled = sorvik_cv::pool_class_empirical(class_entry<Code>(cloud, k),
                                                  class_entry<Code>(local, k), dim);
    LearnedClassStats& entry = result[k];
    entry.sample_count = pooled.sample_count;
    entry.empirical_mean = std::move(pooled.mean);
    entry.empirical_var = std::move(pooled.var);
    sorvik_cv::apply_weighted_shrinkage_posterior(
        entry, dim, static_cast<double>(pooled.sample_count), prior_weight);
    total = saturating_add(total, pooled.sample_count);
  }
  return total;
}

// Falls back to the plain sample counts when no usable weight sum is given: a sum of 0 with 12
// reaction and 8 viseme samples weighs 20.
double model_weight(const PresenceLearnedModel& model) {
  if (std::isfinite(model.effective_weight_sum) && model.effective_weight_sum > 0)
    return model.effective_weight_sum;
  return static_cast<double>(
      saturating_add(model.total_reaction_samples, model.total_viseme_samples));
}

}  // namespace

// Has four outcomes: neither cloud model nor vectors gives the seeded priors, vectors alone a
// locally trained model, a cloud model alone is returned unchanged, and both are merged. With 10
// samples of which 4 are synced to a cloud model that has counts, n is 6 and the version ends in
// "+local-6".
PresenceLearnedModel build_cv_learned_model(std::span<const PresenceKinematicSampleRecord> samples,
                                            const std::optional<Json>& document) {
  std::optional<PresenceLearnedModel> cloud = find_cloud_model(document);
  const bool skip_synced =
      cloud && (cloud->total_reaction_samples != 0 || cloud->total_viseme_samples != 0);
  std::vector<sorvik_cv::WeightedLabeledVector> vectors;
  for (const auto& sample : samples) {
    if (skip_synced && sample.synced_to_cloud) continue;
    std::string source = "human_lab";
    if (const Json* s = json_member(sample.meta, "source"); s != nullptr && s->is_string())
      source = s->get<std::string>();
    // Worked out before source is moved into the vector entry below.
    double weight = sample_weight(sample, source);
    vectors.push_back({sample.sample_kind, sample.ground_truth_label, sample.features,
                       std::move(source), weight});
  }
  const std::size_t n = vectors.size();
  if (!cloud) {
    if (n == 0) return PresenceLearnedModel::seeded_commercial_safe_priors();
    return PresenceLearnedModel::train_from_weighted_samples(
        "v2.29-kinematic-local-" + std::to_string(n), vectors);
  }
  if (n == 0) return std::move(*cloud);
  PresenceLearnedModel local = PresenceLearnedModel::train_from_weighted_samples(
      "local-v2.29-n" + std::to_string(n), vectors);
  // The seeded model supplies the class lists and the prior pseudo count; the merges then
  // overwrite the statistics of each class they reach.
  PresenceLearnedModel result = PresenceLearnedModel::seeded_commercial_safe_priors();
  std::string version = cloud->model_version + "+local-" + std::to_string(n);
  if (std::string_view trimmed = trim_unicode(version); !trimmed.empty())
    result.model_version = std::string(trimmed);
  result.total_reaction_samples = merge_classes<sorvik_cv::ReactionClass>(
      result.reaction_classes, cloud->reaction_classes, local.reaction_classes,
      sorvik_cv::kPresenceFeatureDim, result.prior_pseudo_count);
  result.total_viseme_samples = merge_classes<sorvik_cv::VisemeClass>(
      result.viseme_classes, cloud->viseme_classes, local.viseme_classes,
      sorvik_cv::kVisemeFeatureDim, result.prior_pseudo_count);
  result.effective_weight_sum = model_weight(*cloud) + model_weight(local);
  result.corpus_mined_samples =
      saturating_add(cloud->corpus_mined_samples, local.corpus_mined_samples);
  return result;
}

}  // namespace sorvik::lab::lesson_intelligence
