#include "sorvik_common/shared_memory.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#ifndef __linux__
#include <atomic>
#include <cstdio>
#endif

namespace sorvik {
namespace {

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

Result<int> new_memory_file(const char* name) {
#ifdef __linux__
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return fail(errno_error(errno, "create shared memory"));
  return fd;
#else
  // No anonymous memory files: a named object, unlinked at once.
  static std::atomic<unsigned> counter{0};
  char path[64];
  std::snprintf(path, sizeof path, "/%.20s-%d-%u", name, static_cast<int>(::getpid()),
                counter.fetch_add(1));
  const int fd = ::shm_open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return fail(errno_error(errno, "create shared memory"));
  ::shm_unlink(path);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

}  // namespace

Result<SharedMemory> SharedMemory::create(const char* name, std::size_t bytes) {
  auto fd = new_memory_file(name);
  if (!fd) return fail(std::move(fd.error()));
  if (::ftruncate(*fd, static_cast<off_t>(bytes)) != 0) {
    const int err = errno;
    ::close(*fd);
    return fail(errno_error(err, "size shared memory"));
  }
  void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
  if (data == MAP_FAILED) {
    const int err = errno;
    ::close(*fd);
    return fail(errno_error(err, "map shared memory"));
  }
  return SharedMemory(*fd, static_cast<std::uint8_t*>(data), bytes);
}

Result<SharedMemory> SharedMemory::map(int fd, bool writable) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(errno_error(err, "read shared memory size"));
  }
  if (st.st_size <= 0) {
    ::close(fd);
    return fail("shared memory is empty");
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* data =
      ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    const int err = errno;
    ::close(fd);
    return fail(errno_error(err, "map shared memory"));
  }
  return SharedMemory(fd, static_cast<std::uint8_t*>(data), size);
}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SharedMemory::~SharedMemory() {
  reset();
}

void SharedMemory::reset() noexcept {
  if (data_ != nullptr) ::munmap(data_, size_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  data_ = nullptr;
  size_ = 0;
}

void SharedMemory::free_pages() {
  free_pages(0, size_);
}

void SharedMemory::free_pages(std::size_t offset, std::size_t bytes) {
  if (fd_ < 0 || offset >= size_) return;
  bytes = std::min(bytes, size_ - offset);
#ifdef __linux__
  if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(bytes)) == 0)
    return;
#endif
  // Without hole punching, this process at least stops holding them.
  forget_pages(offset, bytes);
}

void SharedMemory::forget_pages(std::size_t offset, std::size_t bytes) {
  if (data_ == nullptr || offset >= size_) return;
  const std::size_t page = page_size();
  const std::size_t first = offset / page * page;
  const std::size_t end =
      std::min(size_, (offset + std::min(bytes, size_ - offset) + page - 1) / page * page);
  if (end > first) ::madvise(data_ + first, end - first, MADV_DONTNEED);
}

}  // namespace sorvik
