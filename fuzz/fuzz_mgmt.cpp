// The console: one datagram of up to 2048 bytes sent to a real loopback console socket, then
// readFromMgmtSocket. The edge has peers in both tables (for "peers" and "mangle_peer"), a main
// socket (for "localip") and a key schedule file holding a Twofish and an AES key (for "reload").
// Every reply is read back and checked: none is longer than the console buffer, and none, like no
// log line, holds the Twofish key text of the schedule.
// After "stop" the harness sets keep_running again; verbosity is restored after every input.
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/edge.h"
#include "fuzz/fuzz_support.h"
#include "host/clock.h"
#include "host/sockets.h"
#include "host/trace.h"
#include "peers/peer_table.h"
#include "transforms/transop_select.h"

namespace {

struct harness_t {
    std::unique_ptr<edge_context_t> eee = std::make_unique<edge_context_t>();
    int client = -1;
    int sn_fd = -1;
    uint16_t mgmt_port = 0;
    ryx_sock_t sn{};
};

peer_info_t* new_peer(const uint8_t* mac, const ryx_sock_t& sock) {
    auto* p = static_cast<peer_info_t*>(calloc(1, sizeof(peer_info_t)));
    FUZZ_CHECK(p != nullptr);
    memcpy(p->mac, mac, 6);
    p->sock = sock;
    p->last_contact = fuzz::NOW - 3;
    p->timeout = 120;
    return p;
}

harness_t* setup() {
    auto* h = new harness_t;
    edge_context_t* e = h->eee.get();
    fuzz::init_edge(e);

    uint16_t port = 0;
    e->main_sock = fuzz::loopback_udp(&port);
    h->sn_fd = fuzz::loopback_udp(&port);
    h->sn = fuzz::loopback_sock(port);
    e->supernode_sock = h->sn;
    // The console socket exactly as the edge opens it: loopback only, here on an ephemeral port.
    e->mgmt_sock = open_socket(0, 0);
    FUZZ_CHECK(e->mgmt_sock >= 0);
    sockaddr_in sa{};
    socklen_t sl = sizeof(sa);
    FUZZ_CHECK(getsockname(e->mgmt_sock, reinterpret_cast<sockaddr*>(&sa), &sl) == 0);
    FUZZ_CHECK(sa.sin_addr.s_addr == htonl(INADDR_LOOPBACK));
    h->mgmt_port = ntohs(sa.sin_port);
    fuzz::allow_loopback_port(h->mgmt_port);
    h->client = fuzz::loopback_udp(nullptr);
    FUZZ_CHECK(e->main_sock >= 0 && h->sn_fd >= 0 && h->client >= 0);

    std::string path_text = fuzz::temp_template("mgmt-keys");
    char* path = path_text.data();
    const int fd = mkstemp(path);
    FUZZ_CHECK(fd >= 0);
    close(fd);
    fuzz::put_file(path, reinterpret_cast<const uint8_t*>(fuzz::SCHEDULE), sizeof(fuzz::SCHEDULE) - 1);
    snprintf(e->keyfile, sizeof(e->keyfile), "%s", path);
    FUZZ_CHECK(load_keyschedule(e) == 0);
    // The schedule's path is kept for "reload"; the file itself goes once the run ends.
    static std::string keyfile_path = path;
    atexit([] { unlink(keyfile_path.c_str()); });
    return h;
}

void reset(harness_t* h) {
    edge_context_t* e = h->eee.get();
    clear_hashed_peer_info_t_list(&e->known_peers);
    clear_hashed_peer_info_t_list(&e->pending_peers);
    sglib_hashed_peer_info_t_add(&e->known_peers, new_peer(fuzz::KNOWN_MAC, fuzz::loopback_sock(4000)));
    peer_info_t* p = new_peer(fuzz::PENDING_MAC, h->sn);
    p->candidates = static_cast<ryx_sock_t*>(calloc(2, sizeof(ryx_sock_t)));
    FUZZ_CHECK(p->candidates != nullptr);
    p->candidates[0] = fuzz::loopback_sock(4001);
    p->candidates[1] = fuzz::loopback_sock(4002);
    p->candidate_count = 2;
    sglib_hashed_peer_info_t_add(&e->pending_peers, p);
    sglib_hashed_peer_info_t_add(&e->pending_peers, new_peer(fuzz::BARE_MAC, h->sn));

    e->local_ip_enabled = 0;
    e->local_ip_str[0] = '\0';
    e->local_sock = ryx_sock_t{};
    keep_running = 1;
    traceLevel = TRACE_DEBUG;
    fuzz::sent_log().clear();
    fuzz::log_lines().clear();
}

bool holds(const std::vector<uint8_t>& bytes, std::string_view needle) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()).find(needle) !=
           std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static harness_t* h = setup();
    if (size > RYX_MGMT_BUF_SIZE) return -1;   // a console datagram is at most 2048 bytes
    reset(h);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(h->mgmt_port);
    FUZZ_CHECK(sendto(h->client, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
               static_cast<ssize_t>(size));
    fuzz::sent_log().clear();   // from here on, only what the console sends

    readFromMgmtSocket(h->eee.get());
    keep_running = 1;

    fuzz::drain(h->client);
    fuzz::drain(h->sn_fd);
    for (const auto& d : fuzz::sent_log()) {
        FUZZ_CHECK(d.bytes.size() <= RYX_MGMT_BUF_SIZE);
        FUZZ_CHECK(!holds(d.bytes, fuzz::SCHEDULE_TF_HEX));
    }
    FUZZ_CHECK(!fuzz::logs_contain(fuzz::SCHEDULE_TF_HEX));
    // The edge's own text fields stay terminated whatever the command held.
    FUZZ_CHECK(strnlen(h->eee->local_ip_str, sizeof(h->eee->local_ip_str)) < sizeof(h->eee->local_ip_str));
    return 0;
}
