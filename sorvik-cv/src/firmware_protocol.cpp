/*
 * Builds two outgoing forms of data: a binary frame and a JSON envelope. KvfwFrame::encode()
 * writes header, payload and checksum, or returns a KvfwError whose message() words the failure.
 * Separately, map_to_kavrano_sorvik() turns one interaction into a BridgeEnvelope with a channel,
 * a token and metadata, which to_json() serialises. Nothing here keeps state between calls.
 */
#include "sorvik_cv/firmware_protocol.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <type_traits>

namespace sorvik_cv {
namespace {

using Interaction = VivozozeInteraction;

// Out-of-range indexes are pulled in rather than refused: 0 becomes 1 and 9 becomes 6.
std::uint8_t clamp_choice(std::uint8_t index) {
  return std::clamp<std::uint8_t>(index, 1, 6);
}

// Low byte first: 0x1234 is written as 34 12.
void put_le16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

}  // namespace

std::string KvfwError::message() const {
  // value holds the version for this kind and a size in bytes otherwise. A further kind would need
  // its own branch, since the rest get the size text.
  if (kind == Kind::UnsupportedVersion) return "unsupported frame version " + std::to_string(value);
  return "frame payload too large: " + std::to_string(value) + " bytes (at most " +
         std::to_string(kKvfwMaxPayload) + ")";
}

std::uint16_t crc16_ccitt_false(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t byte : bytes) {
    // Each byte enters at the top and is worked off bit by bit; the cast back to 16 bits drops the
    // bit that leaves. Empty input returns the start value 0xFFFF, and the ASCII digits 1 to 9
    // give 0x29B1.
    crc = static_cast<std::uint16_t>(crc ^ (std::uint16_t{byte} << 8));
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

std::expected<std::vector<std::uint8_t>, KvfwError> KvfwFrame::encode() const {
  // Both checks come before the first byte is written, so a failure yields no partial frame.
  if (version != 1) return std::unexpected(KvfwError{KvfwError::Kind::UnsupportedVersion, version});
  if (payload.size() > kKvfwMaxPayload)
    return std::unexpected(KvfwError{KvfwError::Kind::PayloadTooLarge, payload.size()});
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + kKvfwOverhead);
  out.push_back('K');
  out.push_back('V');
  out.push_back(version);
  out.push_back(frame_type);
  put_le16(out, sequence);
  // The length field has 16 bits, so kKvfwMaxPayload must not exceed 65535 or the cast would cut
  // the size. A 3-byte payload writes 03 00.
  put_le16(out, static_cast<std::uint16_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  // The checksum covers all bytes so far, header included, and is computed before its own two
  // bytes are appended. With 8 bytes ahead of the payload, a 3-byte payload makes a 13-byte frame.
  put_le16(out, crc16_ccitt_false(out));
  return out;
}

void to_json(sorvik::Json& j, const BridgeEnvelope& envelope) {
  // Starting from an object makes empty metadata come out as an empty object instead of null. If a
  // key occurs twice, the later value wins.
  sorvik::Json metadata = sorvik::Json::object();
  for (const auto& [key, value] : envelope.metadata)
    std::visit([&](const auto& v) { metadata[key] = v; }, value);
  // Unset optionals are written as null, so a reader finds the same six keys in each envelope.
  j = sorvik::Json{
      {"schema", envelope.schema},
      {"channel", envelope.channel},
      {"token", envelope.token},
      {"domChoiceIndex", envelope.dom_choice_index ? sorvik::Json(*envelope.dom_choice_index)
                                                   : sorvik::Json(nullptr)},
      {"actionCommand",
       envelope.action_command ? sorvik::Json(*envelope.action_command) : sorvik::Json(nullptr)},
      {"metadata", std::move(metadata)}};
}

BridgeEnvelope map_to_kavrano_sorvik(const VivozozeInteraction& interaction) {
  BridgeEnvelope e;
  auto meta = [&e](std::string key, BridgeMetaValue value) {
    e.metadata.emplace_back(std::move(key), std::move(value));
  };
  std::visit(
      [&](const auto& i) {
        using T = std::decay_t<decltype(i)>;
        // Default for the paper interactions; the pad and lamp branches overwrite it.
        e.channel = "paper";
        if constexpr (std::is_same_v<T, Interaction::ChoiceDwell>) {
          // The clamped number goes into token, index and metadata alike, so the three cannot
          // disagree: option_index 0 yields paper:choice:1 and a 1 in the other two.
          const std::uint8_t n = clamp_choice(i.option_index);
          e.token = "paper:choice:" + std::to_string(n);
          e.dom_choice_index = n;
          meta("kind", std::string("choice_dwell"));
          meta("sheetId", i.sheet_id);
          meta("quizGroup", i.quiz_group);
          meta("optionIndex", std::uint64_t{n});
          meta("optionLetter", i.option_letter);
        } else if constexpr (std::is_same_v<T, Interaction::BooleanDwell>) {
          e.token = i.value ? "paper:true" : "paper:false";
          // True and false take the places of choices 1 and 2.
          e.dom_choice_index = i.value ? 1 : 2;
          meta("kind", std::string("boolean_dwell"));
          meta("sheetId", i.sheet_id);
          meta("value", i.value);
        } else if constexpr (std::is_same_v<T, Interaction::HotspotDwell>) {
          e.token = "paper:hotspot:" + i.hotspot_id;
          meta("kind", std::string("hotspot_dwell"));
          meta("sheetId", i.sheet_id);
          meta("hotspotId", i.hotspot_id);
        } else if constexpr (std::is_same_v<T, Interaction::QuizPromptRead>) {
          e.token = "paper:quiz_prompt:" + i.prompt_id;
          meta("kind", std::string("quiz_prompt_read"));
          meta("sheetId", i.sheet_id);
          meta("promptId", i.prompt_id);
        } else if constexpr (std::is_same_v<T, Interaction::PencilCircle>) {
          const std::uint8_t n = clamp_choice(i.option_index);
          // Same token as a dwell on that option; the kind entry and, after a crossing-out, the
          // retry command tell the two apart.
          e.token = "paper:choice:" + std::to_string(n);
          e.dom_choice_index = n;
          if (i.crossed_out_retry) e.action_command = "retry_choice";
          meta("kind", std::string("pencil_circle"));
          meta("sheetId", i.sheet_id);
          meta("quizGroup", i.quiz_group);
          meta("optionIndex", std::uint64_t{n});
          meta("crossedOutRetry", i.crossed_out_retry);
        } else if constexpr (std::is_same_v<T, Interaction::PencilMatch>) {
          e.token = "paper:match:" + i.left_id + "->" + i.right_id;
          meta("kind", std::string("pencil_match"));
          meta("sheetId", i.sheet_id);
          meta("leftId", i.left_id);
          meta("rightId", i.right_id);
        } else if constexpr (std::is_same_v<T, Interaction::HandwritingReady>) {
          e.token = "paper:handwriting:" + i.box_id;
          e.action_command = "submit_writing";
          meta("kind", std::string("handwriting_ready"));
          meta("sheetId", i.sheet_id);
          meta("boxId", i.box_id);
          meta("trigger", i.trigger);
        } else if constexpr (std::is_same_v<T, Interaction::ReadingGlide>) {
          e.token = "paper:reading_glide:" + i.line_id;
          meta("kind", std::string("reading_glide"));
          meta("sheetId", i.sheet_id);
          meta("lineId", i.line_id);
          // Progress above 100 is reported as 100.
          meta("progressPct", std::uint64_t{std::min<std::uint8_t>(i.progress_pct, 100)});
        } else if constexpr (std::is_same_v<T, Interaction::ActionPadTap>) {
          e.token = "paper:action:" + i.action;
          e.action_command = i.action;
          meta("kind", std::string("action_pad_tap"));
          meta("sheetId", i.sheet_id);
          meta("action", i.action);
        } else if constexpr (std::is_same_v<T, Interaction::TessamoTap>) {
          e.channel = "pad";
          e.token = "pad:tap:" + i.zone_id;
          meta("kind", std::string("tessamo_tap"));
          meta("zoneId", i.zone_id);
          meta("forceMn", std::uint64_t{i.force_mn});
        } else {
          // Fails the build when the variant gains an alternative without a branch of its own,
          // which would otherwise be handled as a chess move.
          static_assert(std::is_same_v<T, Interaction::LampChessMove>);
          e.channel = "lamp";
          e.token = "lamp:chess:" + i.uci;
          meta("kind", std::string("lamp_chess_move"));
          meta("uci", i.uci);
        }
      },
      interaction.value);
  return e;
}

}  // namespace sorvik_cv
