#pragma once
// Memory shared with a child process: an anonymous memory file mapped here,
// whose descriptor the child is given (ChildLaunch::shared_fd) and maps in
// turn. Its pages are taken only as they are first written.

#include <cstddef>
#include <cstdint>
#include <span>

#include "sorvik_common/result.hpp"

namespace sorvik {

class SharedMemory {
 public:
  // A new memory file of `bytes`, mapped for writing; its descriptor is
  // close-on-exec, so only a child given it explicitly has it.
  static Result<SharedMemory> create(const char* name, std::size_t bytes);
  // Maps the whole of the memory file open as `fd` (taking the descriptor),
  // read-only unless `writable`.
  static Result<SharedMemory> map(int fd, bool writable);

  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  ~SharedMemory();

  std::span<std::uint8_t> bytes() const { return {data_, size_}; }
  int fd() const { return fd_; }

  // Frees the memory file's pages: every process mapping it reads zeros there
  // afterwards, and none holds them.
  void free_pages();
  // The same for the pages of `bytes` from `offset` (a page boundary).
  void free_pages(std::size_t offset, std::size_t bytes);
  // Lets this process's view of the pages of `bytes` from `offset` go, so
  // that they no longer count as its own; the memory file keeps them.
  void forget_pages(std::size_t offset, std::size_t bytes);

 private:
  SharedMemory(int fd, std::uint8_t* data, std::size_t size) : fd_(fd), data_(data), size_(size) {}
  void reset() noexcept;

  int fd_ = -1;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace sorvik
