#pragma once
// The helper's streams: exact-length reads, the daemons' length-prefixed
// frames and one-line replies.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavrano_vision/frame_limit.hpp"
#include "kavrano_vision/pixel_slot.hpp"

namespace kavrano_vision {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to buffer.size() bytes; 0 means end of input.
  virtual std::size_t read_some(std::span<std::uint8_t> buffer) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of the bytes; false when the reader has gone.
  virtual bool write_all(std::string_view bytes) = 0;
};

// Reads a file descriptor; a read error counts as end of input.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  std::size_t read_some(std::span<std::uint8_t> buffer) override;

 private:
  int fd_;
};

// Unbuffered writes to a file descriptor, so each reply reaches the reader at once.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  bool write_all(std::string_view bytes) override;

 private:
  int fd_;
};

// Exactly `count` bytes, or nothing when the input ends first (what had
// arrived is dropped).
std::optional<std::vector<std::uint8_t>> read_exact_bytes(ByteSource& source, std::size_t count);

// Everything up to the end of input, or nothing as soon as more than
// `max_bytes` have arrived (the rest is left unread).
std::optional<std::vector<std::uint8_t>> read_to_end(ByteSource& source, std::size_t max_bytes);

enum class DaemonEnd {
  end_of_input,  // input ended between frames, in a header or inside an image
  zero_length,
  oversized_length,  // more than kMaxFrameBytes; the image is not read
  reply_failed,      // the reader of the replies has gone
};

// One frame's image, or why the daemon ends.
std::expected<std::vector<std::uint8_t>, DaemonEnd> read_frame(ByteSource& input);

// The multiplexed wire: a 4-byte big-endian stream number before each frame.
// Stream 0 is a still; any other number names one stream and its track.
struct StreamFrame {
  std::uint32_t stream = 0;  // without kPixelsInSlotFlag
  std::vector<std::uint8_t> image;
  std::optional<SlotPixels> pixels;
};
std::expected<StreamFrame, DaemonEnd> read_stream_frame(ByteSource& input);

// Answers each frame with handler(image) + "\n" in one write until the input
// ends or a header is refused. The handler gives the reply without its newline.
DaemonEnd run_frame_loop(ByteSource& input, ByteSink& output,
                         const std::function<std::string(std::span<const std::uint8_t>)>& handler);
// The same over the multiplexed wire: handler(frame).
DaemonEnd run_stream_frame_loop(ByteSource& input, ByteSink& output,
                                const std::function<std::string(const StreamFrame&)>& handler);

// Big-endian 4-byte length prefix followed by the bytes (the engine's side of a
// frame, used by the tests and the benchmark).
std::string encode_frame(std::span<const std::uint8_t> image);
// The stream number, then the frame; with `pixels`, the flag and where they are between.
std::string encode_stream_frame(std::uint32_t stream, std::span<const std::uint8_t> image,
                                std::optional<SlotPixels> pixels = std::nullopt);

}  // namespace kavrano_vision
