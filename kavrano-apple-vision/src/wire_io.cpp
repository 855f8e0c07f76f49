/*
 * Moves bytes between file descriptors and the daemons' frames. FdSource and FdSink hide
 * interrupted calls, short writes and descriptors that are not ready; the exact and to-the-end
 * reads build on read_some, and the frame readers on the exact read. answer_frames then alternates
 * strictly between reading one frame and writing one reply line, until a reader returns a
 * DaemonEnd or a write fails. The two encode functions produce the same layouts that the readers
 * take apart.
 */
#include "wire_io.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kavrano_vision/pixel_slot.hpp"

namespace kavrano_vision {

// Since 0 means end of input, callers must not pass an empty buffer: read would return 0 for it
// with data still to come.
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
    // A write may take only part of the bytes: if 4 of 10 go out, the loop goes on with the other
    // 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The whole buffer is allocated before anything arrives, so a count taken from the wire has to be
// checked against a limit first, as read_frame does.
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
    // Grows once less than 64 KiB is free: with 200,000 of the first 262,144 bytes filled, the
    // buffer becomes 462,144, or room if that is smaller.
    if (bytes.size() - have < 64 * 1024) bytes.resize(std::min(have + 256 * 1024, room));
    // True only when have has reached room. With a limit of 10, ten bytes and then the end are
    // accepted, while an eleventh byte fills the buffer and gives nothing.
    if (have == bytes.size()) return std::nullopt;
    std::size_t n = source.read_some(std::span(bytes).subspan(have));
    if (n == 0) break;
    have += n;
  }
  bytes.resize(have);
  return bytes;
}

namespace {

std::optional<std::uint32_t> read_big_endian_u32(ByteSource& input) {
  auto bytes = read_exact_bytes(input, 4);
  if (!bytes) return std::nullopt;
  // Each byte is widened before its shift; the bytes 0, 0, 1, 2 give 258.
  return (std::uint32_t{(*bytes)[0]} << 24) | (std::uint32_t{(*bytes)[1]} << 16) |
         (std::uint32_t{(*bytes)[2]} << 8) | std::uint32_t{(*bytes)[3]};
}

void append_big_endian_u32(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>((value >> 24) & 0xff));
  out.push_back(static_cast<char>((value >> 16) & 0xff));
  out.push_back(static_cast<char>((value >> 8) & 0xff));
  out.push_back(static_cast<char>(value & 0xff));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, DaemonEnd> read_frame(ByteSource& input) {
  auto length = read_big_endian_u32(input);
  if (!length) return std::unexpected(DaemonEnd::end_of_input);
  if (*length == 0) return std::unexpected(DaemonEnd::zero_length);
  // Tested before the image is read, so a huge length never leads to an allocation.
  if (*length > kMaxFrameBytes) return std::unexpected(DaemonEnd::oversized_length);
  auto image = read_exact_bytes(input, *length);
  if (!image) return std::unexpected(DaemonEnd::end_of_input);
  return std::move(*image);
}

std::expected<StreamFrame, DaemonEnd> read_stream_frame(ByteSource& input) {
  auto stream = read_big_endian_u32(input);
  if (!stream) return std::unexpected(DaemonEnd::end_of_input);
  std::optional<SlotPixels> pixels;
  if ((*stream & kPixelsInSlotFlag) != 0) {
    auto offset = read_big_endian_u32(input);
    // Each field is read only if the one before it arrived, so the single test of height covers
    // all three.
    auto width = offset ? read_big_endian_u32(input) : std::nullopt;
    auto height = width ? read_big_endian_u32(input) : std::nullopt;
    if (!height) return std::unexpected(DaemonEnd::end_of_input);
    pixels = SlotPixels{.offset = *offset, .width = *width, .height = *height};
  }
  auto image = read_frame(input);
  if (!image) return std::unexpected(image.error());
  return StreamFrame{
      .stream = *stream & ~kPixelsInSlotFlag, .image = std::move(*image), .pixels = pixels};
}

namespace {

// The newline joins the reply before the write, so both go out in one write_all call.
template <typename Read, typename Answer>
DaemonEnd answer_frames(ByteSink& output, const Read& read, const Answer& answer) {
  for (;;) {
    auto frame = read();
    if (!frame) return frame.error();
    std::string reply = answer(*frame);
    reply += '\n';
    if (!output.write_all(reply)) return DaemonEnd::reply_failed;
  }
}

}  // namespace

DaemonEnd run_frame_loop(ByteSource& input, ByteSink& output,
                         const std::function<std::string(std::span<const std::uint8_t>)>& handler) {
  return answer_frames(
      output, [&] { return read_frame(input); },
      [&](const std::vector<std::uint8_t>& image) { return handler(image); });
}

DaemonEnd run_stream_frame_loop(ByteSource& input, ByteSink& output,
                                const std::function<std::string(const StreamFrame&)>& handler) {
  return answer_frames(
      output, [&] { return read_stream_frame(input); }, handler);
}

std::string encode_frame(std::span<const std::uint8_t> image) {
  std::string out;
  out.reserve(4 + image.size());
  append_big_endian_u32(out, static_cast<std::uint32_t>(image.size()));
  out.append(reinterpret_cast<const char*>(image.data()), image.size());
  return out;
}

std::string encode_stream_frame(std::uint32_t stream, std::span<const std::uint8_t> image,
                                std::optional<SlotPixels> pixels) {
  std::string out;
  // The exact size with pixels: 4 bytes of stream number, 12 of slot fields and 4 of length.
  // Without pixels 8 would do.
  out.reserve(20 + image.size());
  append_big_endian_u32(out, pixels ? stream | kPixelsInSlotFlag : stream);
  if (pixels) {
    append_big_endian_u32(out, pixels->offset);
    append_big_endian_u32(out, pixels->width);
    append_big_endian_u32(out, pixels->height);
  }
  out += encode_frame(image);
  return out;
}

}  // namespace kavrano_vision
