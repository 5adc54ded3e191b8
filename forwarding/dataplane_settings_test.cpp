// The data path's settings as the environment gives them, read in one place.
#include "forwarding/dataplane_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "forwarding/lanes.h"

namespace {

TEST(DataplaneSettings, FromTheEnvironment) {
    struct {
        const char* plain;     // null: unset
        const char* workers;   // null: unset
        bool expect_plain;
        int expect_workers;    // 0: whatever the CPUs give, from 1 to 4
    } const cases[] = {
        {nullptr, "1", false, 1}, {"1", "3", true, 3},   {"0", "500", false, 64}, {"", "0", false, 1},
        {"yes", "-2", true, 1},   {nullptr, "x", false, 1}, {nullptr, "2x", false, 1}, {nullptr, "", false, 0},
        {nullptr, nullptr, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.plain ? c.plain : "(unset)") + " / " + (c.workers ? c.workers : "(unset)"));
        // The two yes/no settings read their values alike.
        if (c.plain != nullptr) setenv(DATAPLANE_PLAIN_ENV, c.plain, 1), setenv(DATAPLANE_CHEAP_ENV, c.plain, 1);
        else unsetenv(DATAPLANE_PLAIN_ENV), unsetenv(DATAPLANE_CHEAP_ENV);
        if (c.workers != nullptr) setenv(DATAPLANE_WORKERS_ENV, c.workers, 1);
        else unsetenv(DATAPLANE_WORKERS_ENV);
        const dataplane_settings_t s = dataplane_settings_read();
        EXPECT_EQ(s.plain_path, c.expect_plain);
        EXPECT_EQ(s.cheap_on_workers, c.expect_plain);
        if (c.expect_workers > 0) {
            EXPECT_EQ(s.workers, c.expect_workers);
        } else {
            EXPECT_GE(s.workers, 1);
            EXPECT_LE(s.workers, 4);
        }
    }
    unsetenv(DATAPLANE_PLAIN_ENV);
    unsetenv(DATAPLANE_WORKERS_ENV);
    unsetenv(DATAPLANE_CHEAP_ENV);
}

// RYX_LANES: one lane unless asked for, the CPUs' count for "auto", -1 (refused at start) for
// anything else; the one-frame path has one lane whatever it says. RYX_WORKERS given says so.
TEST(DataplaneSettings, LanesFromTheEnvironment) {
    struct {
        const char* lanes;   // null: unset
        const char* plain;
        int expect;          // 0: lanes_default of the CPUs
    } const cases[] = {
        {nullptr, nullptr, 1}, {"", nullptr, 1},    {"auto", nullptr, 0}, {"3", nullptr, 3}, {"16", nullptr, 16},
        {"0", nullptr, -1},    {"17", nullptr, -1}, {"2x", nullptr, -1},  {"-1", nullptr, -1}, {"x", "1", 1},
    };
    unsetenv(DATAPLANE_WORKERS_ENV);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lanes ? c.lanes : "(unset)");
        if (c.lanes != nullptr) setenv(LANES_ENV, c.lanes, 1);
        else unsetenv(LANES_ENV);
        if (c.plain != nullptr) setenv(DATAPLANE_PLAIN_ENV, c.plain, 1);
        else unsetenv(DATAPLANE_PLAIN_ENV);
        const dataplane_settings_t s = dataplane_settings_read();
        EXPECT_EQ(s.lanes, c.expect > 0 || c.expect < 0 ? c.expect : lanes_default(lanes_cpus()));
        EXPECT_FALSE(s.workers_given);
    }
    setenv(DATAPLANE_WORKERS_ENV, "2", 1);
    EXPECT_TRUE(dataplane_settings_read().workers_given);
    unsetenv(DATAPLANE_WORKERS_ENV);
    unsetenv(DATAPLANE_PLAIN_ENV);
    unsetenv(LANES_ENV);
}

}  // namespace
