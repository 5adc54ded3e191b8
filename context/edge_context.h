// The edge's single state record. One instance, owned by the edge's main routine from edge_init to
// shutdown and passed by pointer to every routine that needs edge state. The process-wide globals
// are keep_running, traceLevel and useSyslog.
#pragma once

#include <array>
#include <csignal>
#include <cstdint>
#include <ctime>

#include "context/limits.h"
#include "host/tuntap.h"
#include "peers/peer_table.h"
#include "peers/registration_state.h"
#include "transforms/transop.h"
#include "wire/codec.h"

// Written from the SIGTERM/SIGINT handler (through stop_hook) and by the console's "stop".
extern volatile sig_atomic_t keep_running;
extern const uint8_t broadcast_mac[6];

struct path_stats_t {
    uint32_t packets;        // since start, never reset
    uint32_t window_bytes;   // since the last rate computation
    uint32_t byte_rate;      // bytes per second over the last completed window
};

// Where every datagram the edge sends goes: ctx is the hook's own, buf holds len bytes, dest the
// overlay address. Returns what sendto returns. See edge_send.
using edge_send_fn = int (*)(void* ctx, const uint8_t* buf, size_t len, const ryx_sock_t* dest);
// Where every frame for the TAP device goes; returns what write returns. See edge_tap_write.
using edge_tap_fn = int (*)(void* ctx, const uint8_t* frame, size_t len);

struct edge_context_t {
    int run_as_daemon;
    uint8_t reresolve_supernode;
    ryx_sock_t supernode_sock;
    ryx_sock_t local_sock;
    uint32_t supernode_idx;
    uint32_t supernode_count;
    char supernode_list[RYX_EDGE_NUM_SUPERNODES][RYX_EDGE_SN_HOST_SIZE];
    char local_ip_str[48];
    int local_ip_enabled;
    int register_super_pending;
    community_t community;
    char keyfile[RYX_KEYFILE_SIZE];
    int encryption_disabled;
    int main_sock;
    // With lanes (above 1), lane i > 0 has a socket of main_sock's port group and a queue of the
    // TAP device of its own; lane 0 uses main_sock and device.fd. Owned; -1 where there is none.
    int lanes;
    int lane_sock[RYX_LANES_MAX];
    int lane_tap[RYX_LANES_MAX];
    int mgmt_sock;
    int ctl_sock;                        // the local control socket (Unix, file permissions); -1: none
    char ctl_path[108];                  // its file, removed at shutdown; empty while there is none
    struct metrics_http* metrics;        // the Prometheus endpoint (RYX_METRICS); null: none
    time_t metrics_published;            // the second the endpoint's text was last replaced
    tuntap_dev device;
    int dhcp_mode;
    int forward_routed;
    int drop_multicast;
    transop_t transops[TRANSOP_SLOTS];   // slot 0 null, 1 Twofish, 2 AES, 3 AES-GCM; each owns its priv
    uint32_t tx_transop_idx;
    tx_guard_t tx_guard;                 // fail-closed sending; kept by transforms/transop_select
    rx_check_t rx_check;                 // frames that decrypt to garbage; kept there as well
    hashed_peer_list_t known_peers;      // owns its records; moved to/from pending_peers, never copied
    hashed_peer_list_t pending_peers;    // owns its records
    time_t last_discovery_tick;          // the pending-peer retry timer ran in this second
    time_t last_register_super;
    uint32_t holepunch_interval;
    time_t last_purge;
    time_t last_p2p;
    time_t last_super;
    uint32_t super_attempts;
    uint8_t super_cookie[4];
    sn_registration_t sn_reg;            // owns the supernode lookup in flight; kept by peers/registration
    time_t start_time;
    path_stats_t p2p_tx;
    path_stats_t p2p_rx;
    path_stats_t super_tx;
    path_stats_t super_rx;

    // The one door out of the edge. Left null, edge_send writes to main_sock; tests, fuzzers and a
    // batching data path put their own sender here.
    edge_send_fn send_hook;
    void* send_ctx;
    // Likewise for frames to the TAP device: null means tuntap_write.
    edge_tap_fn tap_hook;
    void* tap_ctx;

    std::array<char, RYX_MGMT_BUF_SIZE + 1> mgmt_buf;  // console command and replies
};

// Message handlers share one signature: the datagram with its length, the remaining count and read
// position just behind the common header, the sender and the time read after the header was decoded.
#define RYX_HANDLER_ARGS                                                                           \
    edge_context_t *eee, const ryx_common_t *cmn, const uint8_t *udp_buf, size_t udp_len,         \
        size_t rem, size_t idx, const ryx_sock_t *sender, time_t now

// The doors that use send_hook and tap_hook (edge_send, edge_tap_write) are in forwarding/doors.h.
