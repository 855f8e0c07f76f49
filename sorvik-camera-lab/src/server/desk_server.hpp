#pragma once

#include "sorvik_common/result.hpp"

namespace sorvik::lab {

// Builds the application state and serves the loopback desk server until the
// process is killed; returns only on a start-up failure.
Status run_desk_server();

}  // namespace sorvik::lab
