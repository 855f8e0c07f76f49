#pragma once
// The largest image the helper takes, as a daemon frame or a one-shot input.
// The engine refuses a larger daemon frame before writing it: the daemon
// would end on it, and every track it kept would go with it. (A one-shot
// run answers a larger input with its own refusal; nothing else is lost.)

#include <cstdint>

namespace kavrano_vision {

inline constexpr std::uint32_t kMaxFrameBytes = 16'000'000;

}  // namespace kavrano_vision
