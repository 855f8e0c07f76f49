#pragma once
// The two partner sheets (pages of the Olvenda workbook): not part of the
// canonical catalogue, served one at a time to local pages.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

// The repository root on the build machine, compiled in: development builds
// find the data files there.
const std::filesystem::path& compiled_source_root();

// The folders searched for a partner sheet's file, in order.
std::vector<std::filesystem::path> partner_sheet_candidate_dirs(
    const std::filesystem::path& engine_root,
    const std::optional<std::filesystem::path>& executable,
    const std::filesystem::path& source_root);

// The reply for a page tag once the request has passed the loopback guard.
HttpResponse partner_sheet_reply(std::uint32_t page_tag,
                                 std::span<const std::filesystem::path> candidate_dirs);

// GET /api/sorvik/partner-sheets/{page_tag_id}, loopback only, never cached.
HttpResponse api_partner_sheet_get(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
