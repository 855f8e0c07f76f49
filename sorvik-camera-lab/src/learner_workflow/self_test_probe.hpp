#pragma once
// The workflow's part of the self-test suite: eight fixed cases of the guide
// and the speech arbiter.

#include "sorvik_common/result.hpp"

namespace sorvik::lab::learner_workflow {

// Success, or the first mismatch: what failed and the record that shows it.
Status run_self_test_probe();

}  // namespace sorvik::lab::learner_workflow
