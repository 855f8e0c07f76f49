#include <cstdlib>
#include <string>
#include <vector>

#include "entry/process_modes.hpp"
#include "sorvik_common/heap.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Every mode frees buffers (frames, uploads, long lines and replies) that
  // the allocator would otherwise keep for good: the trimmer hands them back
  // soon after each burst, and the frames' large blocks once they go unused.
  sorvik::HeapTrimmer heap_trimmer;
  return sorvik::lab::run_engine(args);
}
