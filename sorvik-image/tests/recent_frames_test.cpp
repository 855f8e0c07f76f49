// One decode for both pixel forms of a JPEG frame, the bounded set of recent
// frames the routes share it through, and the budget their decodes share.

#include "sorvik_image/recent_frames.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

// jpeglib.h leaves FILE to its includer.
#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sorvik_common/large_blocks.hpp"
#include "sorvik_common/threads.hpp"
#include "sorvik_image/decode_budget.hpp"
#include "sorvik_image/image_codec.hpp"
#include "sorvik_image_test_support/held_decode_budget.hpp"
#include "sorvik_test_support/eventually.hpp"

namespace sorvik_image {
namespace {

// A deadline no test reaches unless something waits for ever.
sorvik::Deadline later() {
  return sorvik::deadline_in(std::chrono::minutes(5));
}

std::vector<std::uint8_t> fixture(const std::string& name) {
  std::ifstream in(std::string(SORVIK_IMAGE_FIXTURE_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Saturated colour blocks under noise: clipped colour and sharp chroma edges,
// where a grey taken from the colour would differ from the decoder's luma.
std::vector<std::uint8_t> busy_rgba(int width, int height, std::uint32_t seed) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      const int block = (x / 7 + y / 5) % 6;
      const std::uint8_t noise = static_cast<std::uint8_t>(seed >> 27);
      p[0] = static_cast<std::uint8_t>((block & 1 ? 250 : 5) + (block & 1 ? -noise : noise));
      p[1] = static_cast<std::uint8_t>((block & 2 ? 240 : 10) + (seed >> 29));
      p[2] = static_cast<std::uint8_t>(block & 4 ? 255 : (seed >> 24));
      p[3] = 255;
    }
  return px;
}

// A JPEG of `busy_rgba` with the given chroma subsampling, as TurboJPEG writes it.
std::vector<std::uint8_t> jpeg(int width, int height, int subsamp, int flags = 0,
                               int quality = 85) {
  const std::vector<std::uint8_t> px = busy_rgba(width, height, static_cast<std::uint32_t>(width));
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::vector<std::uint8_t> bytes;
  if (tjCompress2(tj, px.data(), width, 0, height, TJPF_RGBA, &out, &size, subsamp, quality,
                  flags) == 0)
    bytes.assign(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

// A JPEG of `busy_rgba` in sampling factors TurboJPEG's encoder has no name for.
std::vector<std::uint8_t> jpeg_sampled(int width, int height,
                                       const std::array<std::array<int, 2>, 3>& factors) {
  std::vector<std::uint8_t> px = busy_rgba(width, height, 7);
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);  // a failure here ends the test run
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&cinfo);
  for (int c = 0; c < 3; ++c) {
    cinfo.comp_info[c].h_samp_factor = factors[static_cast<std::size_t>(c)][0];
    cinfo.comp_info[c].v_samp_factor = factors[static_cast<std::size_t>(c)][1];
  }
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row =
        px.data() + std::size_t{cinfo.next_scanline} * static_cast<std::size_t>(width) * 4;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<std::uint8_t> bytes(out, out + size);
  std::free(out);
  return bytes;
}

// `bytes` with a copy of its SOS segment (header and entropy-coded data) put
// again before its EOI.
std::vector<std::uint8_t> with_second_sos(std::vector<std::uint8_t> bytes) {
  const std::uint8_t sos[] = {0xFF, 0xDA};
  const auto at = std::search(bytes.begin(), bytes.end(), std::begin(sos), std::end(sos));
  if (at == bytes.end() || bytes.size() < 2) return {};
  const std::vector<std::uint8_t> segment(at, bytes.end() - 2);
  bytes.insert(bytes.end() - 2, segment.begin(), segment.end());
  return bytes;
}

std::vector<std::uint8_t> bytes_of(const PixelBytes& p) {
  return {p.begin(), p.end()};
}

// The result matches the other one byte for byte, or fails with the same error.
template <typename Image>
void expect_same(const sorvik::Result<std::shared_ptr<const Image>>& got,
                 const sorvik::Result<Image>& expected) {
  ASSERT_EQ(bool(got), bool(expected));
  if (!expected) {
    EXPECT_EQ(got.error().chain(), expected.error().chain());
    return;
  }
  EXPECT_EQ((*got)->width, expected->width);
  EXPECT_EQ((*got)->height, expected->height);
  EXPECT_TRUE(bytes_of((*got)->pixels) == bytes_of(expected->pixels));
}

TEST(GrayAndRgba, OneDecodeGivesBothDecodersPixelsByteForByte) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"4:2:0 camera size", jpeg(1280, 720, TJSAMP_420)},
      {"4:2:0 odd sides", jpeg(1001, 667, TJSAMP_420, 0, 60)},
      {"4:2:2", jpeg(333, 211, TJSAMP_422)},
      {"4:4:0", jpeg(95, 203, TJSAMP_440)},
      {"4:4:4", jpeg(130, 70, TJSAMP_444, 0, 98)},
      {"4:1:1", jpeg(257, 33, TJSAMP_411)},
      {"one pixel", jpeg(1, 1, TJSAMP_420)},
      {"the codec's own encoder",
       encode_jpeg(busy_rgba(641, 359, 3), 641, 359, PixelLayout::rgba, 90)
           .value_or(std::vector<std::uint8_t>{})},
      {"photo", fixture("board.jpg")},
      {"hand photo", fixture("handSrc.jpg")},
      {"astronaut", fixture("astronaut_640x480.jpg")},
      {"astronaut face", fixture("astronaut_face.jpg")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    auto both = decode_jpeg_gray_and_rgba(c.bytes);
    ASSERT_TRUE(both) << both.error().chain();
    auto gray = decode_gray(c.bytes);
    auto rgba = decode_rgba(c.bytes);
    ASSERT_TRUE(gray && rgba);
    EXPECT_EQ(both->gray.width, gray->width);
    EXPECT_EQ(both->gray.height, gray->height);
    EXPECT_EQ(both->rgba.width, rgba->width);
    EXPECT_EQ(both->rgba.height, rgba->height);
    EXPECT_TRUE(bytes_of(both->gray.pixels) == bytes_of(gray->pixels));
    EXPECT_TRUE(bytes_of(both->rgba.pixels) == bytes_of(rgba->pixels));
  }
}

TEST(GrayAndRgba, WhatOneDecodeCannotGiveExactlyIsLeftToTheTwoDecoders) {
  std::vector<std::uint8_t> cut = jpeg(320, 240, TJSAMP_420);
  cut.resize(cut.size() / 2);
  std::vector<std::uint8_t> grey_pixels(64 * 48, 128);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"progressive", jpeg(320, 240, TJSAMP_420, TJFLAG_PROGRESSIVE)},
      {"grey", encode_jpeg(grey_pixels, 64, 48, PixelLayout::gray, 90)
                   .value_or(std::vector<std::uint8_t>{})},
      {"cut short", cut},
      // Sampling TurboJPEG cannot classify, and a scan where EOI belongs: libjpeg
      // reads the pixels of both, the two decoders refuse them.
      {"4:1:0", jpeg_sampled(96, 64, {{{4, 2}, {1, 1}, {1, 1}}})},
      {"a second scan", with_second_sos(jpeg(96, 64, TJSAMP_420))},
      {"PNG", fixture("printed_text.png")},
      {"junk", {'n', 'o', 'p', 'e'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    EXPECT_FALSE(decode_jpeg_gray_and_rgba(c.bytes));
    for (bool colour_expected : {false, true})
      for (bool colour_first : {false, true}) {
        RecentFrames frames(2, 64u << 20);
        if (colour_expected) frames.expect_colour(c.bytes);
        if (colour_first) expect_same(frames.rgba(c.bytes, later()), decode_rgba(c.bytes));
        expect_same(frames.gray(c.bytes, later()), decode_gray(c.bytes));
        expect_same(frames.rgba(c.bytes, later()), decode_rgba(c.bytes));
      }
  }
}

TEST(RecentFrames, GreyReadFirstIsDecodedGreyUnlessColourIsExpected) {
  RecentFrames frames(4, 64u << 20);
  const auto side = jpeg(640, 480, TJSAMP_420), overhead = jpeg(320, 240, TJSAMP_420);
  expect_same(frames.gray(side, later()), decode_gray(side));
  EXPECT_EQ(frames.held_bytes(), side.size() + 640u * 480);  // grey alone
  expect_same(frames.rgba(side, later()), decode_rgba(side));
  const std::size_t side_bytes = side.size() + 640u * 480 * 5;
  EXPECT_EQ(frames.held_bytes(), side_bytes);

  frames.expect_colour(overhead);
  expect_same(frames.gray(overhead, later()), decode_gray(overhead));
  EXPECT_EQ(frames.held_bytes(), side_bytes + overhead.size() + 320u * 240 * 5);
  expect_same(frames.rgba(overhead, later()), decode_rgba(overhead));
  EXPECT_EQ(frames.held_bytes(), side_bytes + overhead.size() + 320u * 240 * 5);
  EXPECT_EQ(frames.held_frames(), 2u);
}

TEST(RecentFrames, ColourIsExpectedOnlyOfFramesTheSetKeepsAndReadsInFull) {
  // A grey read reserves a byte a pixel alone, five with the colour beside it.
  const auto small = jpeg(320, 240, TJSAMP_420), big = jpeg(1280, 960, TJSAMP_420);
  const std::size_t small_both = 320u * 240 * 5, big_px = 1280u * 960;
  struct Case {
    const char* name;
    const std::vector<std::uint8_t>& bytes;
    std::size_t cap;
    int min_width, min_height;
    std::size_t reserved;
  };
  const Case cases[] = {
      {"kept, read in full", small, 64u << 20, 0, 0, small_both},
      {"over the byte cap", small, small.size() + small_both - 1, 0, 0, 320u * 240},
      {"colour read scaled", big, 64u << 20, 640, 480, big_px},
      {"colour read in full", big, 64u << 20, 641, 480, big_px * 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeBudget budget(64u << 20);
    RecentFrames frames(4, c.cap, budget);
    frames.expect_colour(c.bytes, c.min_width, c.min_height);
    expect_same(frames.gray(c.bytes, later()), decode_gray(c.bytes));
    EXPECT_EQ(budget.high_water(), c.reserved);
  }
}

DecodeBudget::Hold must(sorvik::Result<DecodeBudget::Hold> reserved) {
  EXPECT_TRUE(reserved);
  return reserved ? std::move(*reserved) : DecodeBudget::Hold{};
}

bool is_busy(const sorvik::Result<DecodeBudget::Hold>& reserved,
             std::string_view message = kDecodeBusyMessage) {
  return !reserved && reserved.error().busy() && reserved.error().root_message() == message;
}

// A deadline a healthy run never reaches: on a fault, the wait ends and the
// test fails instead of hanging.
sorvik::Deadline bounded() {
  return sorvik::deadline_in(sorvik::test_support::kPatience);
}

TEST(RecentFrames, WithNoRoomForBothFormsTheFormAskedForIsDecodedAlone) {
  // Another reader holds enough that both forms (five bytes a pixel) do not
  // fit, while the form asked for does: the joint decode is not waited for.
  const auto a = jpeg(320, 240, TJSAMP_420);
  const std::size_t px = 320u * 240;
  for (bool colour_first : {false, true}) {
    SCOPED_TRACE(colour_first ? "colour first" : "grey, colour expected");
    DecodeBudget budget(px * 9 / 2);
    DecodeBudget::Hold other;
    std::jthread([&] { other = must(budget.reserve(px / 2, later())); }).join();
    RecentFrames frames(4, 64u << 20, budget);
    frames.expect_colour(a);
    if (colour_first)
      expect_same(frames.rgba(a, bounded()), decode_rgba(a));
    else
      expect_same(frames.gray(a, bounded()), decode_gray(a));
    EXPECT_EQ(budget.high_water(), px / 2 + (colour_first ? px * 4 : px));
    // The other form is then decoded on its own.
    if (colour_first)
      expect_same(frames.gray(a, bounded()), decode_gray(a));
    else
      expect_same(frames.rgba(a, bounded()), decode_rgba(a));
  }
}

TEST(RecentFrames, AFormTheSetKeepsOutlivesTheOtherFormsReads) {
  // Colour kept first from a picture that cannot give both at once; its grey
  // read with colour expected must not drop it.
  const auto progressive = jpeg(320, 240, TJSAMP_420, TJFLAG_PROGRESSIVE);
  {
    RecentFrames frames(4, 64u << 20);
    auto colour = frames.rgba(progressive, later());
    ASSERT_TRUE(colour);
    frames.expect_colour(progressive);
    expect_same(frames.gray(progressive, later()), decode_gray(progressive));
    auto again = frames.rgba(progressive, later());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), colour->get()) << "the kept colour was decoded again";
    EXPECT_EQ(frames.held_bytes(), progressive.size() + 320u * 240 * 5);
  }
  // Grey kept; a colour read that finds no room leaves it kept.
  const auto a = jpeg(320, 240, TJSAMP_420);
  DecodeBudget budget(64u << 20);
  RecentFrames frames(4, 64u << 20, budget);
  auto decoding = frames.gray(a, later());
  // The set's copy holds no budget, as the decoding reader's does.
  auto grey = frames.gray(a, later());
  ASSERT_TRUE(decoding && grey);
  decoding = sorvik::fail("let go");
  {
    sorvik::test_support::HeldDecodeBudget full(budget);
    ASSERT_TRUE(full.holds_all());
    auto colour = frames.rgba(a, later());
    ASSERT_FALSE(colour);
    EXPECT_TRUE(colour.error().busy());
  }
  auto again = frames.gray(a, later());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), grey->get()) << "a busy colour read dropped the kept grey";
  EXPECT_EQ(frames.held_frames(), 1u);
}

// A reader told busy, or a note of colour to come, must not push out the
// frame the set keeps for its next reader.
TEST(RecentFrames, AReaderToldBusyPushesNoKeptFrameOut) {
  DecodeBudget budget(64u << 20);
  RecentFrames frames(1, 64u << 20, budget);
  const auto kept = jpeg(320, 240, TJSAMP_420), other = jpeg(160, 120, TJSAMP_420);
  auto decoding = frames.gray(kept, later());
  // The set's copy, which holds no budget, as the decoding reader's does.
  auto grey = frames.gray(kept, later());
  ASSERT_TRUE(decoding && grey);
  decoding = sorvik::fail("let go");
  {
    sorvik::test_support::HeldDecodeBudget full(budget);
    ASSERT_TRUE(full.holds_all());
    frames.expect_colour(other);
    auto grey_refused = frames.gray(other, later());
    auto colour_refused = frames.rgba(other, later());
    EXPECT_TRUE(!grey_refused && grey_refused.error().busy());
    EXPECT_TRUE(!colour_refused && colour_refused.error().busy());
  }
  auto again = frames.gray(kept, later());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), grey->get()) << "the kept frame was pushed out and decoded again";
  EXPECT_EQ(frames.held_frames(), 1u);
  // The note still holds once the frame is read: both forms from one decode.
  grey = sorvik::fail("let go");
  budget.reset_high_water_for_test();
  expect_same(frames.gray(other, later()), decode_gray(other));
  EXPECT_EQ(budget.high_water(), 160u * 120 * 5);
}

// Room taken ahead for a grey read serves it however full the budget is by then.
TEST(RecentFrames, AGreyReadWithinItsRoomIsNeverBusy) {
  const auto a = jpeg(320, 240, TJSAMP_420);
  DecodeBudget budget(1u << 20);
  RecentFrames frames(4, 64u << 20, budget);
  auto room = frames.reserve_gray(a, later());
  ASSERT_TRUE(room);
  EXPECT_EQ(room->bytes(), 320u * 240);
  // Another thread takes all the rest.
  DecodeBudget::Hold rest;
  std::jthread([&] {
    rest = must(budget.reserve(budget.capacity() - room->bytes(), later()));
  }).join();
  ASSERT_TRUE(is_busy(budget.reserve(1, sorvik::Deadline{})));
  expect_same(frames.gray(a, std::move(*room)), decode_gray(a));
  EXPECT_EQ(budget.held(), budget.capacity() - 320u * 240) << "the room went with its pixels";
  // A frame its decoder refuses needs no room.
  const std::vector<std::uint8_t> junk = {'n', 'o', 'p', 'e'};
  auto none = frames.reserve_gray(junk, sorvik::Deadline{});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->bytes(), 0u);
  expect_same(frames.gray(junk, std::move(*none)), decode_gray(junk));
}

// Two frames' grey rooms from one reservation, each given back on its own.
TEST(RecentFrames, TwoGreyRoomsAreTakenAtOnceAndGoBackApart) {
  const auto a = jpeg(320, 240, TJSAMP_420);
  const auto b = jpeg(160, 120, TJSAMP_420);
  DecodeBudget budget(1u << 20);
  RecentFrames frames(4, 64u << 20, budget);
  auto reserved = frames.reserve_gray(a, b, later());
  ASSERT_TRUE(reserved);
  auto& rooms = *reserved;
  EXPECT_EQ(rooms.first.bytes(), 320u * 240);
  EXPECT_EQ(rooms.second.bytes(), 160u * 120);
  EXPECT_EQ(budget.held(), 320u * 240 + 160u * 120);
  expect_same(frames.gray(a, std::move(rooms.first)), decode_gray(a));
  EXPECT_EQ(budget.held(), 160u * 120);
  EXPECT_TRUE(budget.held_by_this_thread()) << "the second room still counts as this thread's";
  expect_same(frames.gray(b, std::move(rooms.second)), decode_gray(b));
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_FALSE(budget.held_by_this_thread());
  // A frame its decoder refuses needs no room, in either place.
  const std::vector<std::uint8_t> junk = {'n', 'o', 'p', 'e'};
  auto none = frames.reserve_gray(junk, a, later());
  ASSERT_TRUE(none);
  auto& refused = *none;
  EXPECT_EQ(refused.first.bytes(), 0u);
  EXPECT_EQ(refused.second.bytes(), 320u * 240);
  EXPECT_EQ(budget.held(), 320u * 240);
}

// A block source that gives no blocks but holds the thread asking for one
// until opened: a reader stopped inside its decode. Registered for the
// process's life, so it is never destroyed.
class HeldDecode final : public sorvik::BlockSource {
 public:
  void* take(std::size_t) noexcept override {
    inside_.set_value();
    open_.wait_for(sorvik::test_support::kPatience);
    return nullptr;
  }
  bool give_back(void*) noexcept override { return false; }
  bool reached() {
    return inside_future_.wait_for(sorvik::test_support::kPatience) == std::future_status::ready;
  }
  void open() { opened_.set_value(); }

 private:
  std::promise<void> inside_;
  std::future<void> inside_future_ = inside_.get_future();
  std::promise<void> opened_;
  std::shared_future<void> open_ = opened_.get_future().share();
};

TEST(RecentFrames, AGreyReadWithinItsRoomDoesNotJoinADecodeBegunMeanwhile) {
  // Colour expected, so the read takes room for both forms itself; another
  // reader begins the frame between its first look and its place in the set.
  const auto a = jpeg(320, 240, TJSAMP_420);
  DecodeBudget budget(64u << 20);
  RecentFrames frames(4, 64u << 20, budget);
  frames.expect_colour(a);
  auto room = frames.reserve_gray(a, later());
  ASSERT_TRUE(room);
  static HeldDecode* const held = new HeldDecode;
  std::atomic<bool> hooked{false};
  std::optional<sorvik::Result<std::shared_ptr<const RgbaImage>>> colour;
  std::jthread other;
  frames.set_before_entry_hook_for_test([&] {
    if (hooked.exchange(true)) return;
    other = std::jthread([&] {
      sorvik::ScopedBlockSource stopped(*held, 320u * 240 * 4);
      colour = frames.rgba(a, later());
    });
    EXPECT_TRUE(held->reached());
  });
  expect_same(frames.gray(a, std::move(*room)), decode_gray(a));
  held->open();
  other.join();
  ASSERT_TRUE(hooked && colour);
  expect_same(*colour, decode_rgba(a));
}

// A frame not wanted (no pool chunk for its pixels) leaves the set as it was.
TEST(RecentFrames, AFrameNotWantedLeavesTheSetAsItWas) {
  const auto a = jpeg(320, 240, TJSAMP_420), kept = jpeg(160, 120, TJSAMP_420);
  const auto not_wanted = [](std::span<const std::uint8_t* const>) { return false; };
  {
    // The colour note stays: the next grey read decodes both forms at once.
    DecodeBudget budget(64u << 20);
    RecentFrames frames(4, 64u << 20, budget);
    frames.expect_colour(a);
    auto none = frames.rgba_if(a, sorvik::Deadline{}, not_wanted);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, nullptr);
    EXPECT_EQ(frames.held_frames(), 0u);
    budget.reset_high_water_for_test();
    expect_same(frames.gray(a, later()), decode_gray(a));
    EXPECT_EQ(budget.high_water(), 320u * 240 * 5);
    expect_same(frames.rgba(a, later()), decode_rgba(a));
    EXPECT_EQ(budget.high_water(), 320u * 240 * 5) << "the colour was decoded again";
  }
  // A full set pushes out nothing for it, and is told what it would let go.
  DecodeBudget budget(64u << 20);
  RecentFrames frames(1, 64u << 20, budget);
  auto decoding = frames.rgba(kept, later());
  auto grey = frames.gray(kept, later());  // the set's copy
  auto colour = frames.rgba(kept, later());
  ASSERT_TRUE(decoding && grey && colour);
  const GrayImage* const kept_grey = grey->get();
  const std::vector<const std::uint8_t*> kept_pixels = {(*grey)->pixels.data(),
                                                        (*colour)->pixels.data()};
  decoding = colour = sorvik::fail("let go");
  grey = sorvik::fail("let go");
  std::vector<const std::uint8_t*> let_go;
  auto none = frames.rgba_if(a, sorvik::Deadline{}, [&](std::span<const std::uint8_t* const> px) {
    let_go.assign(px.begin(), px.end());
    return false;
  });
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  EXPECT_TRUE(std::ranges::is_permutation(let_go, kept_pixels));
  auto again = frames.gray(kept, later());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), kept_grey) << "the kept frame was pushed out and decoded again";
  EXPECT_EQ(frames.held_frames(), 1u);
  // Wanted, it takes the kept frame's place.
  auto wanted = frames.rgba_if(a, sorvik::Deadline{}, [&](std::span<const std::uint8_t* const> px) {
    let_go.assign(px.begin(), px.end());
    return true;
  });
  ASSERT_TRUE(wanted && *wanted);
  expect_same(wanted, decode_rgba(a));
  EXPECT_EQ(frames.held_frames(), 1u);
}

// Pixels a reader still holds stay when their frame is pushed out, so they
// are not offered as let go: one decode of both forms shares one owner.
TEST(RecentFrames, PixelsAReaderHoldsAreNotLetGo) {
  const auto a = jpeg(320, 240, TJSAMP_420), kept = jpeg(160, 120, TJSAMP_420);
  struct Case {
    const char* name;
    bool colour_first;  // one decode of both forms, else two decodes
    bool hold_grey, hold_colour;
    bool grey_let_go, colour_let_go;
  };
  const Case cases[] = {
      {"both at once, colour held", true, false, true, false, false},
      {"both at once, grey held", true, true, false, false, false},
      {"both at once, none held", true, false, false, true, true},
      {"apart, grey held", false, true, false, false, true},
      {"apart, colour held", false, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeBudget budget(64u << 20);
    RecentFrames frames(1, 64u << 20, budget);
    std::optional<sorvik::Result<std::shared_ptr<const RgbaImage>>> colour;
    if (c.colour_first) colour = frames.rgba(kept, later());
    auto grey = frames.gray(kept, later());
    if (!c.colour_first) colour = frames.rgba(kept, later());
    ASSERT_TRUE(grey && *colour);
    const std::uint8_t* const grey_px = (*grey)->pixels.data();
    const std::uint8_t* const colour_px = (**colour)->pixels.data();
    if (!c.hold_grey) grey = sorvik::fail("let go");
    if (!c.hold_colour) colour.reset();
    std::vector<const std::uint8_t*> let_go;
    auto none = frames.rgba_if(a, sorvik::Deadline{}, [&](std::span<const std::uint8_t* const> px) {
      let_go.assign(px.begin(), px.end());
      return false;
    });
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, nullptr);
    EXPECT_EQ(std::ranges::find(let_go, grey_px) != let_go.end(), c.grey_let_go);
    EXPECT_EQ(std::ranges::find(let_go, colour_px) != let_go.end(), c.colour_let_go);
    EXPECT_EQ(frames.held_frames(), 1u);
  }
}

TEST(RecentFrames, AFrameNobodyAskedForWithinItsLifeIsDropped) {
  sorvik::Deadline now{};
  DecodeBudget budget(64u << 20);
  RecentFrames frames(4, 64u << 20, budget, [&now] { return now; });
  const auto a = jpeg(160, 120, TJSAMP_420), b = jpeg(96, 64, TJSAMP_420),
             c = jpeg(64, 48, TJSAMP_420);
  ASSERT_TRUE(frames.gray(a, later()));
  now += kKeptFrameLife / 2;
  ASSERT_TRUE(frames.gray(b, later()));
  now += kKeptFrameLife / 2;
  // `a` has gone a whole life unasked, `b` half of one: the sweep drops `a`.
  frames.drop_quiet();
  EXPECT_EQ(frames.held_frames(), 1u);
  EXPECT_EQ(frames.held_bytes(), b.size() + 96u * 64);
  // Reading it again renews a frame's life (noting its colour does not);
  // the next use drops the quiet ones.
  frames.expect_colour(b);
  ASSERT_TRUE(frames.gray(b, later()));
  now += kKeptFrameLife - std::chrono::milliseconds(1);
  ASSERT_TRUE(frames.gray(c, later()));
  EXPECT_EQ(frames.held_frames(), 2u);
  now += kKeptFrameLife;
  auto kept = frames.gray(c, later());  // itself renewed, while `b` goes
  ASSERT_TRUE(kept);
  EXPECT_EQ(frames.held_frames(), 1u);
  now += kKeptFrameLife;
  frames.drop_quiet();
  EXPECT_EQ(frames.held_frames(), 0u);
  EXPECT_EQ(frames.held_bytes(), 0u);
  // Pixels a reader still holds outlive the set's copy.
  expect_same<GrayImage>(kept, decode_gray(c));
}

// A reader whose request may still end busy is served by the kept forms, or
// decodes both forms at once outside the set, which stays as it was: nothing
// added, pushed out or renewed.
TEST(RecentFrames, AReaderLeavingTheSetChangesNothingInIt) {
  sorvik::Deadline now{};
  DecodeBudget budget(64u << 20);
  RecentFrames frames(1, 64u << 20, budget, [&now] { return now; });
  const auto kept = jpeg(160, 120, TJSAMP_420), other = jpeg(320, 240, TJSAMP_420);
  constexpr auto kLeave = RecentFrames::SetUse::leave;
  const RgbaImage* kept_colour = nullptr;
  const GrayImage* kept_grey = nullptr;
  {
    auto colour = frames.rgba(kept, later());
    auto grey = frames.gray(kept, later());
    ASSERT_TRUE(colour && grey);
    kept_colour = colour->get();
    kept_grey = grey->get();
  }
  now += kKeptFrameLife / 2;
  auto served = frames.rgba_and_gray_covering(kept, 0, 0, later());
  ASSERT_TRUE(served);
  EXPECT_EQ(served->rgba.get(), kept_colour);
  EXPECT_EQ(served->gray.get(), kept_grey);
  budget.reset_high_water_for_test();
  const std::uint64_t decodes = jpeg_decodes_for_test();
  auto fresh = frames.rgba_and_gray_covering(other, 0, 0, later());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(jpeg_decodes_for_test() - decodes, 1u);
  EXPECT_EQ(budget.high_water(), 320u * 240 * 5) << "not both forms from one decode";
  expect_same<RgbaImage>(fresh->rgba, decode_rgba(other));
  expect_same<GrayImage>(fresh->gray, decode_gray(other));
  expect_same(frames.gray(other, later(), kLeave), decode_gray(other));
  EXPECT_EQ(frames.held_frames(), 1u);
  auto again = frames.rgba_and_gray_covering(kept, 0, 0, later());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rgba.get(), kept_colour) << "the kept frame was pushed out and decoded again";
  EXPECT_EQ(frames.gray(kept, later(), kLeave)->get(), kept_grey);
  // Unrenewed, the kept frame goes a life after its last plain read.
  now += kKeptFrameLife / 2;
  frames.drop_quiet();
  EXPECT_EQ(frames.held_frames(), 0u);
}

TEST(DecodeBudget, AReaderHoldingSomeNeverWaitsBehindALargerWaiter) {
  // A route holds its frame and reserves again (hand scoring) while a
  // picture that does not fit waits between: strict arrival order made each
  // wait for the other for ever.
  using sorvik::test_support::eventually;
  DecodeBudget budget(200);  // more than 100 is a large picture
  DecodeBudget::Hold other = must(budget.reserve(10, later()));
  std::atomic<int> step{0};
  bool nested_fitted = false;
  sorvik::Result<DecodeBudget::Hold> nested_too_big = sorvik::fail("not run");
  std::optional<sorvik::Result<DecodeBudget::Hold>> picture;
  {
    std::jthread holder([&] {
      DecodeBudget::Hold frame = must(budget.reserve(100, bounded()));
      step = 1;
      if (!eventually([&] { return step.load() == 2; })) return;
      auto nested = budget.reserve(80, bounded());
      nested_fitted = bool(nested);
      // No room beside its own holds: refused at once, not waited for.
      nested_too_big = budget.reserve(20, bounded());
    });
    ASSERT_TRUE(eventually([&] { return step.load() == 1; }));
    std::jthread large([&] { picture = budget.reserve(150, bounded()); });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    step = 2;
  }
  EXPECT_TRUE(nested_fitted) << "the nested reservation waited behind the larger one";
  EXPECT_TRUE(is_busy(nested_too_big));
  ASSERT_TRUE(picture && *picture);
  EXPECT_EQ(budget.held(), 160u);
  EXPECT_EQ(budget.high_water(), 190u);
}

TEST(DecodeBudget, AReaderWaitingForRoomLendsItsCoreOutsideTheLock) {
  // A frame back from its daemon with room to give back may need the core
  // of the reader waiting for that room: the wait must lend it.
  DecodeBudget budget(200);  // more than 100 is a large picture
  const DecodeBudget::Hold kept = must(budget.reserve(100, later()));
  std::optional<DecodeBudget::Hold> held = must(budget.reserve(100, later()));
  struct GiveBackOnLend final : sorvik::WaitHooks {
    std::optional<DecodeBudget::Hold>* held = nullptr;
    std::vector<std::string> events;
    // Under the budget's lock this would never return.
    void wait_begins() override {
      events.emplace_back("lend");
      held->reset();
    }
    void wait_ends() override { events.emplace_back("back"); }
  } hooks;
  hooks.held = &held;
  sorvik::Result<DecodeBudget::Hold> got = sorvik::fail("not run");
  std::jthread([&] {
    sorvik::set_thread_wait_hooks(&hooks);
    got = budget.reserve(60, bounded());
    sorvik::set_thread_wait_hooks(nullptr);
  }).join();
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(hooks.events, (std::vector<std::string>{"lend", "back"}));
}

TEST(DecodeBudget, AReaderPastItsDeadlineIsBusyAtOnceWithoutLendingItsCore) {
  struct CountLends final : sorvik::WaitHooks {
    int begins = 0;
    int ends = 0;
    void wait_begins() override { ++begins; }
    void wait_ends() override { ++ends; }
  } hooks;
  DecodeBudget budget(200);  // more than 100 is a large picture
  const DecodeBudget::Hold kept = must(budget.reserve(90, later()));
  const DecodeBudget::Hold more = must(budget.reserve(90, later()));
  const sorvik::Deadline passed = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  for (const std::size_t bytes : {std::size_t{60}, std::size_t{150}}) {
    SCOPED_TRACE(bytes);
    sorvik::Result<DecodeBudget::Hold> got = sorvik::fail("not run");
    std::jthread([&] {
      sorvik::set_thread_wait_hooks(&hooks);
      got = budget.reserve(bytes, passed);
      sorvik::set_thread_wait_hooks(nullptr);
    }).join();
    EXPECT_TRUE(is_busy(got));
    EXPECT_EQ(hooks.begins, 0);
    EXPECT_EQ(hooks.ends, 0);
    EXPECT_EQ(budget.waiting(), 0u);
  }
  // The large picture refused left its lane free.
  EXPECT_TRUE(is_busy(budget.reserve(150, passed)));
  EXPECT_EQ(budget.held(), 180u);
}

TEST(DecodeBudget, NothingPassesTheCapacityButOnePictureLargerThanItAlone) {
  using sorvik::test_support::eventually;
  const auto soon = [] { return sorvik::deadline_in(std::chrono::milliseconds(20)); };
  DecodeBudget budget(200);
  DecodeBudget::Hold frames = must(budget.reserve(100, later()));
  DecodeBudget::Hold more = must(budget.reserve(20, later()));
  std::optional<sorvik::Result<DecodeBudget::Hold>> picture;
  std::jthread large([&] { picture = budget.reserve(500, bounded()); });
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
  // Another thread's frame fits beside the holds: it goes at once, past the
  // large picture waiting; a second large picture finds the lane taken.
  std::jthread([&] {
    DecodeBudget::Hold fits = must(budget.reserve(30, later()));
    EXPECT_TRUE(is_busy(budget.reserve(150, later()), kLargePictureBusyMessage));
  }).join();
  // More than the whole capacity goes once the frames hold nothing, and
  // leaves them no room: a frame is refused by its deadline.
  frames = {};
  EXPECT_EQ(budget.waiting(), 1u);
  more = {};
  large.join();
  ASSERT_TRUE(picture && *picture);
  EXPECT_EQ(budget.held(), 500u);
  std::jthread([&] { EXPECT_TRUE(is_busy(budget.reserve(1, soon()))); }).join();
  EXPECT_EQ(budget.held(), 500u);
  picture.reset();

  // Beside a large picture within the capacity, frames get what it leaves.
  budget.reset_high_water_for_test();
  frames = must(budget.reserve(40, later()));
  DecodeBudget::Hold within = must(budget.reserve(150, later()));
  std::jthread([&] {
    EXPECT_TRUE(is_busy(budget.reserve(20, soon())));
    EXPECT_EQ(must(budget.reserve(10, later())).bytes(), 10u);
  }).join();
  EXPECT_EQ(budget.high_water(), 200u);
  // A large picture that finds no room by its deadline frees the lane.
  within = {};
  more = must(budget.reserve(100, later()));
  std::jthread([&] { EXPECT_TRUE(is_busy(budget.reserve(150, soon()))); }).join();
  more = {};
  EXPECT_EQ(must(budget.reserve(150, later())).bytes(), 150u);
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_EQ(budget.high_water(), 200u);
}

TEST(DecodeBudget, AHoldShrinksToItsPixelsAndALargeOneFreesItsLane) {
  DecodeBudget budget(100);
  DecodeBudget::Hold frame = must(budget.reserve(40, later()));
  frame.shrink_to(10);
  frame.shrink_to(30);  // never grows
  EXPECT_EQ(frame.bytes(), 10u);
  EXPECT_EQ(budget.held(), 10u);
  DecodeBudget::Hold picture = must(budget.reserve(90, later()));
  EXPECT_TRUE(is_busy(budget.reserve(60, later()), kLargePictureBusyMessage));
  picture.shrink_to(20);
  EXPECT_EQ(budget.held(), 30u);
  // Its pixels are a frame's worth now: the next large picture may come.
  DecodeBudget::Hold next = must(budget.reserve(60, later()));
  EXPECT_EQ(budget.held(), 90u);
  picture = {};
  frame = {};
  next = {};
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.high_water(), 100u);

  // A progressive decode's coefficients go back once it ended.
  const auto progressive = jpeg(256, 128, TJSAMP_444, TJFLAG_PROGRESSIVE);
  ASSERT_GT(decode_demand(progressive).working_bytes, 0u);
  DecodeBudget roomy(64u << 20);
  auto grey = decode_within_budget(progressive, decode_gray, later(), roomy);
  ASSERT_TRUE(grey);
  EXPECT_EQ(roomy.held(), 256u * 128);
  EXPECT_EQ(roomy.high_water(), 256u * 128 + decode_demand(progressive).working_bytes);
}

TEST(DecodeBudget, ALargeHoldSplitLeavesItsLaneOnceWhatStaysIsAFramesWorth) {
  DecodeBudget budget(100);
  DecodeBudget::Hold picture = must(budget.reserve(90, later()));
  DecodeBudget::Hold part = picture.split(30);
  EXPECT_EQ(picture.bytes(), 60u);
  EXPECT_EQ(part.bytes(), 30u);
  EXPECT_TRUE(is_busy(budget.reserve(51, sorvik::Deadline{}), kLargePictureBusyMessage));
  DecodeBudget::Hold rest = picture.split(20);
  // 40 left: the lane is free, and a large picture finds no room instead.
  EXPECT_TRUE(is_busy(budget.reserve(51, sorvik::Deadline{}), kDecodeBusyMessage));
  EXPECT_EQ(budget.held(), 90u);
  EXPECT_EQ(picture.split(500).bytes(), 40u) << "never more than it holds";
  picture = {};
  part = {};
  rest = {};
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_FALSE(budget.held_by_this_thread());
  EXPECT_EQ(must(budget.reserve(100, later())).bytes(), 100u);
}

TEST(DecodeBudget, ConcurrentFramesStayWithinItAndEachGetsItsOwnPixels) {
  // 32 different frames read at once, the overhead way (colour expected, grey
  // first), the side way (grey only) and the analysis way (colour), within a
  // budget that holds three of them: each reader gets what decoding its frame
  // alone gives, and no more than the budget was ever held.
  constexpr int kW = 320, kH = 240;
  DecodeBudget budget(3u * kW * kH * 5);
  RecentFrames frames(4, 64u << 20, budget);
  std::vector<std::vector<std::uint8_t>> jpegs;
  for (int i = 0; i < 32; ++i) jpegs.push_back(jpeg(kW + i % 4, kH, TJSAMP_420, 0, 60 + i));
  std::vector<char> same(jpegs.size(), 0);
  {
    std::vector<std::jthread> readers;
    for (std::size_t i = 0; i < jpegs.size(); ++i)
      readers.emplace_back([&, i] {
        const auto& bytes = jpegs[i];
        bool ok = true;
        if (i % 3 == 0) frames.expect_colour(bytes);
        if (i % 3 != 2) {
          auto grey = frames.gray(bytes, later());
          ok = grey && bytes_of((*grey)->pixels) == bytes_of(decode_gray(bytes)->pixels);
        }
        if (i % 3 != 1) {
          auto colour = frames.rgba(bytes, later());
          ok = ok && colour && bytes_of((*colour)->pixels) == bytes_of(decode_rgba(bytes)->pixels);
        }
        same[i] = ok;
      });
  }
  for (std::size_t i = 0; i < same.size(); ++i) EXPECT_TRUE(same[i]) << i;
  EXPECT_LE(budget.high_water(), budget.capacity());
  EXPECT_GE(budget.high_water(), std::size_t{kW} * kH);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(DecodeBudget, TheDecodingReaderHoldsItsShareUntilItLetsGo) {
  DecodeBudget budget(64u << 20);
  RecentFrames frames(4, 64u << 20, budget);
  const auto a = jpeg(320, 240, TJSAMP_420);
  auto colour = frames.rgba(a, later());
  ASSERT_TRUE(colour);
  EXPECT_EQ(budget.held(), 320u * 240 * 5);
  // A second reader of the kept frame takes nothing more.
  auto grey = frames.gray(a, later());
  ASSERT_TRUE(grey);
  EXPECT_EQ(budget.held(), 320u * 240 * 5);
  colour = sorvik::fail("let go");
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(frames.held_frames(), 1u);  // the set keeps it, outside the budget

  // A picture larger than the whole budget is still read, alone; a picture
  // scaled for an analysis reserves only what its scaled decode holds.
  DecodeBudget tiny(1000);
  RecentFrames alone(4, 64u << 20, tiny);
  expect_same(alone.rgba(a, later()), decode_rgba(a));
  EXPECT_EQ(tiny.high_water(), 320u * 240 * 5);
  const auto big = jpeg(1280, 960, TJSAMP_420);
  auto shrunk = alone.rgba_covering(big, 640, 480, later());
  ASSERT_TRUE(shrunk);
  EXPECT_EQ((*shrunk)->width, 640);
  EXPECT_TRUE(bytes_of((*shrunk)->pixels) == bytes_of(decode_rgba_scaled(big, 4)->pixels));
  EXPECT_EQ(tiny.held(), 640u * 480 * 4);
  shrunk = sorvik::fail("let go");
  // Less than twice the size wanted: the full picture, as rgba() gives it.
  auto full = alone.rgba_covering(big, 641, 480, later());
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)->width, 1280);
}

TEST(DecodeBudget, AReaderJoiningADecodeWaitsNoLongerThanItsOwnDeadlineAndAHolderNotAtAll) {
  using sorvik::test_support::eventually;
  DecodeBudget budget(1u << 20);
  RecentFrames frames(4, 64u << 20, budget);
  const auto a = jpeg(320, 240, TJSAMP_420);
  std::optional<sorvik::Result<std::shared_ptr<const GrayImage>>> first, joined;
  std::atomic<bool> joiner_done{false};
  std::jthread first_reader, joiner;  // joined after `full` lets go
  // This thread holds all the room, so the first reader of the frame waits
  // for it inside its decode.
  sorvik::test_support::HeldDecodeBudget full(budget);
  ASSERT_TRUE(full.holds_all());
  first_reader = std::jthread(
      [&] { first = frames.gray(a, sorvik::deadline_in(2 * sorvik::test_support::kPatience)); });
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
  // A second reader of the same frame joins that decode, but only until its
  // own deadline: it answers busy while the first still waits.
  joiner = std::jthread([&] {
    joined = frames.gray(a, sorvik::deadline_in(std::chrono::milliseconds(20)));
    joiner_done = true;
  });
  EXPECT_TRUE(eventually([&] { return joiner_done.load(); }))
      << "the joining reader waited past its deadline";
  // This thread holds the room the first reader waits for: it does not wait.
  auto held_join = frames.gray(a, later());
  ASSERT_FALSE(held_join);
  EXPECT_TRUE(held_join.error().busy());
  EXPECT_EQ(budget.waiting(), 1u);
  full.let_go();
  first_reader.join();
  joiner.join();
  ASSERT_TRUE(joined && !*joined);
  EXPECT_TRUE(joined->error().busy());
  ASSERT_TRUE(first && *first);
}

TEST(DecodeBudget, PixelsDecodedWithinItKeepTheirShareWhileTheyLive) {
  DecodeBudget budget(64u << 20);
  const auto a = jpeg(320, 240, TJSAMP_420);
  {
    auto rgb = decode_within_budget(a, decode_rgb, later(), budget);
    ASSERT_TRUE(rgb);
    EXPECT_TRUE(bytes_of(rgb->pixels) == bytes_of(decode_rgb(a)->pixels));
    EXPECT_EQ(budget.held(), 320u * 240 * 3);
  }
  EXPECT_EQ(budget.held(), 0u);
  // A picture sure to fail is not waited for and gets its decoder's error.
  const std::vector<std::uint8_t> junk = {'n', 'o', 't'};
  auto refused = decode_within_budget(junk, decode_gray, later(), budget);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), decode_gray(junk).error().message());
  EXPECT_EQ(budget.high_water(), 320u * 240 * 3);
}

TEST(RecentFrames, EachReaderGetsWhatItsDecoderGivesAndAFrameIsDecodedOnce) {
  RecentFrames frames(2, 64u << 20);
  const auto a = jpeg(640, 360, TJSAMP_420), b = jpeg(320, 180, TJSAMP_420),
             c = jpeg(160, 90, TJSAMP_420);
  auto grey = frames.gray(a, later());
  auto colour = frames.rgba(a, later());
  ASSERT_TRUE(grey && colour);
  EXPECT_TRUE(bytes_of((*grey)->pixels) == bytes_of(decode_gray(a)->pixels));
  EXPECT_TRUE(bytes_of((*colour)->pixels) == bytes_of(decode_rgba(a)->pixels));
  EXPECT_EQ(frames.held_frames(), 1u);
  EXPECT_EQ(frames.held_bytes(), a.size() + 640u * 360 * 5);
  // The same pixels again, not a second decode.
  EXPECT_EQ(frames.rgba(a, later())->get(), colour->get());

  // The oldest frame goes first; the one just read stays.
  ASSERT_TRUE(frames.gray(b, later()));
  ASSERT_TRUE(frames.gray(a, later()));
  ASSERT_TRUE(frames.gray(c, later()));
  EXPECT_EQ(frames.held_frames(), 2u);
  EXPECT_EQ(frames.rgba(a, later())->get(), colour->get());
  EXPECT_NE(frames.rgba(b, later())->get(), nullptr);

  // Formats one decode cannot serve, and failures, are the decoders' own.
  const auto png = fixture("printed_text.png");
  EXPECT_TRUE(bytes_of((*frames.gray(png, later()))->pixels) == bytes_of(decode_gray(png)->pixels));
  const std::vector<std::uint8_t> junk = {'n', 'o', 'p', 'e'};
  auto refused = frames.rgba(junk, later());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), decode_rgba(junk).error().chain());
}

TEST(RecentFrames, AFrameOverTheByteCapIsServedButNotKept) {
  const auto a = jpeg(640, 360, TJSAMP_420);
  RecentFrames frames(4, 640u * 360 * 5);
  auto colour = frames.rgba(a, later());
  ASSERT_TRUE(colour);
  EXPECT_TRUE(bytes_of((*colour)->pixels) == bytes_of(decode_rgba(a)->pixels));
  EXPECT_EQ(frames.held_frames(), 0u);
  EXPECT_EQ(frames.held_bytes(), 0u);
}

TEST(RecentFrames, ReadersOfOneFrameAtOnceShareOneDecode) {
  RecentFrames frames(4, 64u << 20);
  const auto a = jpeg(1280, 720, TJSAMP_420);
  const auto expected = bytes_of(decode_rgba(a)->pixels);
  std::vector<const RgbaImage*> seen(8, nullptr);
  std::vector<char> same(8, 0);
  {
    std::vector<std::jthread> readers;
    for (std::size_t i = 0; i < seen.size(); ++i)
      readers.emplace_back([&, i] {
        auto colour = frames.rgba(a, later());
        if (!colour) return;
        seen[i] = colour->get();
        same[i] = bytes_of((*colour)->pixels) == expected;
      });
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_TRUE(same[i]);
    EXPECT_EQ(seen[i], seen[0]);
  }
  EXPECT_EQ(frames.held_frames(), 1u);
}

}  // namespace
}  // namespace sorvik_image
