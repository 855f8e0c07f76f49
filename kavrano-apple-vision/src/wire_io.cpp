#include "wire_io.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kavrano_vision {

std::size_t FdSource::read_some(std::span<std::uint8_t> buffer) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking descriptor has no data yet: that is not end of input.
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (errno != EINTR) return 0;
  }
}

bool FdSink::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> read_exact_bytes(ByteSource& source, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::size_t have = 0;
  while (have < count) {
    std::size_t n = source.read_some(std::span(bytes).subspan(have));
    if (n == 0) return std::nullopt;
    have += n;
  }
  return bytes;
}

std::optional<std::vector<std::uint8_t>> read_to_end(ByteSource& source, std::size_t max_bytes) {
  std::vector<std::uint8_t> bytes;
  std::size_t have = 0;
  // Room for one byte past the limit, so that reading never goes further.
  const std::size_t room = max_bytes + 1;
  for (;;) {
    if (bytes.size() - have < 64 * 1024) bytes.resize(std::min(have + 256 * 1024, room));
    if (have == bytes.size()) return std::nullopt;
    std::size_t n = source.read_some(std::span(bytes).subspan(have));
    if (n == 0) break;
    have += n;
  }
  bytes.resize(have);
  return bytes;
}

DaemonEnd run_frame_loop(ByteSource& input, ByteSink& output,
                         const std::function<std::string(std::span<const std::uint8_t>)>& handler) {
  for (;;) {
    auto header = read_exact_bytes(input, 4);
    if (!header) return DaemonEnd::end_of_input;
    std::uint32_t length = (std::uint32_t{(*header)[0]} << 24) |
                           (std::uint32_t{(*header)[1]} << 16) |
                           (std::uint32_t{(*header)[2]} << 8) | std::uint32_t{(*header)[3]};
    if (length == 0) return DaemonEnd::zero_length;
    if (length > kMaxFrameBytes) return DaemonEnd::oversized_length;
    auto image = read_exact_bytes(input, length);
    if (!image) return DaemonEnd::end_of_input;
    std::string reply = handler(*image);
    reply += '\n';
    if (!output.write_all(reply)) return DaemonEnd::reply_failed;
  }
}

std::string encode_frame(std::span<const std::uint8_t> image) {
  auto length = static_cast<std::uint32_t>(image.size());
  std::string out;
  out.reserve(4 + image.size());
  out.push_back(static_cast<char>((length >> 24) & 0xff));
  out.push_back(static_cast<char>((length >> 16) & 0xff));
  out.push_back(static_cast<char>((length >> 8) & 0xff));
  out.push_back(static_cast<char>(length & 0xff));
  out.append(reinterpret_cast<const char*>(image.data()), image.size());
  return out;
}

}  // namespace kavrano_vision
