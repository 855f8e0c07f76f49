#pragma once
// The largest image the helper takes, as a daemon frame or a one-shot input.
// The engine refuses a larger frame before writing it: the helper would end
// on it, and every track its daemon kept would go with it.

#include <cstdint>

namespace kavrano_vision {

inline constexpr std::uint32_t kMaxFrameBytes = 16'000'000;

}  // namespace kavrano_vision
