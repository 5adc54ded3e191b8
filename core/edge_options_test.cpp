// Command line: flattening with @files, splitting, option effects, and the cases that end the
// process, which run the real edge binary and look at its exit status and output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/edge.h"
#include "tests/support/emulator.h"
#include "tests/support/test_support.h"
#include "version.h"

namespace {

// A scratch folder for parameter files, removed with everything in it.
class temp_dir {
public:
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array.
    // path_ copies the result before that local array goes away.
    temp_dir() {
        char tmpl[] = "/tmp/edge_opts_XXXXXX";
        const char* made = mkdtemp(tmpl);
        path_ = made != nullptr ? made : "";
    }
    // rmdir succeeds only on an empty folder, so the files go first. files_ knows just those made
    // through write(); a file put there by other means would keep the folder from being removed.
    ~temp_dir() {
        for (const auto& f : files_) unlink(f.c_str());
        rmdir(path_.c_str());
    }
    // The stream is a temporary and is closed at the end of its statement, so the content is in
    // the file before the path is returned and something else opens it. The bytes go out
    // unchanged, which the CRLF case relies on. The path is recorded for the destructor.
    std::string write(const std::string& name, const std::string& content) {
        const std::string p = path_ + "/" + name;
        std::ofstream(p, std::ios::binary) << content;
        files_.push_back(p);
        return p;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::vector<std::string> files_;
};

// Builds a main()-style vector: one pointer per string and a null entry at the end. The pointers
// lead into the caller's strings, so args must outlive the result and must not be resized or
// reassigned while it is in use. The argument count is args.size(), not the size of the result,
// which is one larger. Writes through the pointers change args itself; the key blanking test
// depends on that.
std::vector<char*> as_argv(std::vector<std::string>& args) {
    std::vector<char*> v;
    for (auto& a : args) v.push_back(a.data());
    v.push_back(nullptr);
    return v;
}

// Sends the arguments through the two command line steps: edge_flatten_args joins them into one
// line with parameter files expanded, and edge_split_args cuts that line into words. args is taken
// by value, so the callee gets writable strings and the caller's vector stays as it was for
// comparison. The words are copied into out before they are freed.
std::vector<std::string> split_words(std::vector<std::string> args) {
    auto argv = as_argv(args);
    char* line = edge_flatten_args(static_cast<int>(args.size()), argv.data());
    char** words = nullptr;
    const int n = edge_split_args(line, &words);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.emplace_back(words[i]);
    // Has to stand before edge_free_args, which ends the use of the vector. Index n is one past
    // the last word, so the vector must have room for n + 1 entries.
    EXPECT_EQ(words[n], nullptr) << "the rebuilt vector ends with a null entry";
    edge_free_args(n, words);
    return out;
}

// Keeps an edge and its settings together for the length of a test. The destructor body runs
// before the members are destroyed, so the settings are released while eee still exists. parse()
// hands it out by unique_ptr; a copy would give the same settings to edge_settings_release twice.
struct parsed_edge {
    test_edge eee;
    edge_settings s{};
    ~parsed_edge() { edge_settings_release(&s); }
};

// Takes arguments the way to a filled edge: defaults first, so that options can override them,
// then flatten, split and parse. The words are freed before returning, so what the tests read
// afterwards, such as encrypt_key or supernode_list, must not point into them. An unusable value
// does not end the process here; it shows up as text in s.refusal.
std::unique_ptr<parsed_edge> parse(std::vector<std::string> args) {
    auto p = std::make_unique<parsed_edge>();
    edge_settings_defaults(&p->s);
    auto argv = as_argv(args);
    char* line = edge_flatten_args(static_cast<int>(args.size()), argv.data());
    char** words = nullptr;
    const int n = edge_split_args(line, &words);
    edge_parse_args(p->eee.get(), &p->s, n, words);
    edge_free_args(n, words);
    return p;
}

// Options reach two things that outlive a parsed edge: the global traceLevel, raised by -v, and
// the RYX_KEY environment variable. The fixture saves or clears both around each test, so the
// order of the tests does not matter. dir_ is new for each test, since googletest builds a fresh
// fixture object every time.
class EdgeOptions : public ::testing::Test {
protected:
    // A RYX_KEY set in the shell that starts the tests would otherwise turn up as encrypt_key in
    // tests that expect a null pointer.
    void SetUp() override {
        saved_level_ = traceLevel;
        unsetenv("RYX_KEY");
    }
    // Runs after a failed ASSERT as well, so a test that stops halfway leaves neither its key nor
    // its verbosity to the next one.
    void TearDown() override {
        traceLevel = saved_level_;
        unsetenv("RYX_KEY");
    }
    // Placeholder until SetUp stores the real level; TearDown writes it back.
    int saved_level_ = 2;
    temp_dir dir_;
};

TEST_F(EdgeOptions, ParameterFilesAndSplittingGiveTheseWords) {
    struct file_case {
        const char* what;
        std::string file;                    // content of the @file, empty: no file
        std::vector<std::string> args;       // "@F" stands for the file's path
        std::vector<std::string> expected;   // the rebuilt vector
    };
    // With "yy" appended the line has 1025 characters. It comes back as two words, one of 1023
    // characters and "yy", so a long line is cut even where it holds no blank.
    const std::string long_piece(1023, 'x');
    const std::vector<file_case> cases = {
        {"comment after three blanks, option value on the same line",
         "-l host:7654   # the supernode\n-a 10.0.0.1\n",
         {"edge", "-c", "net", "-f", "@F"},
         {"edge", "-c", "net", "-f", "-l", "host:7654", "-a", "10.0.0.1"}},
        {"everything from # on is a comment, even inside a word", "-k a#b\n", {"edge", "@F"}, {"edge", "-k", "a"}},
        // A carriage return left on the word made "net\r" the community and "10.0.0.1\r" an address
        // the kernel refused.
        {"CRLF line ends: the carriage return is blank space",
         "-c net\r\n-a 10.0.0.1\r\n-l\rh:1 \r\n",
         {"edge", "@F"},
         {"edge", "-c", "net", "-a", "10.0.0.1", "-l", "h:1"}},
        {"tabs stay, only spaces are trimmed", "  \t-f  \n", {"edge", "@F"}, {"edge", "\t-f"}},
        {"an option value may stand on the next line", "-c\nnet\n\n\n", {"edge", "@F", "-f"},
         {"edge", "-c", "net", "-f"}},
        {"a line longer than one read is handled in pieces", long_piece + "yy\n", {"edge", "@F"},
         {"edge", long_piece, "yy"}},
        {"no newline at the end of the file", "-f", {"edge", "@F"}, {"edge", "-f"}},
        {"an argument holding a blank becomes two words", "", {"edge", "-l", "host.example second"},
         {"edge", "-l", "host.example", "second"}},
        {"trailing and repeated blanks vanish", "", {"edge", "  -f  ", "", "-r "}, {"edge", "-f", "-r"}},
    };
    // Goes up only for cases that have a file, giving f0, f1 and so on. Distinct names keep one
    // case from overwriting the file of another.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = c.file.empty() ? "" : dir_.write("f" + std::to_string(n++), c.file);
        std::vector<std::string> args = c.args;
        // Only a whole word equal to "@F" is replaced, by "@" and the path just written. The path
        // is known only at run time, so the table cannot hold it. The cases without a file contain
        // no "@F".
        for (auto& a : args)
            if (a == "@F") a = "@" + path;
        EXPECT_EQ(split_words(args), c.expected);
    }
}

// The key text of -k leaves the process's own argument vector, whatever form -k takes, and
// nothing else is touched: a "-k" that is another option's value, or that follows "--", is no key.
TEST_F(EdgeOptions, KeyTextIsBlankedInTheArgumentVector) {
    // Whether a k starts a key depends on the letters before it. In "-frkSecret1", f and r take no
    // value, so k is reached as an option and the rest is its key. In "-ck", c does take a value,
    // so k is the community name and the next word stays. The after column gives just the text
    // that remains; the loop pads it with zero bytes.
    struct {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> after;
    } const cases[] = {
        {"separate word", {"edge", "-c", "net", "-k", "Secret1", "-f"}, {"edge", "-c", "net", "-k", "", "-f"}},
        {"same word", {"edge", "-kSecret1", "-f"}, {"edge", "-k", "-f"}},
        {"after a flag", {"edge", "-fk", "Secret1"}, {"edge", "-fk", ""}},
        {"after a flag, same word", {"edge", "-frkSecret1"}, {"edge", "-frk"}},
        {"value of another option", {"edge", "-c", "-k", "-d", "-k"}, {"edge", "-c", "-k", "-d", "-k"}},
        {"-k within a value", {"edge", "-ck", "Secret1"}, {"edge", "-ck", "Secret1"}},
        {"after --", {"edge", "--", "-k", "Secret1"}, {"edge", "--", "-k", "Secret1"}},
        {"last word", {"edge", "-f", "-k"}, {"edge", "-f", "-k"}},
        {"two keys", {"edge", "-k", "One", "-k", "Two"}, {"edge", "-k", "", "-k", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The key is erased in place through the argv pointers, so each case works on a copy, and
        // that same copy is compared afterwards.
        std::vector<std::string> args = c.args;
        auto argv = as_argv(args);
        edge_hide_key_args(static_cast<int>(args.size()), argv.data());
        // Every byte of the key is zero, not just the first: the words keep their length.
        std::vector<std::string> expected = c.after;
        // "Secret1" becomes an expected word of seven zero bytes. std::string compares its full
        // length, zero bytes included, so a word with only its first byte cleared, leaving
        // "ecret1" behind it, would not match.
        for (size_t i = 0; i < expected.size() && i < args.size(); ++i) expected[i].resize(args[i].size(), '\0');
        EXPECT_EQ(args, expected);
    }
}

// With "edge" in front that makes 41 words. None holds a blank, a # or a leading @, so flattening
// and splitting must give back exactly the input.
TEST_F(EdgeOptions, FortyArgumentsSurviveTheVectorGrowing) {
    std::vector<std::string> args = {"edge"};
    for (int i = 0; i < 40; ++i) args.push_back(std::string("w").append(std::to_string(i)));
    EXPECT_EQ(split_words(args), args);
}

// The checks run on both results rather than comparing one with the other, so an error common to
// the two routes is noticed too. The mode is "static" because the address has no prefix.
TEST_F(EdgeOptions, ParameterFileMatchesTheSameWordsGivenDirectly) {
    const std::string f = dir_.write("opts", "-l host:7654   # comment\n-a 10.0.0.1\n");
    auto from_file = parse({"edge", "-c", "net", "-f", "@" + f});
    auto direct = parse({"edge", "-c", "net", "-f", "-l", "host:7654", "-a", "10.0.0.1"});
    for (auto* p : {from_file.get(), direct.get()}) {
        EXPECT_STREQ(reinterpret_cast<const char*>(p->eee->community), "net");
        EXPECT_EQ(p->eee->run_as_daemon, 0);
        EXPECT_EQ(p->eee->supernode_count, 1u);
        EXPECT_STREQ(p->eee->supernode_list[0], "host:7654");
        EXPECT_STREQ(p->s.ip_addr_str, "10.0.0.1");
        EXPECT_STREQ(p->s.ip_mode, "static");
    }
}

// The range is 10 to 120, both ends included. "-1" ends at 120 and not at 10, because as an
// unsigned number it is huge. "abc" gives the lower bound, just as zero would.
TEST_F(EdgeOptions, HolepunchIntervalIsClampedUnsigned) {
    const std::vector<std::pair<const char*, unsigned>> cases = {
        {"5", 10}, {"500", 120}, {"-1", 120}, {"abc", 10}, {"10", 10}, {"120", 120}, {"11", 11}, {"119", 119}};
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        // The temporary parsed edge lives until the end of the full statement, so its field can be
        // read through the returned pointer without naming it.
        EXPECT_EQ(parse({"edge", "-i", text})->eee->holepunch_interval, expected);
        EXPECT_EQ(parse({"edge", "--holepunch-interval", text})->eee->holepunch_interval, expected);
    }
}

// The community here has 19 characters and is more than the field takes. The parser still stores
// the cut text, so this test looks at the fields alone and not at s.refusal.
TEST_F(EdgeOptions, EachOptionLandsInItsField) {
    auto p = parse({"edge", "-d", "tap7", "-a", "dhcp:0.0.0.0", "-c", "0123456789abcdefXYZ", "-s", "255.255.0.0",
                    "-m", "02:00:00:00:00:01", "-M", "1280", "-t", "6000", "-p", "7000", "-u", "99", "-g", "98",
                    "-b", "-E", "-f", "-r", "-L", "auto", "-l", "a:1", "-l", "b:2", "-K", "/etc/ryx/keys"});
    EXPECT_STREQ(p->s.device_name, "tap7");
    EXPECT_STREQ(p->s.ip_mode, "dhcp");
    EXPECT_STREQ(p->s.ip_addr_str, "0.0.0.0");
    // A 16-character name fills the field completely, without a terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p->eee->community), 16), "0123456789abcdef");
    EXPECT_STREQ(p->s.netmask, "255.255.0.0");
    EXPECT_EQ(p->s.netmask_given, 1);
    EXPECT_STREQ(p->s.device_mac, "02:00:00:00:00:01");
    EXPECT_EQ(p->s.mtu, 1280);
    EXPECT_EQ(p->s.mgmt_port, 6000);
    EXPECT_EQ(p->s.local_port, 7000);
    EXPECT_EQ(p->s.uid, 99);
    EXPECT_EQ(p->s.gid, 98);
    // -b, -E, -f and -r take no value. -b and -r switch their field on, while -E and -f switch
    // theirs off: -E stops the dropping of multicast and -f the running as a daemon.
    EXPECT_EQ(p->eee->reresolve_supernode, 1);
    EXPECT_EQ(p->eee->drop_multicast, 0);
    EXPECT_EQ(p->eee->run_as_daemon, 0);
    EXPECT_EQ(p->eee->forward_routed, 1);
    // -L sets two fields, a flag and the text. "auto" is kept as the word itself at this stage.
    EXPECT_EQ(p->eee->local_ip_enabled, 1);
    EXPECT_STREQ(p->eee->local_ip_str, "auto");
    EXPECT_EQ(p->eee->supernode_count, 2u);
    EXPECT_STREQ(p->eee->supernode_list[0], "a:1");
    EXPECT_STREQ(p->eee->supernode_list[1], "b:2");
    EXPECT_STREQ(p->eee->keyfile, "/etc/ryx/keys");
    // Neither -k nor RYX_KEY is given here, and -K stores its path in keyfile without setting a
    // key.
    EXPECT_EQ(p->s.encrypt_key, nullptr);
}

TEST_F(EdgeOptions, LongOptionsActLikeTheirShortForms) {
    // Read before parse(), because --verbose raises the global while the options are being
    // handled.
    const int level = traceLevel;
    auto p = parse({"edge", "--community", "net", "--supernode-list", "h:1", "--tun-device", "tapx", "--euid", "5",
                    "--egid", "6", "--local-ip", "10.0.0.5", "--verbose"});
    EXPECT_STREQ(reinterpret_cast<const char*>(p->eee->community), "net");
    EXPECT_STREQ(p->eee->supernode_list[0], "h:1");
    EXPECT_STREQ(p->s.device_name, "tapx");
    EXPECT_EQ(p->s.uid, 5);
    EXPECT_EQ(p->s.gid, 6);
    EXPECT_STREQ(p->eee->local_ip_str, "10.0.0.5");
    EXPECT_EQ(traceLevel, level + 1);
}

// Covers how -a is split and how over-long texts are cut. Only the stored fields are checked; that
// some of these values are also refused is the matter of
// UnusableValuesAreRefusedWithTheOptionNamed.
TEST_F(EdgeOptions, AddressModeAndTextsAreCutToTheirFields) {
    struct a_case {
        const char* arg;
        const char* mode;
        const char* addr;
    };
    // The split is at the first colon, so "a:b:c" gives mode "a" and address "b:c". Without a
    // colon the mode is "static". Mode and address each keep at most 15 characters: the
    // 21-character mode shrinks to "averyveryverylo", and "123.123.123.123.123" loses its last
    // group.
    const a_case cases[] = {
        {"10.1.2.3", "static", "10.1.2.3"},
        {"static:10.1.2.3", "static", "10.1.2.3"},
        {"dhcp:0.0.0.0", "dhcp", "0.0.0.0"},
        {"a:b:c", "a", "b:c"},
        {"averyveryverylongmode:1.2.3.4", "averyveryverylo", "1.2.3.4"},
        {"123.123.123.123.123", "static", "123.123.123.123"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        auto p = parse({"edge", "-a", c.arg});
        EXPECT_STREQ(p->s.ip_mode, c.mode);
        EXPECT_STREQ(p->s.ip_addr_str, c.addr);
    }
    // Inputs of 26, 60 and 300 characters must end up as 15, 47 and 255. strlen only works if the
    // cut text still has its terminator, so these lengths also show that the last byte of the
    // field is left for it.
    auto p = parse({"edge", "-d", "a-very-long-interface-name", "-l", std::string(60, 'h'), "-K", std::string(300, 'k')});
    EXPECT_EQ(strlen(p->s.device_name), 15u);
    EXPECT_EQ(strlen(p->eee->supernode_list[0]), 47u);
    EXPECT_EQ(strlen(p->eee->keyfile), 255u);
}

TEST_F(EdgeOptions, DefaultsAndKeySources) {
    // Parsed before the variable is set below, so a null key here is the true default.
    auto plain = parse({"edge"});
    EXPECT_STREQ(plain->s.device_name, "edge0");
    EXPECT_STREQ(plain->s.ip_mode, "static");
    EXPECT_STREQ(plain->s.netmask, "255.255.255.0");
    EXPECT_EQ(plain->s.mtu, 1400);
    EXPECT_EQ(plain->s.mgmt_port, 5644);
    EXPECT_EQ(plain->s.encrypt_key, nullptr);
    EXPECT_EQ(plain->eee->holepunch_interval, 25u);

    // The variable stays set for the rest of the test. The last parse therefore shows two things
    // at once: -k takes precedence over RYX_KEY, and a later -k replaces an earlier one.
    setenv("RYX_KEY", "from-env", 1);
    auto env = parse({"edge"});
    ASSERT_NE(env->s.encrypt_key, nullptr);
    EXPECT_STREQ(env->s.encrypt_key, "from-env");
    auto replaced = parse({"edge", "-k", "first", "-k", "second"});
    ASSERT_NE(replaced->s.encrypt_key, nullptr);
    EXPECT_STREQ(replaced->s.encrypt_key, "second");
}

TEST_F(EdgeOptions, SecondNetmaskWarnsAndWins) {
    // Must exist before parse() runs, since the warning is logged while the options are handled.
    // One warning is expected for two masks: the first -s is silent.
    log_capture logs;
    auto p = parse({"edge", "-s", "255.0.0.0", "-s", "255.255.0.0"});
    EXPECT_STREQ(p->s.netmask, "255.255.0.0");
    EXPECT_EQ(logs.count("WARNING: Multiple subnet masks supplied."), 1u);
}

// -R stands both first and last, so it must neither swallow the word after it nor need one. The
// result is compared field by field with a parse that lacks it.
TEST_F(EdgeOptions, IgnoredOptionsChangeNothing) {
    auto base = parse({"edge", "-c", "net", "-a", "10.0.0.1"});
    auto noisy = parse({"edge", "-R", "-c", "net", "-a", "10.0.0.1", "-R"});
    EXPECT_STREQ(noisy->s.refusal, "");
    // Compares all 16 bytes, including those behind "net", so the rest of the field must have the
    // same content in both edges.
    EXPECT_EQ(memcmp(base->eee->community, noisy->eee->community, 16), 0);
    EXPECT_STREQ(base->s.ip_addr_str, noisy->s.ip_addr_str);
    EXPECT_STREQ(base->s.ip_mode, noisy->s.ip_mode);
    EXPECT_STREQ(base->s.device_name, noisy->s.device_name);
    EXPECT_STREQ(base->s.netmask, noisy->s.netmask);
    EXPECT_EQ(base->s.mtu, noisy->s.mtu);
    EXPECT_EQ(base->s.mgmt_port, noisy->s.mgmt_port);
    EXPECT_EQ(base->eee->run_as_daemon, noisy->eee->run_as_daemon);
    EXPECT_EQ(base->eee->drop_multicast, noisy->eee->drop_multicast);
    EXPECT_EQ(base->eee->forward_routed, noisy->eee->forward_routed);
    EXPECT_EQ(base->eee->supernode_count, noisy->eee->supernode_count);
    EXPECT_EQ(base->eee->holepunch_interval, noisy->eee->holepunch_interval);
    EXPECT_EQ(traceLevel, saved_level_);
}

// Options take effect in the order given, and the notice about a supernode is printed while -l is
// handled. From level 2, two -v before -l give 4 and the notice appears; one gives 3 and it does
// not. A -v after -l comes too late for it.
TEST_F(EdgeOptions, VerbosityOnlyCountsForLaterOptions) {
    struct v_case {
        std::vector<std::string> args;
        bool notice;
    };
    const v_case cases[] = {
        {{"edge", "-l", "host:1", "-v", "-v", "-v", "-v"}, false},
        {{"edge", "-v", "-v", "-l", "host:1"}, true},
        {{"edge", "-v", "-l", "host:1", "-v"}, false},
    };
    for (const auto& c : cases) {
        // Each parse leaves the global raised, after the first case at 6, so every case starts
        // again from a known level.
        traceLevel = 2;
        testing::internal::CaptureStdout();
        parse(c.args);
        // Ends the capture before the check, so that a failure message from EXPECT_EQ goes to the
        // real standard output and not into the captured text.
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("Adding supernode[0] = host:1") != std::string::npos, c.notice) << out;
    }
}

// An IPv6 -a comes beside the IPv4 one, in either order, and changes neither it nor the mode.
TEST_F(EdgeOptions, Ipv6AddressComesBesideTheIpv4One) {
    // The vector type is spelled out because a range-for cannot deduce it from nested braces.
    for (const auto& args : {std::vector<std::string>{"edge", "-c", "n", "-a", "10.0.0.1", "-a", "fd00::1/64"},
                             std::vector<std::string>{"edge", "-c", "n", "-a", "fd00::1/64", "-a", "10.0.0.1"}}) {
        auto p = parse(args);
        EXPECT_STREQ(p->s.refusal, "");
        EXPECT_STREQ(p->s.ip_addr_str, "10.0.0.1");
        EXPECT_STREQ(p->s.ip_mode, "static");
        EXPECT_STREQ(p->s.ip6_addr_str, "fd00::1/64");
        // Zero means that nothing required is missing, -1 that something is.
        EXPECT_EQ(edge_check_required(p->eee.get(), &p->s), 0);
    }
    // A mode prefix is taken off an IPv6 address too, although the address has colons of its own.
    // In "fd00::1/64" above, the text before the first colon is not taken for a mode.
    auto with_mode = parse({"edge", "-a", "static:2001:db8::7"});
    EXPECT_STREQ(with_mode->s.ip6_addr_str, "2001:db8::7");
    // Alone it is not enough: the edge needs its IPv4 address, and says so.
    auto only_v6 = parse({"edge", "-c", "n", "-a", "fd00::1"});
    EXPECT_EQ(edge_check_required(only_v6->eee.get(), &only_v6->s), -1);
    EXPECT_NE(std::string(edge_missing_option(only_v6->eee.get(), &only_v6->s)).find("IPv4"), std::string::npos);
}

// The check asks for -c and -a. The first case passes with no -l at all, so a missing supernode is
// not reported by it.
TEST_F(EdgeOptions, MissingSettingsAreFoundBeforeStartUp) {
    auto all = parse({"edge", "-c", "n", "-a", "1.2.3.4"});
    EXPECT_EQ(edge_check_required(all->eee.get(), &all->s), 0);
    auto no_c = parse({"edge", "-a", "1.2.3.4"});
    EXPECT_EQ(edge_check_required(no_c->eee.get(), &no_c->s), -1);
    auto no_a = parse({"edge", "-c", "n"});
    EXPECT_EQ(edge_check_required(no_a->eee.get(), &no_a->s), -1);
    // -d has a default; an empty word vanishes in the flattening, so it cannot clear it.
    auto empty_d = parse({"edge", "-c", "n", "-a", "1.2.3.4", "-d", ""});
    EXPECT_STREQ(empty_d->s.device_name, "edge0");
}

// Each value either passes or is refused with one line naming the option and the reason; the
// boundaries pass, one step past them does not.
TEST_F(EdgeOptions, UnusableValuesAreRefusedWithTheOptionNamed) {
    // refusal is compared as a prefix, so a full sentence is given once per kind of message and
    // the other rows stop after the telling part.
    struct v_case {
        std::vector<std::string> args;
        std::string refusal;   // start of the refusal, or "" when the values can work
    };
    // sn47 is 45 letters and ":1", 47 characters in all, the longest supernode text that passes.
    // The table puts one "h" in front to get the refused 48. c16 and c17 do the same for the
    // community name.
    const std::string c16(16, 'c'), c17(17, 'c'), sn47 = std::string(45, 'h') + ":1";
    // Rows that expect "" pack several good values into one command line; since the first unusable
    // value is reported, an empty refusal clears them all. Values are judged before they are cut:
    // the five-group address is quoted in full, though its field holds 15 characters. "host 7654"
    // becomes two words in the flattening, so -l sees "host" and misses the port before the second
    // word is looked at. "--comm" and "--verb" are abbreviations that fit one long option each.
    const v_case cases[] = {
        {{"-M", "68", "-M", "1950", "-t", "65535", "-p", "0", "-p", "65535"}, ""},
        {{"-M", "0"}, "-M 0: the MTU must be a number from 68 to 1950"},
        {{"-M", "abc"}, "-M abc: the MTU must be"},
        {{"-M", "1951"}, "-M 1951: the MTU must be"},
        {{"-M", "9000"}, "-M 9000: the MTU must be"},
        {{"-M", "65535"}, "-M 65535: the MTU must be"},
        {{"-M", "1400x"}, "-M 1400x: the MTU must be"},
        {{"-M", "-1400"}, "-M -1400: the MTU must be"},
        {{"-a", "10.99.9.3", "-a", "static:10.1.2.3", "-a", "dhcp:0.0.0.0", "-a", "DHCP:10.0.0.1"}, ""},
        {{"-a", "10.99.9.300"}, "-a 10.99.9.300: '10.99.9.300' is not an IPv4 address"},
        {{"-a", "fd00::1", "-a", "static:fd00::1/64", "-a", "2001:db8::1/128", "-a", "fe80::1/0"}, ""},
        {{"-a", "fd00::1/129"}, "-a fd00::1/129: the IPv6 prefix length must be a number from 0 to 128"},
        {{"-a", "fd00::1/"}, "-a fd00::1/: the IPv6 prefix length must be"},
        {{"-a", "fd00::1/x"}, "-a fd00::1/x: the IPv6 prefix length must be"},
        {{"-a", "dhcp:fd00::1"}, "-a dhcp:fd00::1: DHCP assigns IPv4 addresses only"},
        {{"-a", "123.123.123.123.123"}, "-a 123.123.123.123.123: '123.123.123.123.123' is not"},
        {{"-a", "averyveryverylongmode:1.2.3.4"}, "-a averyveryverylongmode:1.2.3.4: the address mode is longer"},
        {{"-a", "dhcp:"}, "-a dhcp:: '' is not an IPv4 address"},
        {{"-s", "255.255.255.252"}, ""},
        {{"-s", "255.0.255.0"}, "-s 255.0.255.0: the netmask's one bits must come first"},
        {{"-s", "/24"}, "-s /24: not a netmask"},
        {{"-m", "02:00:00:00:00:01", "-m", "random", "-m", "0A:Bc:00:00:00:01"}, ""},
        {{"-m", "01:02:03:04:05:06"}, "-m 01:02:03:04:05:06: a multicast address"},
        {{"-m", "ff:ff:ff:ff:ff:ff"}, "-m ff:ff:ff:ff:ff:ff: a multicast address"},
        {{"-m", "00:00:00:00:00:00"}, "-m 00:00:00:00:00:00: the all-zero address"},
        {{"-m", "02:00:00:00:00"}, "-m 02:00:00:00:00: not a MAC address"},
        {{"-m", "02-00-00-00-00-01"}, "-m 02-00-00-00-00-01: not a MAC address"},
        {{"-m", "02:00:00:00:00:0g"}, "-m 02:00:00:00:00:0g: not a MAC address"},
        {{"-l", "sn.example.net:1", "-l", sn47}, ""},
        {{"-l", "sn.example.net"}, "-l sn.example.net: no port"},
        {{"-l", ":7654"}, "-l :7654: no host"},
        {{"-l", "host:99999"}, "-l host:99999: the port must be a number from 1 to 65535"},
        {{"-l", "host:0"}, "-l host:0: the port must be"},
        {{"-l", "host:7654x"}, "-l host:7654x: the port must be"},
        {{"-l", "host:1:2"}, "-l host:1:2: the port must be"},
        {{"-l", "h" + sn47}, "-l h" + std::string(45, 'h') + ":1: longer than 47 characters"},
        {{"-l", "host 7654"}, "-l host: no port"},
        {{"-l", "[2001:db8::1]:7654", "-l", "[2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff]:65535"}, ""},
        {{"-l", "[2001:db8::1]"}, "-l [2001:db8::1]: no port"},
        {{"-l", "[2001:db8::1]7654"}, "-l [2001:db8::1]7654: no port"},
        {{"-l", "[2001:db8::1]:x"}, "-l [2001:db8::1]:x: the port must be"},
        {{"-l", "[2001:db8::1:7654"}, "-l [2001:db8::1:7654: no host in the brackets"},
        {{"-l", "[]:7654"}, "-l []:7654: no host in the brackets"},
        {{"-l", "host:7654 extra"}, "stray word 'extra' after -l: option values are single words"},
        {{"-k", "my secret key"}, "stray word after -k (not shown)"},
        {{"-c", "net", "stray"}, "stray word 'stray' after -c"},
        {{"stray", "-c", "net"}, "stray word 'stray' on the command line"},
        // A misspelt option must not start an edge without it (an unencrypted one, for --keyfile);
        // a value after '=' may be key text and is never shown.
        {{"--keyfile=/etc/ryx/plant.keys", "-c", "net"}, "unrecognized option '--keyfile'"},
        {{"--bogus"}, "unrecognized option '--bogus'"},
        {{"--key=secret"}, "unrecognized option '--key'"},
        {{"-c", "net", "-Z"}, "unrecognized option '-Z'"},
        {{"-vZ"}, "unrecognized option '-Z'"},
        {{"-c", "net", "-l"}, "-l needs a value"},
        {{"--community"}, "-c needs a value"},
        {{"--comm", "net", "--verb", "-R"}, ""},
        {{"-c", c16}, ""},
        {{"-c", c17}, "-c " + c17 + ": the community name is longer than 16 characters"},
        {{"-d", "edge%d", "-d", "abcdefghijklmno"}, ""},
        {{"-d", "abcdefghijklmnop"}, "-d abcdefghijklmnop: the interface name is longer than 15"},
        {{"-d", "edge/1"}, "-d edge/1: not a valid interface name"},
        {{"-d", ".."}, "-d ..: not a valid interface name"},
        {{"-t", "0"}, "-t 0: the console port must be a number from 1 to 65535"},
        {{"-t", "65536"}, "-t 65536: the console port must be"},
        {{"-t", "abc"}, "-t abc: the console port must be"},
        {{"-p", "70000"}, "-p 70000: the UDP port (0: any) must be"},
        // The first unusable value is the one reported.
        {{"-M", "0", "-t", "0"}, "-M 0:"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"edge"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The rows have no description, so the joined words serve as the label of a failure.
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        auto p = parse(args);
        const std::string refusal = p->s.refusal;
        if (c.refusal.empty()) {
            EXPECT_EQ(refusal, "");
        } else {
            // rfind with start position 0 can match only at the very beginning, so a result of 0
            // means that the refusal starts with the expected text. Anything else gives npos.
            EXPECT_EQ(refusal.rfind(c.refusal, 0), 0u) << refusal;
            EXPECT_EQ(refusal.find('\n'), std::string::npos) << "one line";
        }
        // Checked for every row. The rows with key text use the word "secret" for it, so this one
        // search covers them.
        EXPECT_EQ(refusal.find("secret"), std::string::npos) << "no key text in a refusal";
    }
}

// ---- cases that end the process: the real binary ----

struct run_result {
    int status = -1;   // exit status, or -1 when it did not exit normally in time
    std::string out;
    std::string err;
};

// Runs the edge binary as a child, collects its standard output and error through two pipes, and
// gives it ten seconds to finish. The child sees just PATH and the entries of env, so a RYX_KEY in
// the tester's own environment cannot change the outcome. If the pipes cannot be made, the result
// keeps status -1, which no expected exit status equals.
run_result run_edge(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    const char* dir = getenv("RYX_BINARY_DIR");
    // An environment variable at run time goes before the folder compiled in under the same name.
    const std::string binary = std::string(dir != nullptr ? dir : RYX_BINARY_DIR) + "/core/edge";
    run_result r;
    int out_pipe[2], err_pipe[2];
    // With O_CLOEXEC the original pipe ends close in the child at execve. The copies that dup2
    // puts on 1 and 2 do not inherit the flag and stay open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return r;

    std::vector<std::string> argv_s = {binary};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // May put other words in front of the binary, so the pointer vector is built only after this
    // step, and argv[0] is whatever program comes first. execve does not search PATH, so that has
    // to be a usable path.
    argv_s = with_emulator(argv_s);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The argument and environment vectors are complete before the fork, so the child only has to
    // call dup2, execve and _exit.
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails. _exit leaves out the exit handlers and stream flushing
        // of the test program, whose buffered output would otherwise appear twice. 127 is the
        // status a shell gives for a command not found.
        _exit(127);
    }
    // As long as the parent holds the write ends, read never reports the end of the stream, and
    // every run would last until the deadline.
    close(out_pipe[1]);
    close(err_pipe[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    // Both streams are read in one loop. Reading one to its end first could leave the child
    // blocked on the other once that pipe is full.
    while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
        // The wait is 100 ms at most, so the deadline is looked at again even when the child says
        // nothing. A timeout and an interrupted call both just go round once more.
        if (poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A pipe whose writers are gone may report POLLHUP without POLLIN, so both are
            // accepted; the read then returns 0. A finished stream has fd -1, which poll ignores.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            // End of stream and a read error are handled alike: the stream is finished. The end
            // comes only when no process holds the write end any more, so an edge left running in
            // the background with these streams would keep the loop going until the deadline.
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    // Still open here are only streams that had not ended by the deadline.
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    // Without it the waitpid below could block for good on a child that ran out of time. When both
    // streams have ended the child is left to exit by itself, so its own status is kept.
    if (open_fds > 0) kill(pid, SIGKILL);   // our own child, by its PID
    waitpid(pid, &status, 0);
    // A run that hit the deadline keeps -1 even if the child managed to exit in the meantime, and
    // so does one ended by a signal.
    if (open_fds == 0 && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

// The complete help text, compared byte for byte, so a change to the usage output has to be made
// here too. Version, system name and build date come from the macros of version.h, so a new build
// does not upset the comparison. The cases with a missing -c or -a expect the same text.
std::string expected_usage() {
    std::string u = std::string("Welcome to ryx v.") + RYX_VERSION + " for " + RYX_OSNAME + "\nBuilt on " +
                    RYX_BUILDDATE + "\nCopyright (C) ryx project\n\n";
    u += "edge -d <tun device> -a [static:|dhcp:]<tun IP address> -c <community> [-k <encrypt key> | -K <key "
         "file>] [-s <netmask>] [-u <uid> -g <gid>][-f][-m <MAC address>]\n-l <supernode host:port> [-p <local "
         "port>] [-M <mtu>] [-r] [-E] [-v] [-t <mgmt port>] [-b] [-h]\n\n"
         "-d <tun device>          | tun device name\n"
         "-a <mode:address>        | Set interface address. For DHCP use '-r -a dhcp:0.0.0.0'\n"
         "-c <community>           | ryx community name the edge belongs to.\n"
         "-k <encrypt key>         | Encryption key (ASCII) - also RYX_KEY=<encrypt key>. Not with -K.\n"
         "-K <key file>            | Specify a key schedule file to load. Not with -k.\n"
         "-s <netmask>             | Edge interface netmask in dotted decimal notation (255.255.255.0).\n"
         "-l <supernode host:port> | Supernode IP:port\n"
         "-L <local_ip>            | Add local ip to bypass between same nat problem\n"
         "-i <interval>            | Set the NAT hole-punch interval (default 20seconds)\n"
         "-b                       | Periodically resolve supernode IP\n"
         "                         : (when supernodes are running on dynamic IPs)\n"
         "-p <local port>          | Fixed local UDP port.\n"
         "-u <UID>                 | User ID (numeric) to use when privileges are dropped.\n"
         "-g <GID>                 | Group ID (numeric) to use when privileges are dropped.\n"
         "-f                       | Do not fork and run as a daemon; rather run in foreground.\n"
         "-m <MAC address>         | Fix MAC address for the TAP interface (otherwise it may be random)\n"
         "                         : eg. -m 01:02:03:04:05:06\n"
         "-M <mtu>                 | Specify ryx MTU of edge interface (default 1400).\n"
         "-r                       | Enable packet forwarding through ryx community.\n"
         "-E                       | Accept multicast MAC addresses (default=drop).\n"
         "-v                       | Make more verbose. Repeat as required.\n"
         "-t                       | Management UDP Port (for multiple edges on a machine).\n"
         "\nEnvironment variables:\n"
         "  RYX_KEY                | Encryption key (ASCII). Not with -K or -k.\n";
    return u;
}

// Help that was asked for is a success: status 0 and nothing on standard error. The same text
// after a missing option comes with status 1 and an error line.
TEST_F(EdgeOptions, HelpPrintsBannerAndUsageAndExitsZero) {
    for (const char* opt : {"-h", "--help"}) {
        SCOPED_TRACE(opt);
        const run_result r = run_edge({opt});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expected_usage());
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(EdgeOptions, ProcessEndingCases) {
    // Refused because of the @ itself, so no file called "other" has to exist.
    const std::string nested = dir_.write("nested", "-c net\n-f @other\n");
    const std::string keys = dir_.write("keys", "0 2000000000 2 0_00112233\n");
    const std::string missing = dir_.path() + "/no-such-file";
    // Two of these go on one command line, 8000 characters before any blank between them, which is
    // more than the flattened line may hold.
    const std::string long_arg(4000, 'z');
    struct end_case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string out_has;   // in standard output, empty: anything
        bool out_exact;        // standard output is out_has and nothing else
        std::string err_is;    // standard error exactly, "*": anything
    };
    // Expected for each way of giving both a key and a key file. Where -K is handled first, the
    // keyfile line comes before it; with -k in front, the conflict is found before that line is
    // printed.
    const std::string conflict = "Error: -K and -k options are mutually exclusive.\n";
    const std::string keyfile_note = "keyfile = '" + keys + "'\n";
    // Errors from the flattening are expected on standard output with standard error empty, those
    // from the options on standard error. Messages name the short option, so "--euid=" is reported
    // as -u. 4294967295 is above the largest int, 2147483647, and as a 32-bit int it would read as
    // -1, the id the row before it refuses.
    const std::vector<end_case> cases = {
        {"-K then -k", {"-K", keys, "-k", "secret"}, {}, 1, "", false, keyfile_note + conflict},
        {"-k then -K", {"-k", "secret", "-K", keys}, {}, 1, "", false, conflict},
        {"RYX_KEY with -K", {"-K", keys}, {"RYX_KEY=secret"}, 1, "", false, conflict},
        {"three supernodes", {"-l", "a:1", "-l", "b:2", "-l", "c:3"}, {}, 1, "", false, "Too many supernodes!\n"},
        {"@ inside a parameter file", {"-c", "x", "@" + nested}, {}, 1, "ERROR: @file in file nesting is not supported",
         false, ""},
        {"missing parameter file", {"@" + missing}, {}, 1,
         "ERROR: parameter file " + missing + " not found/unable to access", false, ""},
        {"line too long", {long_arg, long_arg}, {}, 1, "ERROR: too many argument", false, ""},
        // Without -f too: the check comes before detaching, so the text reaches the terminal.
        {"missing -c", {"-a", "10.0.0.1", "-l", "h:1"}, {}, 1, expected_usage(), true,
         "Error: missing -c <community>\n"},
        {"missing -a", {"-f", "-c", "net"}, {}, 1, expected_usage(), true, "Error: missing -a <mode:address>\n"},
        // A user name would otherwise read as uid 0, and the edge would silently stay root.
        {"user name for -u", {"-f", "-c", "net", "-u", "nobody"}, {}, 1, "", false,
         "Error: -u needs a numeric id, not 'nobody'.\n"},
        {"trailing text in -g", {"-f", "-c", "net", "-g", "65534x"}, {}, 1, "", false,
         "Error: -g needs a numeric id, not '65534x'.\n"},
        {"empty --euid", {"-f", "-c", "net", "--euid="}, {}, 1, "", false, "Error: -u needs a numeric id, not ''.\n"},
        // -1 is the id setreuid leaves unchanged: the edge would stay root as well.
        {"negative -u", {"-f", "-c", "net", "-u", "-1"}, {}, 1, "", false, "Error: -u needs a numeric id, not '-1'.\n"},
        {"-g beyond int", {"-f", "-c", "net", "-g", "4294967295"}, {}, 1, "", false,
         "Error: -g needs a numeric id, not '4294967295'.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const run_result r = run_edge(c.args, c.env);
        EXPECT_EQ(r.status, c.status);
        if (c.out_exact) {
            EXPECT_EQ(r.out, c.out_has);
        } else if (!c.out_has.empty()) {
            // Used where the text sits among other output, such as a log line with more around it.
            // Rows with an empty out_has skip the check.
            EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
        }
        if (c.err_is != "*") {
            EXPECT_EQ(r.err, c.err_is);
        }
        // Holds for all rows, whatever else they expect: key text from -k or RYX_KEY must not be
        // printed on either stream, not even by a run that fails because of it.
        EXPECT_EQ(r.out.find("secret"), std::string::npos);
        EXPECT_EQ(r.err.find("secret"), std::string::npos);
    }
}

}  // namespace
