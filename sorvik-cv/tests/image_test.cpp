#include <gtest/gtest.h>

#include <vector>

#include "sorvik_cv/image.hpp"

namespace sorvik_cv {
namespace {

TEST(ImageView, AddressesRowsByStride) {
  std::vector<std::uint8_t> buf = {1, 2, 0, 3, 4, 0};  // 2x2 with one byte of row padding
  GrayImageView view{buf.data(), 2, 2, 3};
  ASSERT_TRUE(view.valid());
  EXPECT_EQ(view.at(1, 1), 4);
  EXPECT_FALSE((GrayImageView{buf.data(), 4, 1, 3}).valid());
}

}  // namespace
}  // namespace sorvik_cv
