#pragma once
// Where a started program's descriptors come from: the steps that put its
// standard streams at 0..2 and the shared descriptor at 3, in an order in
// which no step overwrites a descriptor a later step still reads. Both ways
// of starting a program (clone on Linux, posix_spawn's file actions on
// macOS) follow the same steps.

#include <array>
#include <cstddef>

namespace sorvik::detail {

struct DescriptorStep {
  enum class Kind {
    copy,         // dup2(from, to)
    null_device,  // the null device opened at `to` (read-only for 0)
    close,        // close(to)
  };
  Kind kind = Kind::copy;
  int from = -1;
  int to = -1;
};

// A plain array: the child reads it between clone and exec, where no
// library code of ours may run.
struct DescriptorPlan {
  DescriptorStep steps[12];
  std::size_t count = 0;
};

// `stdio`: the sources of 0, 1 and 2, negative for the null device;
// `shared_fd`: the source of 3, negative for none. Every copy lands on a
// different number than it reads (a copy onto itself would keep the
// descriptor close-on-exec), and the temporary places are closed at the end.
DescriptorPlan plan_child_descriptors(const std::array<int, 3>& stdio, int shared_fd);

}  // namespace sorvik::detail
