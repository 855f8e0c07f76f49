// The native helper's input: length-prefixed daemon frames, the one-shot
// read to the end, and the image-size reading with its pixel cap.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "sorvik_image/image_codec.hpp"
#include "wire_io.hpp"

namespace {

using kavrano_vision::ByteSink;
using kavrano_vision::ByteSource;

void require(bool condition) {
  if (!condition) std::abort();
}

// Hands out the bytes in short reads whose lengths come from the bytes
// themselves, as a pipe may.
class ChoppySource final : public ByteSource {
 public:
  explicit ChoppySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t read_some(std::span<std::uint8_t> buffer) override {
    if (pos_ == bytes_.size() || buffer.empty()) return 0;
    std::size_t step = 1 + bytes_[pos_] % 7;
    std::size_t n = std::min({buffer.size(), bytes_.size() - pos_, step});
    std::copy_n(bytes_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

class CountingSink final : public ByteSink {
 public:
  bool write_all(std::string_view bytes) override {
    ++writes;
    return !bytes.empty() && bytes.back() == '\n';
  }
  std::size_t writes = 0;
};

void check_image_size(std::span<const std::uint8_t> bytes) {
  using namespace sorvik_image;
  auto size = read_image_size(bytes);
  require(size.width >= 0 && size.height >= 0);
  require((size.width == 0) == (size.height == 0));
  const std::int64_t pixels = size.width * size.height;
  // A header past the cap is refused before any pixel is decoded; small
  // pictures are decoded to exactly the size that their header gave.
  if (pixels > kMaxDecodedPixels) {
    require(!decode_gray(bytes).has_value());
  } else if (pixels > 0 && pixels <= 512 * 512) {
    if (auto gray = decode_gray(bytes)) {
      require(gray->width == size.width && gray->height == size.height);
      require(gray->pixels.size() == static_cast<std::size_t>(pixels));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);

  ChoppySource frames(bytes);
  CountingSink replies;
  std::size_t handled = 0, consumed = 0;
  auto end =
      kavrano_vision::run_frame_loop(frames, replies, [&](std::span<const std::uint8_t> image) {
        require(!image.empty() && image.size() <= kavrano_vision::kMaxFrameBytes);
        ++handled;
        consumed += 4 + image.size();
        check_image_size(image);
        return std::to_string(image.size());
      });
  require(handled == replies.writes);
  require(consumed <= frames.consumed());
  require(end != kavrano_vision::DaemonEnd::reply_failed);

  // The one-shot read keeps everything up to its limit and never reads past it.
  const std::size_t limit = size == 0 ? 0 : data[0];
  ChoppySource whole(bytes);
  auto all = kavrano_vision::read_to_end(whole, limit);
  if (size <= limit) {
    require(all && all->size() == size && std::equal(all->begin(), all->end(), data));
  } else {
    require(!all && whole.consumed() == limit + 1);
  }

  check_image_size(bytes);
  return 0;
}
