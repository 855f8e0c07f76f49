#pragma once
// The computer-study probe: a private study hub on a scratch folder walked
// through decks, paper-key unlocks, grading, a full match board with its
// stale replays, math writing and the saved progress file's privacy rules.

#include <filesystem>

#include "computer_study/sheet_map_table.hpp"
#include "lan_test_fleet/self_test_steps.hpp"

namespace sorvik::lab {

// `scratch` may not exist yet or be an empty folder; the caller removes it.
ProbeOutcome run_computer_study_probe(const std::filesystem::path& scratch,
                                      const SheetMapTable& sheet_maps);

// The last step on its own: the saved progress file under `scratch` is 0600,
// readable and free of the typed math answer.
ProbeOutcome check_study_progress_file(const std::filesystem::path& scratch);

}  // namespace sorvik::lab
