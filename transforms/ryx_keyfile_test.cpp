// The key schedule file: what the reader keeps from a file, and what the loader hands to the
// transforms (and refuses), including repeated reloads of one file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "context/edge_context.h"
#include "host/clock.h"
#include "host/trace.h"
#include "tests/support/test_support.h"
#include "transforms/ryx_keyfile.h"
#include "transforms/transop.h"
#include "transforms/transop_select.h"

namespace {

// 2023-11-14 22:13:20 UTC. The tests pin the clock here, so windows can be written as offsets and
// expiry checked to the second; the UTC texts expected further down depend on this value, as NOW +
// 100 must print as 22:15:00.
constexpr time_t NOW = 1700000000;
// Thirty-two hex digits, so 16 key bytes. It is also the text searched for in a log to show that
// no key was written there, so it must not resemble anything a trace prints.
const std::string KEY16 = "00112233445566778899aabbccddeeff";

// A scratch directory for key files, removed with everything in it.
class KeyFileTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's in place, hence a mutable string that is
        // copied to dir_ after the call has succeeded.
        std::string tmpl = testing::TempDir() + "ryx_keyfile_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        ryx_clock_pin(NOW);
    }
    // The files go first because rmdir removes only an empty directory; a file made without
    // write_file would have to be unlinked by its own test.
    void TearDown() override {
        ryx_clock_pin(0);
        for (const std::string& f : files_) unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    // Writes the bytes exactly as given and adds no newline, which the cases about an unterminated
    // last line rely on. The number of files so far makes the name (keys0, keys1, ...), so a later
    // call in the same test gets a fresh path and leaves earlier files alone.
    std::string write_file(const std::string& content) {
        const std::string path = dir_ + "/keys" + std::to_string(files_.size());
        FILE* fp = fopen(path.c_str(), "w");
        EXPECT_NE(fp, nullptr);
        if (fp != nullptr) {
            fwrite(content.data(), 1, content.size(), fp);
            fclose(fp);
        }
        // Recorded even if the open failed, so the numbering moves on; unlinking a path that does
        // not exist does no harm in TearDown.
        files_.push_back(path);
        return path;
    }
    std::string dir_;
    std::vector<std::string> files_;
};

// The fields expected of one kept entry. The length of data doubles as the expected data_len,
// which leaves out the terminating null.
struct kept {
    int32_t from;
    int32_t until;
    uint16_t transform;
    std::string data;
};

// Builds n entries for transform 2, all valid at NOW, with consecutive numbers before the
// underscore. lines_of(2, 100) gives "1699999900 1700001000 2 100_0011..." and "1699999900
// 1700001001 2 101_0011...", so no two lines are alike.
std::string lines_of(int n, int first_sa) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += std::to_string(NOW - 100) + " " + std::to_string(NOW + 1000 + i) + " 2 " +
             std::to_string(first_sa + i) + "_" + KEY16 + "\n";
    }
    return s;
}

}  // namespace

TEST_F(KeyFileTest, ReaderKeepsWhatTheFormatSays) {
    const std::string until = std::to_string(NOW + 500);
    // Longer than one read of 255 characters, so the entry built from it is split across two
    // reads.
    const std::string long_data(300, 'a');
    struct file_case {
        const char* name;
        std::string content;
        int expected;
        std::vector<kept> entries;
        const char* log_line;   // expected somewhere in the level-4 log, or null
    };
    const std::vector<file_case> cases = {
        {"single line without newline", "100 " + until + " 2 7_" + KEY16, 1,
         {{100, static_cast<int32_t>(NOW + 500), 2, "7_" + KEY16}}, nullptr},
        {"three pieces without newline", "100 " + until + " 2", 0, {}, "WARNING: Failed to decode line 1"},
        {"three pieces with newline: empty data", "100 " + until + " 2\n", 1,
         {{100, static_cast<int32_t>(NOW + 500), 2, ""}}, nullptr},
        {"two blanks: empty second piece, expired", "100  " + until + " 2 7_00\n", 0, {}, " --X [0] from 100, until 0"},
        {"expires this very second", "1 " + std::to_string(NOW) + " 2 1_00\n1 " + std::to_string(NOW + 1) + " 2 2_00\n",
         1, {{1, static_cast<int32_t>(NOW + 1), 2, "2_00"}}, nullptr},
        {"future window kept", std::to_string(NOW + 10) + " " + until + " 2 3_00\n", 1,
         {{static_cast<int32_t>(NOW + 10), static_cast<int32_t>(NOW + 500), 2, "3_00"}}, nullptr},
        {"only blank lines", "\n\n\n", 0, {}, nullptr},
        {"empty file", "", 0, {}, nullptr},
        {"CRLF, tabs, extra pieces ignored", "100\t" + until + "\t3\tabc\r\n5 " + until + " 2 d e f\n", 2,
         {{100, static_cast<int32_t>(NOW + 500), 3, "abc"}, {5, static_cast<int32_t>(NOW + 500), 2, "d"}}, nullptr},
        {"blank and short lines between entries are skipped", "\n1 " + until + " 2 x_1\n\nx\n2 " + until + " 2 y_2\n", 2,
         {{1, static_cast<int32_t>(NOW + 500), 2, "x_1"}, {2, static_cast<int32_t>(NOW + 500), 2, "y_2"}}, nullptr},
        {"bad line numbered from one, reading goes on", "\n1 2\n3 " + until + " 2 z\n", 1,
         {{3, static_cast<int32_t>(NOW + 500), 2, "z"}}, "Failed to decode line 2"},
        {"times beyond 32 bits stay at the ends of the range",
         "-99999999999 9999999999 2 a_1\n2147483648 99999999999999999999999 2 b_2\n", 2,
         {{INT32_MIN, INT32_MAX, 2, "a_1"}, {INT32_MAX, INT32_MAX, 2, "b_2"}}, nullptr},
        // 255 characters per read: the data piece is cut, the rest reads as a line of its own.
        {"overlong line", "100 " + until + " 2 " + long_data + "\n", 1,
         {{100, static_cast<int32_t>(NOW + 500), 2, long_data.substr(0, 255 - 4 - until.size() - 3)}},
         "Failed to decode line 2"},
    };

    for (const file_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write_file(c.content);
        // Left without an initialiser on purpose of no check: the reader resets an element before
        // parsing into it, and the assertions look at kept elements alone.
        std::array<cipher_spec_t, KEYSCHEDULE_MAX_SPECS> specs;
        stdout_log_capture cap(TRACE_DEBUG);
        const int n = ryx_read_keyfile(specs.data(), KEYSCHEDULE_MAX_SPECS, path.c_str());
        const std::string log = cap.finish();
        // Fatal, because the loop below reads as many elements as the case lists and those beyond
        // the returned count hold no entry.
        ASSERT_EQ(n, c.expected) << log;
        EXPECT_TRUE(contains(log, "Reading '" + path + "'"));
        if (c.log_line != nullptr) {
            EXPECT_TRUE(contains(log, c.log_line)) << log;
        }
        for (size_t i = 0; i < c.entries.size(); ++i) {
            const cipher_spec_t& s = specs[i];
            EXPECT_EQ(s.valid_from, c.entries[i].from) << i;
            EXPECT_EQ(s.valid_until, c.entries[i].until) << i;
            EXPECT_EQ(s.transform, c.entries[i].transform) << i;
            EXPECT_EQ(std::string(s.data), c.entries[i].data) << i;
            EXPECT_EQ(s.data_len, c.entries[i].data.size()) << i;
        }
    }
}

// What fits is kept in file order; every further entry that would have been kept is named with its
// line, and an expired or broken line past the capacity is not counted as left out.
TEST_F(KeyFileTest, ReaderKeepsWhatFitsAndNamesEachLineLeftOut) {
    const std::string path = write_file(lines_of(40, 0) + "1 2 2 77_" + KEY16 + "\n1 2\n\n" + lines_of(1, 50));
    // One element more than the capacity passed in, so a write past the end would land in memory
    // the test can inspect.
    std::array<cipher_spec_t, 33> specs;
    std::array<unsigned, 33> lines{};
    specs[32].transform = 0xBEEF;   // must stay untouched
    unsigned dropped = 0;
    stdout_log_capture cap(TRACE_DEBUG);
    EXPECT_EQ(ryx_read_keyfile_lines(specs.data(), lines.data(), 32, path.c_str(), &dropped), 32);
    const std::string log = cap.finish();
    EXPECT_EQ(specs[32].transform, 0xBEEF);
    EXPECT_EQ(std::string(specs[31].data), "31_" + KEY16);
    EXPECT_EQ(lines[31], 32u);
    EXPECT_EQ(dropped, 9u);
    // The first line left out, the last of that run, and the one after the unusable lines, which
    // shows that reading goes on to the end of the file.
    for (unsigned line : {33u, 40u, 44u})
        EXPECT_TRUE(contains(log, "WARNING: '" + path + "' line " + std::to_string(line) +
                                      " dropped: a key schedule holds at most 32 entries"))
            << line << log;
    for (unsigned line : {41u, 42u, 43u}) EXPECT_FALSE(contains(log, "line " + std::to_string(line) + " dropped"));
    EXPECT_FALSE(contains(log, KEY16)) << "no key text in the warnings";
}

// A schedule of more than 32 entries is read whole at the edge's own limit.
TEST_F(KeyFileTest, ReaderTakesMoreThanThirtyTwoEntries) {
    const std::string path = write_file(lines_of(40, 0));
    std::array<cipher_spec_t, KEYSCHEDULE_MAX_SPECS> specs;
    EXPECT_EQ(ryx_read_keyfile(specs.data(), KEYSCHEDULE_MAX_SPECS, path.c_str()), 40);
    // The last entry is checked because its content proves the order as well as the count.
    EXPECT_EQ(std::string(specs[39].data), "39_" + KEY16);
}

TEST_F(KeyFileTest, ReaderMissingFile) {
    std::array<cipher_spec_t, 4> specs{};
    // write_file names its files keysN, so this path cannot exist in the fresh directory.
    const std::string path = dir_ + "/nope";
    stdout_log_capture cap(TRACE_ERROR);
    EXPECT_EQ(ryx_read_keyfile(specs.data(), 4, path.c_str()), -1);
    EXPECT_TRUE(contains(cap.finish(), "ERROR: Failed to open '" + path + "'"));
}

// Runs load_keyschedule on a whole edge context with its transforms set up, so these tests cover
// reader, loader and transforms together. A test points the context at a file with use_file, calls
// load, then looks at the return value, the log, the number of keys held and the chosen transmit
// slot.
class LoadKeySchedule : public KeyFileTest {
protected:
    void SetUp() override {
        // Runs first so that the directory exists and the clock is pinned before the transforms
        // are set up.
        KeyFileTest::SetUp();
        eee_ = std::make_unique<edge_context_t>();   // value-initialised: all zero
        // A fatal assertion inside a helper leaves just that helper; this wrapper makes it end
        // SetUp too.
        ASSERT_NO_FATAL_FAILURE(init_transops(eee_.get()));
    }
    void TearDown() override {
        // The transforms are released while the context still exists; eee_ itself is destroyed
        // later, with the fixture.
        deinit_transops(eee_.get());
        KeyFileTest::TearDown();
    }
    void use_file(const std::string& content) {
        const std::string path = write_file(content);
        // snprintf would cut a long path without failing the test, and the loader would then open
        // another name. Strictly less leaves room for the terminating null.
        ASSERT_LT(path.size(), sizeof(eee_->keyfile));
        snprintf(eee_->keyfile, sizeof(eee_->keyfile), "%s", path.c_str());
    }
    // Captures the trace around one load and hands it over when log is given. The tests below
    // expect 0 for a full load, 1 when the Twofish transform refuses an entry, and -1 for the
    // other failures.
    int load(std::string* log = nullptr) {
        stdout_log_capture cap(TRACE_DEBUG);
        const int rc = load_keyschedule(eee_.get());
        const std::string out = cap.finish();
        if (log != nullptr) *log = out;
        return rc;
    }
    // Reads the number of keys held by slot 1, the Twofish transform, from the trace its tick
    // writes. It returns 0 when that trace has no "num_sa=", so a reworded trace shows up here as
    // a count of 0.
    unsigned num_sa() {
        transop_t* tf = &eee_->transops[1];
        stdout_log_capture cap(TRACE_DEBUG);
        tf->tick(tf, NOW);
        const std::string out = cap.finish();
        unsigned n = 0;
        const size_t pos = out.find("num_sa=");
        if (pos != std::string::npos) sscanf(out.c_str() + pos, "num_sa=%u", &n);
        return n;
    }
    std::unique_ptr<edge_context_t> eee_;
};

TEST_F(LoadKeySchedule, RefusedEntries) {
    const std::string valid = std::to_string(NOW - 10) + " " + std::to_string(NOW + 1000);
    struct load_case {
        const char* name;
        std::string content;
        int expected;
        unsigned sa_after;
        const char* message;
    };
    // The messages show how a file's identifier maps to a slot: 1 to 0, 2 to 1, 3 to 2, and 0 or 6
    // to -1, meaning none. The bracketed spec number counts kept entries from zero, not lines.
    const std::vector<load_case> cases = {
        {"null transform first", valid + " 1 1_" + KEY16 + "\n" + valid + " 2 2_" + KEY16 + "\n", -1, 0,
         "ERROR: keyschedule failed to add spec[0] to transop[0]."},
        {"identifier without a slot", valid + " 2 1_" + KEY16 + "\n" + valid + " 6 2_" + KEY16 + "\n", -1, 1,
         "ERROR: keyschedule failed to add spec[1] to transop[-1]."},
        {"identifier 0", valid + " 0 1_" + KEY16 + "\n", -1, 0, "keyschedule failed to add spec[0] to transop[-1]."},
        {"Twofish then AES", valid + " 2 1_" + KEY16 + "\n" + valid + " 2 2_" + KEY16 + "\n" + valid + " 3 x\n", -1, 2,
         "keyschedule failed to add spec[2] to transop[2]."},
        {"Twofish entry refused", valid + " 2 nokey\n", 1, 0,
         "keyschedule failed to add spec[0] to transop[1]."},
        {"only blank lines", "\n\n", -1, 0, "ERROR: Failed to process '"},
        {"all expired", "1 2 2 1_00\n", -1, 0, "ERROR: Failed to process '"},
    };
    for (const load_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets slot 1 up anew, so that sa_after counts the entries of this case and not those of
        // earlier ones.
        ASSERT_EQ(transop_twofish_init(&eee_->transops[1]), 0);
        eee_->tx_transop_idx = 0;
        use_file(c.content);
        std::string log;
        EXPECT_EQ(load(&log), c.expected);
        EXPECT_TRUE(contains(log, c.message)) << log;
        EXPECT_EQ(num_sa(), c.sa_after);   // entries before the refused one stay added
        EXPECT_EQ(eee_->tx_transop_idx, 0u);   // the choice runs only after a full load
    }
}

TEST_F(LoadKeySchedule, MissingFile) {
    snprintf(eee_->keyfile, sizeof(eee_->keyfile), "%s/absent", dir_.c_str());
    std::string log;
    // Two errors are expected, one from the reader that could not open the file and one from the
    // loader that got nothing from it.
    EXPECT_EQ(load(&log), -1);
    EXPECT_TRUE(contains(log, "ERROR: Failed to open '" + std::string(eee_->keyfile) + "'"));
    EXPECT_TRUE(contains(log, "ERROR: Failed to process '" + std::string(eee_->keyfile) + "'"));
}

// Over 32 entries load; a schedule past the limit adds none of its entries (the keys already held
// stay in use) instead of loading a part of it that looks like the whole.
TEST_F(LoadKeySchedule, ScheduleBeyondTheLimitLoadsNothing) {
    use_file(lines_of(40, 100));
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(num_sa(), 40u);
    // One entry over the limit, so exactly one is dropped, and it is the last line. The numbers
    // start at 500, clear of the 100 to 139 already loaded, so any entry added by mistake would
    // raise the count above 40.
    use_file(lines_of(KEYSCHEDULE_MAX_SPECS + 1, 500));
    std::string log;
    EXPECT_EQ(load(&log), -1);
    const std::string last = std::to_string(KEYSCHEDULE_MAX_SPECS + 1);
    EXPECT_TRUE(contains(log, "' line " + last + " dropped: a key schedule holds at most")) << log;
    EXPECT_TRUE(contains(log, "ERROR: '" + std::string(eee_->keyfile) + "' not loaded: 1 of its entries")) << log;
    EXPECT_EQ(num_sa(), 40u);
}

TEST_F(LoadKeySchedule, LoadsChoosesAndCanBeRepeated) {
    use_file(lines_of(20, 100));
    // Loading the same file again must neither add its keys a second time nor announce a new
    // choice: slot 1 is already in use after round 0.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::string log;
        ASSERT_EQ(load(&log), 0) << log;
        EXPECT_TRUE(contains(log, "keyfile = " + std::string(eee_->keyfile) + " read -> 20 specs.")) << log;
        EXPECT_EQ(num_sa(), 20u);
        EXPECT_EQ(eee_->tx_transop_idx, 1u);
        EXPECT_EQ(contains(log, "Chose new tx_transop_idx=1"), round == 0);
    }

    // A changed key for SA 100 is added behind the others.
    std::string changed = lines_of(20, 100);
    // Skips the four characters of "100_" and overwrites the first two key digits, "00" with "ff".
    // The underscore keeps the search from matching the digits of a time.
    changed.replace(changed.find("100_") + 4, 2, "ff");
    snprintf(eee_->keyfile, sizeof(eee_->keyfile), "%s", write_file(changed).c_str());
    ASSERT_EQ(load(), 0);
    // The 20 known keys plus the changed one. The second load of the same file finds all of them
    // present and stays at 21.
    EXPECT_EQ(num_sa(), 21u);
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(num_sa(), 21u);
}

TEST_F(LoadKeySchedule, FutureOnlyKeysKeepTheNullTransform) {
    use_file(std::to_string(NOW + 60) + " " + std::to_string(NOW + 120) + " 2 5_" + KEY16 + "\n");
    // A schedule whose windows all lie ahead still loads in full; it just gives no reason yet to
    // leave slot 0.
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(eee_->tx_transop_idx, 0u);
    // The exact first second of the window, which shows that valid_from is inclusive.
    pick_tx_transop(eee_.get(), NOW + 60);
    EXPECT_EQ(eee_->tx_transop_idx, 1u);
}

TEST_F(LoadKeySchedule, NoKeyMaterialInTheLog) {
    // A beginning that occurs nowhere else, so that even a partly printed key is found; the length
    // stays at 32 digits.
    const std::string key = "deadbeef" + KEY16.substr(8);
    // One line is loaded, two are expired and one is refused by the transform. "1 2 3" counts as
    // expired, not as too short: its newline supplies an empty fourth piece, and its window ended
    // at 2.
    use_file(std::to_string(NOW - 10) + " " + std::to_string(NOW + 10) + " 2 42_" + key + "\n" +
             std::to_string(NOW - 10) + " " + std::to_string(NOW - 5) + " 2 43_" + key + "\n" + "1 2 3\n" +
             std::to_string(NOW - 10) + " " + std::to_string(NOW + 10) + " 2 44-" + key + "\n");
    std::string log;
    {
        stdout_log_capture cap(9);
        EXPECT_EQ(load_keyschedule(eee_.get()), 1);   // the last entry lacks its '_'
        log = cap.finish();
    }
    // These two positive checks come first: without them an empty log would pass the searches for
    // key text.
    EXPECT_TRUE(contains(log, "transop_addspec_twofish sa_id=42")) << log;
    EXPECT_TRUE(contains(log, " --X [1]")) << log;
    EXPECT_FALSE(contains(log, "deadbeef")) << log;
    EXPECT_FALSE(contains(log, "44-")) << log;
}

TEST_F(LoadKeySchedule, FailsClosedUntilTheFirstKeyBegins) {
    // The later-starting entry comes first in the file: the warning must name the earliest start.
    use_file(std::to_string(NOW + 300) + " " + std::to_string(NOW + 400) + " 2 6_" + KEY16 + "\n" +
             std::to_string(NOW + 100) + " " + std::to_string(NOW + 200) + " 2 5_" + KEY16 + "\n");
    std::string log;
    // No key being valid yet is a warning and not a failed load.
    ASSERT_EQ(load(&log), 0);
    EXPECT_TRUE(contains(log, "WARNING: No key of '" + std::string(eee_->keyfile) +
                                  "' is valid yet: frames are dropped, never sent in clear, until the first key "
                                  "becomes valid at 2023-11-14 22:15:00 UTC (in 100 s)"))
        << log;

    // One transmit attempt: the time, the slot expected (-1 when the frame is dropped) and the
    // running total of drops.
    struct step {
        time_t now;
        int slot;
        uint32_t dropped;
        const char* warning;   // expected warning text, or null for none
    };
    // The order matters, as the drop total and the time of the last warning carry over from row to
    // row. The warning at NOW + 60 speaks of 3 frames while the total is 4, because the first was
    // already reported at NOW. The windows are 100 to 200 and 300 to 400 seconds after NOW, so 250
    // lies between them and 500 after both.
    const step steps[] = {
        {NOW, -1, 1, "No key is valid yet: 1 frames dropped, none sent in clear; the first key becomes valid at "
                     "2023-11-14 22:15:00 UTC (in 100 s)"},
        {NOW, -1, 2, nullptr},
        {NOW + 59, -1, 3, nullptr},   // at most one warning a minute
        {NOW + 60, -1, 4, "No key is valid yet: 3 frames dropped, none sent in clear; the first key becomes "
                          "valid at 2023-11-14 22:15:00 UTC (in 40 s)"},
        {NOW + 99, -1, 5, nullptr},
        {NOW + 100, 1, 5, nullptr},   // the first second of the window: taken at once
        {NOW + 250, 1, 5, nullptr},   // between the windows: the last key goes on, never the null one
        {NOW + 500, 1, 5, nullptr},   // every key over: likewise
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.now - NOW);
        stdout_log_capture cap(TRACE_NORMAL);
        // Asking for a slot while no key is valid counts as one dropped frame, so it must be
        // called exactly once per row.
        EXPECT_EQ(transop_tx_slot(eee_.get(), s.now), s.slot);
        const std::string out = cap.finish();
        EXPECT_EQ(eee_->tx_guard.dropped, s.dropped);
        if (s.warning != nullptr) {
            EXPECT_TRUE(contains(out, std::string("WARNING: ") + s.warning)) << out;
        } else {
            EXPECT_FALSE(contains(out, "WARNING")) << out;
        }
    }

    // Without any key the null transform is the only one, and nothing is dropped.
    eee_->encryption_disabled = 1;
    eee_->tx_transop_idx = 0;
    for (const time_t now : {NOW, NOW + 100, NOW + 1000}) EXPECT_EQ(transop_tx_slot(eee_.get(), now), 0);
    // Still the total left by the table above, so the three calls added nothing.
    EXPECT_EQ(eee_->tx_guard.dropped, 5u);
}

TEST_F(LoadKeySchedule, RefusalsNameTheLineAndTheReason) {
    const std::string valid = std::to_string(NOW - 10) + " " + std::to_string(NOW + 1000);
    struct refusal_case {
        const char* name;
        std::string content;
        const char* reason;   // after "'<file>' line "
    };
    const std::vector<refusal_case> cases = {
        {"too few fields", "\n" + valid + "\n" + valid + " 2 1_" + KEY16 + "\n",
         "2 refused: fewer than four fields (valid_from valid_until transform key)"},
        {"expired", "1 2 2 1_" + KEY16 + "\n" + valid + " 2 2_" + KEY16 + "\n", "1 skipped: its window ended at 2"},
        {"null transform", valid + " 2 1_" + KEY16 + "\n\n" + valid + " 1 2_" + KEY16 + "\n",
         "3 refused: the null transform takes no keys: transform 1"},
        {"unknown transform", valid + " 9 2_" + KEY16 + "\n", "1 refused: no such transform: 9"},
        {"AES", valid + " 3 2_" + KEY16 + "\n", "1 refused: AES (transform 3) is not built into this edge"},
        {"Twofish refuses", "1 2 2 1_00\n" + valid + " 2 5_xyz\n",
         "2 refused: the Twofish transform refused it (reason above)"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(transop_twofish_init(&eee_->transops[1]), 0);
        use_file(c.content);
        std::string log;
        (void)load(&log);
        // Appended to a named string: GCC 12 at -O3 takes "text" + <temporary> for an overlapping copy.
        const std::string want = std::string("'").append(eee_->keyfile).append("' line ").append(c.reason);
        EXPECT_TRUE(contains(log, want)) << log;
    }
}

TEST_F(LoadKeySchedule, UnreadableFileSaysWhy) {
    const std::string path = write_file("1 2 2 1_00\n");
    // Takes away all permissions so that opening fails for an ordinary user. TearDown can still
    // remove the file, since unlinking depends on the directory's permissions.
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    snprintf(eee_->keyfile, sizeof(eee_->keyfile), "%s", path.c_str());
    std::string log;
    EXPECT_EQ(load(&log), -1);
    // Root reads any file, so as root only the missing-file case can show an errno text.
    if (geteuid() != 0) {
        EXPECT_TRUE(contains(log, "ERROR: '" + path + "': Permission denied")) << log;
    }
    // A missing file gives an errno text for every user, root included, so this half runs
    // unconditionally.
    snprintf(eee_->keyfile, sizeof(eee_->keyfile), "%s/absent", dir_.c_str());
    EXPECT_EQ(load(&log), -1);
    EXPECT_TRUE(contains(log, "ERROR: '" + std::string(eee_->keyfile) + "': No such file or directory")) << log;
}
