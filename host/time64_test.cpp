// The edge's clock past January 2038, where a 32-bit time_t ends. A router's 32-bit build (armhf,
// mips) gets a 64-bit time_t from _TIME_BITS=64 (CMakeLists.txt); built without it, these fail.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>

#include "host/clock.h"

namespace {

constexpr int64_t AFTER_2038 = int64_t{INT32_MAX} + 86400 * 365;   // 2039-01-19 03:14:07 UTC

TEST(Time64, ThePinnedClockAndTheCalendarGoPast2038) {
    ryx_clock_pin(static_cast<time_t>(AFTER_2038));
    const time_t now = ryx_now();
    ryx_clock_pin(0);
    EXPECT_EQ(static_cast<int64_t>(now), AFTER_2038);
    tm parts{};
    ASSERT_NE(gmtime_r(&now, &parts), nullptr);
    char text[32];
    ASSERT_GT(strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts), 0u);
    EXPECT_STREQ(text, "2039-01-19 03:14:07");
    // Durations across the old end stay positive.
    EXPECT_GT(now - static_cast<time_t>(INT32_MAX), 0);
}

}  // namespace
