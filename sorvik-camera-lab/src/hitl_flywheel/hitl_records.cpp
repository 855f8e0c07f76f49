/*
 * Converts the HITL records to JSON and back and prepares a client context for storage. One set of
 * templates builds both output forms: the type passed as J selects ordered file output or sorted
 * reply output. Each level first converts its record generically and then overwrites the members
 * that hold hand lists, from context through sample up to session. Reading runs the other way,
 * through a strict parse and decode_record, and reports failure as a Result. The storage helpers
 * turn a number or text that cannot be kept into an absent one, so sanitizing as a whole has no
 * failure path.
 */
#include "hitl_flywheel/hitl_records.hpp"

#include <algorithm>
#include <cmath>

#include "hitl_flywheel/hitl_scrub.hpp"
#include "sorvik_common/numbers.hpp"

namespace sorvik::lab {
namespace {

// The hand lists go through the vision library's own writer, which puts
// every number at its stated precision.
template <typename J>
J hands_json(const std::vector<sorvik_cv::ScoredHandTouch>& hands) {
  if constexpr (std::is_same_v<J, OrderedJson>) {
    return sorvik_cv::scored_hands_to_json(hands);
  } else {
    return sorvik_cv::scored_hands_to_value(hands);
  }
}

template <typename J>
J context_json(const HitlClientContext& context) {
  J out = context;
  // The key already exists from the generic conversion, so assigning to it replaces the value
  // without moving it in the ordered form. An absent hint stays as that conversion wrote it.
  if (context.cam1_hands_hint) out["cam1HandsHint"] = hands_json<J>(*context.cam1_hands_hint);
  if (context.cam2_hands_hint) out["cam2HandsHint"] = hands_json<J>(*context.cam2_hands_hint);
  return out;
}

template <typename J>
J sample_json(const HitlSampleRecord& sample) {
  J out = sample;
  out["clientContext"] = context_json<J>(sample.client_context);
  out["cachedCam1Hands"] = hands_json<J>(sample.cached_cam1_hands);
  out["cachedCam2Hands"] = hands_json<J>(sample.cached_cam2_hands);
  return out;
}

template <typename J>
J session_json(const HitlSessionRecord& session) {
  J out = session;
  // The samples are rebuilt even though the generic conversion wrote them, because only
  // sample_json applies the hand writer to the nested lists.
  J samples = J::array();
  for (const HitlSampleRecord& sample : session.samples) samples.push_back(sample_json<J>(sample));
  out["samples"] = std::move(samples);
  return out;
}

// Rounds to `places` decimals; −0 becomes 0. A value that overflows when
// scaled (1e307 × 100) cannot be stored: the field is left absent rather than
// written as null where the reader wants a number.
std::optional<double> stored_number(double value, int places) {
  if (!std::isfinite(value) || !std::isfinite(value * std::pow(10.0, places))) return std::nullopt;
  const double rounded = round_half_away(value, places);
  if (!std::isfinite(rounded)) return std::nullopt;
  return rounded == 0 ? 0.0 : rounded;
}

std::optional<double> stored_clamped(const std::optional<double>& value, double lo, double hi,
                                     int places) {
  // Infinity must be dropped before the clamp, which would turn it into a plausible limit. Finite
  // values are pulled into range: with 2 to 88 and one place, 95 becomes 88 and 45.26 becomes
  // 45.3.
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return stored_number(std::clamp(*value, lo, hi), places);
}

std::optional<HitlPair> stored_pair(const std::optional<HitlPair>& pair, int places) {
  if (!pair) return std::nullopt;
  auto x = stored_number(pair->x, places);
  auto y = stored_number(pair->y, places);
  if (!x || !y) return std::nullopt;
  return HitlPair{*x, *y};
}

std::optional<std::string> stored_text(const std::optional<std::string>& text,
                                       std::size_t max_chars) {
  if (!text) return std::nullopt;
  std::string scrubbed = sanitize_text_strict(*text, max_chars);
  // Tested after scrubbing, so text that is scrubbed away entirely is stored as absent, not as an
  // empty string.
  if (scrubbed.empty()) return std::nullopt;
  return scrubbed;
}

}  // namespace

void from_json(const Json& j, HitlPair& pair) {
  using json_detail::RecordError;
  // The size check has to precede j[0] and j[1], since indexing a const array past its end is
  // undefined.
  if (!j.is_array() || j.size() != 2)
    throw RecordError("invalid type: " + json_detail::json_type_label(j) +
                      ", expected an array of two numbers");
  if (!j[0].is_number() || !j[1].is_number())
    throw RecordError("invalid type: expected an array of two numbers");
  pair = {j[0].get<double>(), j[1].get<double>()};
}

// Starts from an empty context and copies field by field, so a new member of the struct is lost on
// storage until it is added here.
HitlClientContext HitlClientContext::sanitized_for_storage() const {
  HitlClientContext out;
  out.cam1_tip_mm = stored_pair(cam1_tip_mm, 2);
  out.cam1_monocular_contact_ok = cam1_monocular_contact_ok;
  out.cam1_monocular_hover_veto = cam1_monocular_hover_veto;
  out.grazing_angle_deg = stored_clamped(grazing_angle_deg, 2, 88, 1);
  out.roll_deg = stored_clamped(roll_deg, -180, 180, 1);
  out.gravity_down_2d = stored_pair(gravity_down_2d, 3);
  out.max_touch_height_mm = stored_clamped(max_touch_height_mm, 4, 60, 1);
  out.dt_ms = stored_clamped(dt_ms, 10, 500, 1);
  out.sheet_id = stored_text(sheet_id, 64);
  out.cam1_label = stored_text(cam1_label, 96);
  out.cam2_label = stored_text(cam2_label, 96);
  out.cam2_source = stored_text(cam2_source, 32);
  return out;
}

Result<HitlSessionRecord> read_hitl_session_file(std::string_view bytes) {
  // Checked before parsing, so an oversized file costs no parse; a file of exactly the limit
  // passes.
  if (bytes.size() > kHitlSessionFileMaxBytes)
    return fail("session file is " + std::to_string(bytes.size()) + " bytes, over the limit of " +
                std::to_string(kHitlSessionFileMaxBytes));
  auto parsed = parse_json_strict(bytes);
  if (!parsed) return fail(std::move(parsed.error()));
  return decode_record<HitlSessionRecord>(*parsed);
}

std::string write_hitl_session_file(const HitlSessionRecord& session) {
  return dump_json_pretty(session_json<OrderedJson>(session));
}

Json hitl_sample_to_json(const HitlSampleRecord& sample) {
  return sample_json<Json>(sample);
}

Json hitl_session_to_json(const HitlSessionRecord& session) {
  return session_json<Json>(session);
}

Json hitl_client_context_to_json(const HitlClientContext& context) {
  return context_json<Json>(context);
}

Json hitl_capture_pack_to_json(const HitlCapturePack& pack) {
  // HitlCapturePack has no json_fields list, so a new member must be added here by hand.
  return Json{{"packId", pack.pack_id},
              {"titleEn", pack.title_en},
              {"titleVi", pack.title_vi},
              {"descriptionEn", pack.description_en},
              {"descriptionVi", pack.description_vi},
              {"scenarioIds", pack.scenario_ids},
              {"requiresCam2", pack.requires_cam2}};
}

Result<HitlClientContext> read_hitl_client_context(const Json& value) {
  return decode_record<HitlClientContext>(value);
}

// The Result reports a decode failure and the inner optional tells whether an override was sent,
// so an empty object gives a present override with nothing set, unlike null.
Result<std::optional<HitlGroundTruthOverride>> read_hitl_ground_truth_override(const Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<HitlGroundTruthOverride>{};
  auto read = decode_record<HitlGroundTruthOverride>(*value);
  if (!read) return fail(std::move(read.error()));
  return std::optional<HitlGroundTruthOverride>(std::move(*read));
}

}  // namespace sorvik::lab
