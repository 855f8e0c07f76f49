#pragma once
// The recorder's Markdown texts: a session's DIAGNOSTIC-REPORT.md and the
// usage ledger USAGE-HISTORY.md.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "recorder/session_diagnostics.hpp"

namespace sorvik::lab {

struct SessionMeta;

// {"key": n, ...} in key order, keys quoted and escaped as JSON strings.
std::string count_map_text(const CountMap& map);

std::string session_report_text(const SessionMeta& meta, const SessionDiagnostics& diagnostics,
                                const std::filesystem::path& folder);

// The ledger as a rebuild writes it: one row per record, newest first, and
// the baseline section when the telemetry log gave one.
std::string usage_history_text(const std::vector<SessionMeta>& sessions,
                               const std::optional<SessionDiagnostics>& baseline);
// The first-time ledger, with an empty table.
std::string bootstrap_history_text(const std::optional<SessionDiagnostics>& baseline);

}  // namespace sorvik::lab
