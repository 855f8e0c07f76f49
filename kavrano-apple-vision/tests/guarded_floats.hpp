#pragma once
// Floats whose last one lies just before a page that faults when touched:
// a kernel that reads or writes past the end stops the program, in every
// build and under qemu, not only under the sanitizer. The page's end is
// aligned far beyond a float, so the floats keep the alignment the kernels
// ask of their inputs and outputs (a float's: they load and store those
// unaligned).

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <new>

namespace kavrano_vision::linux_backend::kernel_cases {

class GuardedFloats {
 public:
  explicit GuardedFloats(std::size_t count, float fill = 0.0f) : count_(count) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    bytes_ = (count * sizeof(float) + page - 1) / page * page + page;
    map_ = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map_ == MAP_FAILED) throw std::bad_alloc();
    std::byte* const guard = static_cast<std::byte*>(map_) + bytes_ - page;
    if (mprotect(guard, page, PROT_NONE) != 0) {
      munmap(map_, bytes_);
      throw std::bad_alloc();
    }
    data_ = reinterpret_cast<float*>(guard) - count;
    std::fill_n(data_, count, fill);
  }
  ~GuardedFloats() { munmap(map_, bytes_); }
  GuardedFloats(const GuardedFloats&) = delete;
  GuardedFloats& operator=(const GuardedFloats&) = delete;

  float* data() const { return data_; }
  std::size_t size() const { return count_; }
  float* begin() const { return data_; }
  float* end() const { return data_ + count_; }
  float& operator[](std::size_t at) const { return data_[at]; }

 private:
  void* map_ = nullptr;
  std::size_t bytes_ = 0;
  float* data_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace kavrano_vision::linux_backend::kernel_cases
