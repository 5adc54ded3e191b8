// Every interval, timeout and fixed size of the edge in one place, so the periodic-task code reads
// like a table of the periodic tasks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

constexpr time_t SELECT_TIMEOUT = 5;
constexpr time_t TRANSOP_PICK_PERIOD = 10;     // re-choose the transmit transform after more than this
constexpr time_t PURGE_PERIOD = 59;            // purge when more than this has passed
constexpr time_t PEER_EXPIRY = 120;            // records silent for longer are purged
constexpr time_t DHCP_CHECK_PERIOD = 30;       // re-read the DHCP address after more than this
constexpr time_t RATE_WINDOW = 11;             // byte rates over windows of at least this
constexpr time_t PEER_RETRY_SPACING = 5;       // queries/registrations to one pending peer: more than this apart
constexpr time_t WARNING_PERIOD = 60;          // a repeated warning (no valid key, unknown SA) at most this often
// A pending peer whose PEER_INFO or REGISTER_ACK was lost would stay relayed until the next frame
// sent to it; a timer asks again, 2, 4, 8 then every 16 s until the answer comes or the purge
// ends the record. The timer runs once a second and sends for at most PEER_RETRY_BUDGET peers per
// run, so a table full of stuck peers cannot flood the supernode.
constexpr time_t PEER_RETRY_FIRST = 2;
constexpr time_t PEER_RETRY_MAX = 16;
constexpr unsigned PEER_RETRY_BUDGET = 32;
constexpr time_t PEER_QUERY_SPACING = 1;       // QUERY_PEER for one MAC at most once per this, but the first
// A known peer whose unicast frames still come through the supernode is reminded of the direct path
// with a REGISTER: the first at once, then 1, 2, 4 ... up to 32 s apart. Relayed broadcasts and
// multicasts never remind: every edge sends those through the supernode, known path or not.
constexpr time_t PEER_REMIND_FIRST = 1;
constexpr time_t PEER_REMIND_MAX = 32;
// A NAT forgets a UDP flow that has gone quiet: Linux conntrack after 30 s for a flow that saw one
// exchange, home routers after 30 s to a few minutes. A known peer not heard from for longer than
// this may sit behind a mapping that is gone, so a frame for it goes through the supernode while a
// REGISTER checks the direct path; the peer's REGISTER, REGISTER_ACK or direct frame makes it
// direct again. Below the shortest common NAT timeout, so no frame is sent into a closed mapping.
constexpr time_t PEER_IDLE_RELAY = 25;
constexpr time_t PEER_NO_TIMEOUT_GRACE = 5;    // a known peer without a timeout (no PEER_INFO yet) stays fresh this long
constexpr unsigned REGISTER_SUPER_ATTEMPTS = 3;
// Any sender that knows the community can name a fresh source MAC in every PACKET, and each one
// would become a pending record (and a query to the supernode) until the purge; far more peers
// than one community ever has wait in this table at once.
constexpr uint32_t RYX_MAX_PENDING_PEERS = 1024;
// Candidate sockets of one pending peer: the supernode's two, plus those the peer's own REGISTERs
// came from. A NAT that maps per destination can show a new port each time; the newest of those
// replaces the last one instead of growing the list.
constexpr int32_t RYX_MAX_CANDIDATES = 4;
// The opening REGISTER towards a peer's IPv4 sockets passes the host's own NAT (one hop) and dies at
// the next router, before it can reach the peer's NAT; see send_register.
constexpr int OPENING_REGISTER_TTL = 2;
constexpr unsigned HOLEPUNCH_DEFAULT = 25;
constexpr unsigned HOLEPUNCH_MIN = 10;
constexpr unsigned HOLEPUNCH_MAX = 120;

constexpr size_t RYX_PKT_BUF_SIZE = 2048;
constexpr size_t RYX_MGMT_BUF_SIZE = 2048;
constexpr int RYX_EDGE_MGMT_PORT = 5644;
constexpr int RYX_DEFAULT_MTU = 1400;
// The interface MTU start-up accepts. The kernel's floor for an Ethernet device is 68. At the top,
// a frame of MTU + 18 bytes (Ethernet header and a VLAN tag) becomes a PACKET of 22 more header
// bytes plus the transform's overhead (Twofish: 9), and it all has to fit RYX_PKT_BUF_SIZE; 1950
// keeps 44 bytes of that overhead in hand, enough for a nonce and tag of an authenticated cipher.
constexpr int RYX_MTU_MIN = 68;
constexpr int RYX_MTU_MAX = 1950;
constexpr unsigned RYX_EDGE_NUM_SUPERNODES = 2;
constexpr size_t RYX_EDGE_SN_HOST_SIZE = 48;
constexpr size_t RYX_KEYFILE_SIZE = 256;
constexpr uint32_t RYX_REGISTER_COOKIE = 123456789;
// Lanes: TAP queues and sockets of one port, each carried by its own threads (forwarding/lanes.h).
constexpr int RYX_LANES_MAX = 16;
