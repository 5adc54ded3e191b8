// The service wrapper, context initialisation and the service-manager notice.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/edge.h"
#include "host/sockets.h"
#include "tests/support/test_support.h"

namespace {

// The four hooks below share this tally: an init hook adds 1 and a main hook adds 10, so one
// number shows which of them ran and how often. It has to be zeroed before each SCM_Start.
int hook_calls = 0;
int init_fails(int, char**) { ++hook_calls; return 1; }
int init_ok(int, char**) { ++hook_calls; return 0; }
int main_fails(int, char**) { hook_calls += 10; return -1; }
int main_ok(int, char**) { hook_calls += 10; return 0; }

TEST(EdgeService, ScmStartPassesFailuresOn) {
    struct scm_case {
        int (*init)(int, char**);
        int (*main)(int, char**);
        int result;
        int calls;   // 1 per init call, 10 per main call
    };
    // A null init is skipped, so main alone gives 10; init_ok followed by main_ok gives 1 + 10 =
    // 11. init_fails returns 1 yet SCM_Start must answer -1, so a failed init is not handed back
    // as the hook's own value.
    const scm_case cases[] = {
        {nullptr, main_ok, 0, 10},
        {nullptr, main_fails, -1, 10},   // a failed start-up must not look like an orderly stop
        {init_ok, main_ok, 0, 11},
        {init_fails, main_ok, -1, 1},    // main never runs
    };
    for (const auto& c : cases) {
        scm_service_t svc = {"t", "t", 0, 0, 0, c.init, c.main, edge_stop_hook};
        hook_calls = 0;
        EXPECT_EQ(SCM_Start(&svc, 0, nullptr), c.result);
        EXPECT_EQ(hook_calls, c.calls);
        // State is expected to be 1 in every row, even where init failed and main never ran.
        EXPECT_EQ(svc.state, 1);
    }
}

TEST(EdgeService, RecordAndStopHook) {
    EXPECT_STREQ(edge_service.name, "edge");
    EXPECT_STREQ(edge_service.description, "edge - ryx VPN Edge node");
    // With no init hook, SCM_Start goes straight to edge_main, like the nullptr rows above.
    EXPECT_EQ(edge_service.init_hook, nullptr);
    EXPECT_EQ(edge_service.main_hook, &edge_main);
    // Set first, so that the 0 checked below can only come from the stop hook. The flag is global,
    // hence it is raised again at the end for later tests.
    keep_running = 1;
    EXPECT_EQ(edge_service.stop_hook(), 0);
    EXPECT_EQ(keep_running, 0);
    keep_running = 1;
}

TEST(EdgeInit, FreshContext) {
    // The clock is pinned before the context is constructed, because start_time is taken during
    // construction.
    ryx_clock_pin(1'600'000'000);
    test_edge eee;
    ryx_clock_pin(0);
    EXPECT_EQ(eee->start_time, 1'600'000'000);
    EXPECT_EQ(eee->run_as_daemon, 1);
    // -1 marks a descriptor that is not open; 0 would be a valid one.
    EXPECT_EQ(eee->main_sock, -1);
    EXPECT_EQ(eee->mgmt_sock, -1);
    EXPECT_EQ(eee->device.fd, -1);
    EXPECT_EQ(eee->drop_multicast, 1);
    EXPECT_EQ(eee->holepunch_interval, 25u);
    EXPECT_EQ(eee->super_attempts, 3u);
    EXPECT_EQ(eee->tx_transop_idx, 0u);
    // Slot positions matter: the console statistics read slots 0, 1 and 2 by index under the
    // labels null, tf and aes.
    EXPECT_EQ(eee->transops[0].transform_id, TRANSFORM_ID_NULL);
    EXPECT_EQ(eee->transops[1].transform_id, TRANSFORM_ID_TWOFISH);
    EXPECT_EQ(eee->transops[2].transform_id, TRANSFORM_ID_AESCBC);
    EXPECT_EQ(eee->transops[3].transform_id, TRANSFORM_ID_GCM);
    for (int i = 4; i < TRANSOP_SLOTS; ++i) EXPECT_EQ(eee->transops[i].transform_id, 0);
    EXPECT_EQ(hashed_peer_list_t_size(&eee->known_peers), 0u);
    EXPECT_EQ(hashed_peer_list_t_size(&eee->pending_peers), 0u);
}

TEST(EdgeInit, ShutdownOfAHalfStartedEdgeClosesOnlyWhatIsOpen) {
    test_edge eee;
    eee->main_sock = open_socket(0, 0);
    ASSERT_GE(eee->main_sock, 0);
    // Shutdown overwrites main_sock with -1, so the number is kept here to ask the kernel about it
    // afterwards.
    const int fd = eee->main_sock;
    edge_shutdown(eee.get());
    EXPECT_EQ(eee->main_sock, -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the main socket was left open";
    edge_shutdown(eee.get());   // a second shutdown finds nothing to close or free
}

// A datagram socket standing in for the service manager.
class NotifySocket : public ::testing::Test {
protected:
    // The environment belongs to the whole process, so a leftover name would reach later tests.
    void TearDown() override { unsetenv("NOTIFY_SOCKET"); }
    // Binds a datagram socket to a file path, or to an abstract name when it starts with '@'. The
    // name must be non-empty and fit sun_path; the caller owns the returned descriptor.
    int listen_on(const std::string& name) {
        const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        memcpy(sa.sun_path, name.data(), name.size());
        if (name[0] == '@') sa.sun_path[0] = '\0';
        // The length covers exactly the name's bytes, since trailing zeros would count as part of
        // an abstract name. "@edge_notify_42" gives 15 bytes plus the offset of sun_path.
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
        return fd;
    }
    // Anything but exactly one datagram becomes text such as "<0 datagrams>", so a failed
    // comparison shows the count.
    static std::string receive(int fd) {
        const auto got = udp_drain(fd, 200);
        return got.size() == 1 ? got[0] : std::string("<").append(std::to_string(got.size())).append(" datagrams>");
    }
};

TEST_F(NotifySocket, SendsStateToPathAndAbstractSockets) {
    const std::string path = "/tmp/edge_notify_" + std::to_string(getpid());
    const std::string abstract = "@edge_notify_" + std::to_string(getpid());
    for (const std::string& name : {path, abstract}) {
        SCOPED_TRACE(name);
        // bind fails if the socket file already exists, and closing a socket does not remove its
        // file.
        unlink(path.c_str());
        unique_fd sock(listen_on(name));
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        EXPECT_EQ(edge_notify("READY=1"), 0);
        EXPECT_EQ(receive(sock.fd), "READY=1");
        EXPECT_EQ(edge_notify("STOPPING=1"), 0);
        EXPECT_EQ(receive(sock.fd), "STOPPING=1");
    }
    unlink(path.c_str());
}

TEST_F(NotifySocket, UnsetIsANoOpAndBadNamesFail) {
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(edge_notify("READY=1"), 0);
    // One name is neither absolute nor abstract, one lies in a missing directory, and the last, at
    // 201 bytes, is too long for sun_path.
    for (const std::string& bad : std::vector<std::string>{"relative/path", "/tmp/no-such-dir-" + std::to_string(getpid()) + "/sock",
                                  "/" + std::string(200, 'x')}) {
        SCOPED_TRACE(bad);
        setenv("NOTIFY_SOCKET", bad.c_str(), 1);
        // A new capture for each name, so the warning must come from this call.
        log_capture logs;
        EXPECT_EQ(edge_notify("READY=1"), -1);
        EXPECT_TRUE(logs.has("WARNING: NOTIFY_SOCKET"));
    }
}

// The status line follows the registration: sent when its text changes, never twice the same.
// A registration counts for three registration intervals after the supernode was last heard.
TEST_F(NotifySocket, StatusFollowsTheRegistrationAndRepeatsNothing) {
    const std::string path = "/tmp/edge_status_" + std::to_string(getpid());
    unlink(path.c_str());
    unique_fd sock(listen_on(path));
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    test_edge eee;
    eee->supernode_count = 2;
    strcpy(eee->supernode_list[0], "sn-a.example:7654");
    strcpy(eee->supernode_list[1], "192.0.2.7:7654");
    eee->holepunch_interval = 25;
    // Both ls and eee live through all the steps, so each row's expected output depends on the
    // rows before it; reordering them changes what must be sent.
    edge_loop_state ls = {0, 0, 0, 0};

    struct step {
        time_t now;
        time_t last_super;
        uint32_t idx;
        uint32_t count;
        const char* sent;   // "" when nothing may be sent
    } const steps[] = {
        {1000, 0, 0, 2, "STATUS=registering with supernode sn-a.example:7654"},
        {1001, 0, 0, 2, ""},
        {1001, 1001, 0, 2, "STATUS=registered with supernode sn-a.example:7654"},
        {1076, 1001, 0, 2, ""},   // 75 s: still within three intervals
        {1077, 1001, 0, 2, "STATUS=registering with supernode sn-a.example:7654"},
        {1078, 1001, 1, 2, "STATUS=registering with supernode 192.0.2.7:7654"},
        {1079, 1079, 1, 2, "STATUS=registered with supernode 192.0.2.7:7654"},
        {1080, 1079, 0, 0, "STATUS=no supernode configured (-l)"},
    };
    for (const step& st : steps) {
        SCOPED_TRACE(st.now);
        eee->last_super = st.last_super;
        eee->supernode_idx = st.idx;
        eee->supernode_count = st.count;
        edge_report_status(eee.get(), &ls, st.now);
        const auto got = udp_drain(sock.fd, 100);
        if (st.sent[0] == '\0') {
            // The message is evaluated only when the check fails, so front() is never called on an
            // empty result.
            EXPECT_TRUE(got.empty()) << got.front();
        } else {
            // Fatal, because the next line reads got[0].
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], st.sent);
        }
    }
    unlink(path.c_str());
}

}  // namespace
