// Shared pieces of the fuzz targets and of the seed generator: the fixed identities the harnesses
// set up (community, MACs, keys, cookie, clock), a check that turns a broken invariant into a crash
// libFuzzer records, quiet logging that still formats every line, and the loopback-only send guard.
// Nothing here allocates per input except the captured log lines, which are cleared per input.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "wire/codec.h"

// A broken invariant is as much a finding as a sanitizer report: abort so libFuzzer saves the input.
// The message goes out through the sanitizer's report channel, which stays open when the runs
// close the code's standard error.
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            char fuzz_msg_[512];                                                                   \
            snprintf(fuzz_msg_, sizeof(fuzz_msg_), "invariant failed at %s:%d: %s", __FILE__,      \
                     __LINE__, #cond);                                                             \
            __sanitizer_report_error_summary(fuzz_msg_);                                           \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

#include "context/edge_context.h"

namespace fuzz {

constexpr char COMMUNITY[] = "fuzznet";
constexpr char OTHER_COMMUNITY[] = "elsewhere";
constexpr time_t NOW = 1'700'000'000;

constexpr uint8_t OWN_MAC[6] = {0x02, 0xf0, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t KNOWN_MAC[6] = {0x02, 0xf0, 0x00, 0x00, 0x00, 0x02};      // known, at the peer socket
constexpr uint8_t KNOWN_FAR_MAC[6] = {0x02, 0xf0, 0x00, 0x00, 0x00, 0x03};  // known, at the stranger socket
constexpr uint8_t PENDING_MAC[6] = {0x02, 0xf0, 0x00, 0x00, 0x00, 0x04};    // pending, two candidates
constexpr uint8_t BARE_MAC[6] = {0x02, 0xf0, 0x00, 0x00, 0x00, 0x05};       // pending, no candidates yet
constexpr uint8_t NEW_MAC[6] = {0x02, 0xf0, 0x00, 0x00, 0x00, 0x06};        // in neither table

constexpr uint8_t SUPER_COOKIE[4] = {0x11, 0x22, 0x33, 0x44};

// The -k style key of the receive-path and Twofish targets (SA 0).
constexpr char TF_KEY[] = "fuzzing key text, SA zero";
// The AES-GCM key-schedule data of the AES-GCM target (SA 5).
constexpr char GCM_ENTRY[] = "5_a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
// Key schedule used by the console target's "reload": two Twofish entries.
constexpr char SCHEDULE_TF_HEX[] = "6b65797363686564756c656b6579746578742d746f2d68696465";
constexpr char SCHEDULE[] =
    "1600000000 1900000000 2 7_6b65797363686564756c656b6579746578742d746f2d68696465\n"
    "1600000000 1900000000 2 8_00112233445566778899aabbccddeeff\n";

// Secrets planted by the option-parsing target; neither may ever reach a log line.
constexpr char ENV_SECRET[] = "EnvSecret-9d1c7be0-not-for-logs";
constexpr char ARG_SECRET[] = "ArgSecret-51aa04f3-not-for-logs";

// Sender selector of the receive-path target (first input byte, modulo the count).
enum sender_sel : uint8_t { FROM_SUPERNODE = 0, FROM_PEER = 1, FROM_STRANGER = 2, FROM_ZERO = 3, SENDER_COUNT = 4 };

// Decoder selector of the decoder target (first input byte, modulo the count).
enum decoder_sel : uint8_t {
    DEC_COMMON,
    DEC_REGISTER,
    DEC_REGISTER_ACK,
    DEC_PACKET,
    DEC_REGISTER_SUPER,
    DEC_REGISTER_SUPER_ACK,
    DEC_QUERY_PEER,
    DEC_PEER_INFO,
    DEC_SOCK,
    DECODER_COUNT
};

// Logging at the highest level into a capture instead of stdout: every format string still runs
// on hostile values, and targets can search the lines for text that must never be logged.
void quiet_logging();

// A foreground edge context of the harness community and MAC, with logging quiet and the clock
// pinned, as every edge target starts from.
void init_edge(edge_context_t* e);
std::vector<std::string>& log_lines();
bool logs_contain(std::string_view needle);

// Sends from the harness's process are only let through to the loopback ports listed here; any
// other destination (addresses taken from fuzzed PEER_INFO, for instance) is swallowed and reported
// as sent, so a fuzz run never puts a datagram on a network or into someone else's port.
void allow_loopback_port(uint16_t port);
struct sent_datagram {
    std::vector<uint8_t> bytes;
    sockaddr_in dest;
    bool delivered;
};
std::vector<sent_datagram>& sent_log();   // every sendto since the last clear

int loopback_udp(uint16_t* port_out);           // non-blocking, bound to 127.0.0.1:0
int drain(int fd, size_t* max_len = nullptr);   // datagrams waiting on fd; their largest length
// a.b.c.d:port, every other byte zero (inline: the seed writer links nothing of the fuzz support)
inline ryx_sock_t sock4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    ryx_sock_t s{};
    s.family = AF_RYX_INET;
    s.port = port;
    s.addr[0] = a;
    s.addr[1] = b;
    s.addr[2] = c;
    s.addr[3] = d;
    return s;
}
ryx_sock_t loopback_sock(uint16_t port);
void put_file(const char* path, const uint8_t* data, size_t size);
// "$TMPDIR/fuzz-<what>-XXXXXX" (TMPDIR defaults to /tmp), for mkstemp and mkdtemp. scripts/fuzz
// points TMPDIR into the build tree and empties it after each run, since a crashed or timed-out
// run never removes its files.
std::string temp_template(const char* what);

}  // namespace fuzz
