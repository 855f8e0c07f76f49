#pragma once
// A hand daemon started with kPixelSlotSwitch has, as its descriptor
// kPixelSlotFd, memory it shares with the engine. A frame whose stream
// number carries kPixelsInSlotFlag is followed by the 4-byte big-endian width
// and height of the pixels the engine decoded from it and wrote there (RGBA,
// rows packed, from the slot's first byte) before its usual length and bytes:
// the daemon reads the frame's pixels from there instead of decoding them.
// The slot is the frame's until its reply.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavrano_vision {

inline constexpr std::string_view kPixelSlotSwitch = "--pixel-slot";
inline constexpr int kPixelSlotFd = 3;
// The largest camera frame passed decoded: 1920 x 1080, RGBA.
inline constexpr std::size_t kPixelSlotBytes = std::size_t{1920} * 1080 * 4;
inline constexpr std::uint32_t kPixelsInSlotFlag = 0x8000'0000u;

}  // namespace kavrano_vision
