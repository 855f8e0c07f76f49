#pragma once
// A hand daemon started with kPixelSlotSwitch has, as its descriptor
// kPixelSlotFd, memory it shares with the engine: the engine decodes the
// pixels of some frames there. A frame whose stream number carries
// kPixelsInSlotFlag is followed by the 4-byte big-endian offset in that
// memory, width and height of its decoded pixels (RGBA, rows packed) before
// its usual length and bytes: the daemon reads the frame's pixels from there
// instead of decoding them. They stay as they are until the frame's reply.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavrano_vision {

inline constexpr std::string_view kPixelSlotSwitch = "--pixel-slot";
inline constexpr int kPixelSlotFd = 3;
inline constexpr std::uint32_t kPixelsInSlotFlag = 0x8000'0000u;

// Where a frame's pixels are in the slot.
struct SlotPixels {
  std::uint32_t offset = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace kavrano_vision
