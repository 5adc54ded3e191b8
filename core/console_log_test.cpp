// What ordinary console use leaves in the system log: the kept texts, each filed under the severity
// of what happened (a command obeyed is a notice, a listing is information), never as an error,
// so a monitor polling the console does not fill `journalctl -p err`. A real failure still is one.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <syslog.h>

#include "core/edge.h"
#include "host/sockets.h"
#include "tests/support/test_support.h"

namespace {

struct logged {
    int priority;
    std::string line;
};
std::vector<logged> seen;
void record(int priority, const char* line) { seen.push_back({priority, line}); }

TEST(ConsoleLog, CommandsKeepTheirTextButAreNotErrors) {
    trace_state_guard guard;
    test_edge eee;
    eee.get()->mgmt_sock = open_socket(0, 0);
    ASSERT_GE(eee.get()->mgmt_sock, 0);
    const uint16_t port = udp_local_port(eee.get()->mgmt_sock);
    udp_endpoint client;

    struct {
        const char* command;
        const char* line;
        int priority;
    } const cases[] = {
        {"peers", "ERROR: listing peers on mgmt socket", LOG_INFO},
        {"+verb", "ERROR: +verb traceLevel=3", LOG_NOTICE},
        {"-verb", "ERROR: -verb traceLevel=2", LOG_NOTICE},
        {"stop", "ERROR: stop command received.", LOG_NOTICE},
    };
    useSyslog = 1;
    trace_set_syslog_sink(record);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        seen.clear();
        traceLevel = c.command[0] == '-' ? 3 : 2;
        ASSERT_TRUE(udp_send(client.fd, port, c.command));
        readFromMgmtSocket(eee.get());
        (void)udp_drain(client.fd, 50);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].line, c.line);
        EXPECT_EQ(seen[0].priority, c.priority);
    }
    keep_running = 1;

    // A failure of the console itself stays an error.
    seen.clear();
    ::close(eee.get()->mgmt_sock);
    eee.get()->mgmt_sock = socket(AF_INET, SOCK_STREAM, 0);   // recvfrom on an unconnected stream fails
    readFromMgmtSocket(eee.get());
    trace_set_syslog_sink(nullptr);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].priority, LOG_ERR);
    EXPECT_EQ(seen[0].line.rfind("ERROR: mgmt recvfrom failed with ", 0), 0u) << seen[0].line;
}

}  // namespace
