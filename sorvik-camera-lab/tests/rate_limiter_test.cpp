/*
 * Drives the sliding-window limiter on a hand-moved clock, so the 60 s window is tested without
 * waiting. The maximum comes with the call and is not stored with the bucket, so each test fills a
 * bucket with admitted checks and then probes it. Counts do not carry over between tests, as the
 * limiter is a fixture member and is built anew for each.
 */
#include "server/rate_limiter.hpp"

#include <gtest/gtest.h>

namespace sorvik::lab {
namespace {
using namespace std::chrono_literals;

class RateLimiterTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  SlidingWindowRateLimiter limiter_{clock_};
};

TEST_F(RateLimiterTest, WindowEdgesAt60Seconds) {
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(limiter_.check(kDiskWriteBucket, 120)) << i;
  EXPECT_FALSE(limiter_.check(kDiskWriteBucket, 120));
  clock_->advance(59'900ms);
  EXPECT_FALSE(limiter_.check(kDiskWriteBucket, 120)) << "still inside the window at 59.9 s";
  clock_->advance(100ms);
  EXPECT_TRUE(limiter_.check(kDiskWriteBucket, 120)) << "events age out at exactly 60 s";
}

TEST_F(RateLimiterTest, SharedBucketHonoursEachCallersMaximum) {
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(limiter_.check(kDiskWriteBucket, 120));
  // The bucket holds 30 events here, which is full for a maximum of 30 but leaves room under 120.
  EXPECT_FALSE(limiter_.check(kDiskWriteBucket, 30)) << "bug report limit";
  EXPECT_TRUE(limiter_.check(kDiskWriteBucket, 120)) << "telemetry limit";
  EXPECT_TRUE(limiter_.check(kCloudAiBucket, 12));
  EXPECT_TRUE(limiter_.check(kPrinterBucket, 4));
}

TEST_F(RateLimiterTest, RefusalsLeaveNoTrace) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(limiter_.check(kPrinterBucket, 4));
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(limiter_.check(kPrinterBucket, 4));
  clock_->advance(60s);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(limiter_.check(kPrinterBucket, 4)) << i;
  EXPECT_FALSE(limiter_.check(kPrinterBucket, 4));
}

}  // namespace
}  // namespace sorvik::lab
