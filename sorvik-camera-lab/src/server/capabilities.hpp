#pragma once
// GET /api/sorvik/capabilities: what this engine, its helper and its cloud-AI
// budget offer, read by the pages on start.

#include <cstdint>

#include "server/http_types.hpp"
#include "sorvik_common/json_fwd.hpp"

namespace sorvik::lab {

struct AppState;

// Size of the browser module in KiB with one decimal (halves away from zero);
// 0 when it cannot be read.
double wasm_size_kb(std::uint64_t bytes);
// The browser module's size as wasm_size_kb gives it, 0 when unreadable.
double lookup_wasm_kb(const AppState& state);

// The document itself; every object's keys in ascending order.
Json capabilities_document(const AppState& state);

HttpResponse api_capabilities(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
