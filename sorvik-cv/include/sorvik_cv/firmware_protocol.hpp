#pragma once
// The device bridge: the binary frame of the touch pad and lamp (little-endian
// header, payload, CRC-16/CCITT-FALSE trailer) and the map from recognised
// paper and device interactions to the JSON envelopes the pages act on.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sorvik_common/json_fwd.hpp"

namespace sorvik_cv {

inline constexpr std::size_t kKvfwMaxPayload = 1024;
inline constexpr std::size_t kKvfwOverhead = 10;  // 8 header bytes and 2 CRC bytes

struct KvfwError {
  enum class Kind { UnsupportedVersion, PayloadTooLarge };
  Kind kind = Kind::UnsupportedVersion;
  std::size_t value = 0;  // the version byte, or the payload length
  std::string message() const;
  friend bool operator==(const KvfwError&, const KvfwError&) = default;
};

struct KvfwFrame {
  std::uint8_t version = 1;  // only 1 can be encoded
  std::uint8_t frame_type = 0;
  std::uint16_t sequence = 0;
  std::vector<std::uint8_t> payload;  // at most kKvfwMaxPayload bytes

  // "KV", version, type, sequence (LE), length (LE), payload, CRC (LE) of all before it.
  std::expected<std::vector<std::uint8_t>, KvfwError> encode() const;
};

// Polynomial 0x1021, initial 0xFFFF, no reflection, no final XOR.
std::uint16_t crc16_ccitt_false(std::span<const std::uint8_t> bytes);

struct VivozozeInteraction {
  struct ChoiceDwell {
    std::string sheet_id, quiz_group, option_letter;
    std::uint8_t option_index = 0;
  };
  struct BooleanDwell {
    std::string sheet_id;
    bool value = false;
  };
  struct HotspotDwell {
    std::string sheet_id, hotspot_id;
  };
  struct QuizPromptRead {
    std::string sheet_id, prompt_id;
  };
  struct PencilCircle {
    std::string sheet_id, quiz_group;
    bool crossed_out_retry = false;
    std::uint8_t option_index = 0;
  };
  struct PencilMatch {
    std::string sheet_id, left_id, right_id;
  };
  struct HandwritingReady {
    std::string sheet_id, box_id, trigger;
  };
  struct ReadingGlide {
    std::string sheet_id, line_id;
    std::uint8_t progress_pct = 0;
  };
  struct ActionPadTap {
    std::string sheet_id, action;
  };
  struct TessamoTap {
    std::string zone_id;
    std::uint32_t force_mn = 0;
  };
  struct LampChessMove {
    std::string uci;
  };

  std::variant<ChoiceDwell, BooleanDwell, HotspotDwell, QuizPromptRead, PencilCircle, PencilMatch,
               HandwritingReady, ReadingGlide, ActionPadTap, TessamoTap, LampChessMove>
      value;
};

inline constexpr const char* kBridgeSchema = "kavrano.sorvik.bridge.v1";

using BridgeMetaValue = std::variant<std::string, bool, std::uint64_t>;

struct BridgeEnvelope {
  std::string schema = kBridgeSchema;
  std::string channel;  // "paper", "pad" or "lamp"
  std::string token;
  std::optional<std::uint8_t> dom_choice_index;
  std::optional<std::string> action_command;
  // "kind" first, then the interaction's fields.
  std::vector<std::pair<std::string, BridgeMetaValue>> metadata;
};

// Keys schema, channel, token, domChoiceIndex, actionCommand, metadata (object).
void to_json(sorvik::Json& j, const BridgeEnvelope& envelope);

// Never fails: option indexes are clamped to 1..6 and progress to 100.
BridgeEnvelope map_to_kavrano_sorvik(const VivozozeInteraction& interaction);

}  // namespace sorvik_cv
