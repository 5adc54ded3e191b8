// Sessions between members: the table of peers met through a handshake, their current, previous
// and next sessions, the receiver-index table, replay windows, rekeying and the end of sessions
// whose certificate expired or was revoked. Time comes in as an argument; handshake messages go
// out through the owner's send function, addressed to a MAC. One owner (the control thread) calls
// everything here except id_open and id_seal_reserved, which read only the sessions published to
// the data path and may run on any thread while the owner changes the table.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "identity/cert.h"
#include "identity/handshake.h"

// WireGuard's timers: a session sends for REKEY_AFTER_TIME, then the initiator starts the next
// handshake; nothing is sent or taken under a session older than REJECT_AFTER_TIME or past
// REJECT_AFTER_MESSAGES. The previous session stays until then for frames in flight.
constexpr time_t ID_REKEY_AFTER_TIME = 120;
constexpr time_t ID_REJECT_AFTER_TIME = 180;
constexpr time_t ID_REKEY_TIMEOUT = 5;       // an unanswered initiation is sent again after this
constexpr uint64_t ID_REKEY_AFTER_MESSAGES = 1ull << 60;
constexpr uint64_t ID_REJECT_AFTER_MESSAGES = UINT64_MAX - (1ull << 13);
constexpr uint32_t ID_REPLAY_WINDOW = 2048;   // counters accepted this far behind the highest seen
// Frames sent for this long with nothing authenticated coming back start a new handshake (the
// other side may have restarted and lost the session); a member that received frames and sent
// nothing for ID_KEEPALIVE answers with an empty data message, so one-way traffic does not.
constexpr time_t ID_UNANSWERED_AFTER = 15;
constexpr time_t ID_KEEPALIVE = 10;
// Initiations answered per second at most. A response costs four X25519 operations and a
// signature check (about 0.3 ms); past this rate the rest are dropped, so a flood of initiations
// leaves the data path its CPU, and sessions in place keep working (a rekey is retried).
constexpr uint32_t ID_RESPONSES_PER_SECOND = 1000;
// Past this many initiations within a second the responder is under load: an initiation is
// answered only when its mac2 holds the cookie of the address it came from; any other gets a
// cookie reply, sent back to that address, and costs no Diffie-Hellman. A real initiator retries
// with the cookie at once; one whose source address was forged never sees it.
constexpr uint32_t ID_COOKIE_AFTER = 32;

struct id_replay_t {
    uint64_t top;   // highest counter accepted plus one; 0: none yet
    std::array<uint64_t, ID_REPLAY_WINDOW / 64> bits;
};
// True when counter c was not seen and is not too old; changes nothing.
bool id_replay_fresh(const id_replay_t& r, uint64_t c);
// Records c; false when it was seen or is too old (the window is then unchanged).
bool id_replay_take(id_replay_t& r, uint64_t c);

// Frames kept for a member while its handshake runs, sent as soon as it completes (the newest are
// kept when more come).
constexpr size_t ID_QUEUE_FRAMES = 4;

struct id_peer_t;
// A session's keys, indexes, birth and certificate stay as install made them until the session is
// freed, so the data path reads them on any thread; what changes (counters, the window, the
// confirmation) is the control thread's. A session that ends leaves the look-up at once and is
// freed only by id_reclaim, where no data-path call is in flight.
struct id_session_t {
    uint32_t local_index;
    uint32_t remote_index;
    noise_cipher_t send, recv;
    uint64_t tx_next;
    id_replay_t rx;
    std::atomic<uint64_t> rx_top;   // rx.top as last taken, for the data path's early refusal of old counters
    time_t born;
    bool initiator;
    bool confirmed;   // a responder's session sends only after a data message arrived under it
    id_peer_t* peer;
    cert_t cert;      // the peer's, as the handshake gave it
};

// The sessions by local index as the data path sees them: a sorted copy made by the control thread
// at each change and published whole.
struct id_view_t {
    std::vector<std::pair<uint32_t, const id_session_t*>> sessions;
};

// The associated data of a data message's AEAD beyond its own header: what the receiver sees in
// clear of the PACKET that carries it (community, message type, transform, Ethernet header).
constexpr size_t ID_AD_BASE_SIZE = 16 + 1 + 2;
constexpr size_t ID_AD_SIZE = ID_AD_BASE_SIZE + 14;

struct id_queued_t {
    std::array<uint8_t, ID_AD_SIZE> ad;
    std::vector<uint8_t> frame;
};

struct id_peer_t {
    bool known;                       // cert and fp are set (a handshake completed)
    cert_t cert;
    cert_fp_t fp;
    std::array<uint8_t, 6> mac;       // the MAC the handshake was addressed to or came from
    std::array<uint8_t, 6> last_src;  // the source MAC the last data message bound
    std::unique_ptr<id_session_t> cur, prev, next;
    std::unique_ptr<noise_hs_t> hs;   // our initiation in flight
    uint32_t hs_index;
    time_t hs_sent;
    std::vector<uint8_t> hs_msg;      // kept for a cookie reply, which names its mac1
    bool hs_relay;                    // it went through the supernode (a retry with a cookie goes
                                      // the same way, so that it comes from the address the cookie names)
    hs_mac_t cookie;
    bool has_cookie;
    time_t last_rx, last_tx;
    time_t unanswered_since;          // first frame sent since the last one received; 0: none
    bool relay;                       // stopped answering: frames go through the supernode until
                                      // something authenticated comes back (its socket may be stale)
    std::deque<id_queued_t> queue;    // frames waiting for the handshake, ID_QUEUE_FRAMES at most
};

// Sends msg to the member owning route_mac, in a PACKET whose clear Ethernet header is eth_hdr
// (14 bytes): our own header for handshake messages, the frame's for a broadcast's copies.
using id_send_f = void (*)(void* owner, const uint8_t* route_mac, const uint8_t* eth_hdr, const uint8_t* msg,
                           size_t len);
// Sends msg back to the address a message came from (the caller's own record of it, as given to
// id_control), in a PACKET whose clear Ethernet header is eth_hdr: the cookie reply.
using id_reply_f = void (*)(void* owner, const void* from, const uint8_t* eth_hdr, const uint8_t* msg, size_t len);

// Where a handshake message came from, for the cookie under load: the sender's address as the
// caller encodes it (bytes the cookie is bound to) and the caller's own record of it for the reply.
struct id_source_t {
    std::span<const uint8_t> addr;
    const void* reply_to;
};

struct id_stats_t {
    uint64_t unknown_index, replayed, bad_mac_src, handshakes_done, handshakes_refused, no_session, handshakes_shed,
        cookies_sent, cookies_taken, peer_cert_refused;
    std::atomic<uint64_t> failed_open;   // counted by the data path, on any thread
};

struct id_table_t {
    identity_t* id;                                       // borrowed; outlives the table
    std::array<uint8_t, 6> own_mac;
    std::array<uint8_t, ID_AD_BASE_SIZE> ad_base;         // community, PACKET type, transform identifier
    void* owner;
    id_send_f send;
    id_reply_f reply;                                     // null: no cookie replies (only the rate cap)
    std::vector<std::unique_ptr<id_peer_t>> peers;        // owns the peers and their sessions
    std::unordered_map<uint32_t, id_session_t*> by_index;  // every live session, by its local index
    std::atomic<const id_view_t*> view;                   // by_index as published to the data path
    std::vector<std::unique_ptr<id_view_t>> views;        // the one published and those replaced
    std::vector<std::unique_ptr<id_session_t>> retired;   // ended, freed by id_reclaim
    std::unordered_map<uint64_t, id_peer_t*> by_mac;      // MACs seen in authenticated frames and handshakes
    std::unordered_map<uint64_t, cert_fp_t> named;        // MAC -> the certificate the supernode says registered it
    std::unique_ptr<noise_hs_t> discovery;                // an initiation sent to every member
    uint32_t discovery_index;
    time_t discovery_sent;
    uint64_t admitted_by = 0;    // the key of the supernode that last registered this edge; 0: none yet
    bool discover_due = false;   // a discovery goes out at the next tick
    time_t responses_second;
    uint32_t responses_this_second;
    id_stats_t stats;
};

// ad_base then the 14 bytes of eth_hdr.
void id_make_ad(const id_table_t& t, const uint8_t* eth_hdr, std::array<uint8_t, ID_AD_SIZE>& ad);

// Outbound: seals frame for the member owning dst_mac into out. A broadcast or multicast frame
// goes as one copy per member with a session, through send (the result is then 0: nothing for
// the caller to send); with no member met yet an initiation goes to every member. Without a usable
// session it starts (or repeats) a handshake and keeps the frame (ad must then be ID_AD_SIZE
// bytes) until the handshake completes, returning 0. Past the rekey time or count,
// the initiator of the session starts the next one and keeps sending under the current.
int id_seal(id_table_t& t, std::span<const uint8_t, 6> dst_mac, std::span<const uint8_t> ad,
            std::span<const uint8_t> frame, uint8_t* out, size_t cap, time_t now);

// id_seal in two halves for a data path that seals on other threads. The reserve, on the control
// thread in the frames' order, does everything of id_seal but the unicast seal: 1 when the frame
// is to be sealed by id_seal_reserved under the session *index with the counter *counter, else
// id_seal's result (a broadcast's copies, a frame kept or relayed, sealed and sent with out as room).
int id_seal_reserve(id_table_t& t, std::span<const uint8_t, 6> dst_mac, std::span<const uint8_t> ad,
                    std::span<const uint8_t> frame, uint8_t* out, size_t cap, time_t now, uint32_t* index,
                    uint64_t* counter);
// Seals under what the reserve took; reads the published sessions only (any thread). -1 when the
// session left the look-up meanwhile.
int id_seal_reserved(const id_table_t& t, uint32_t index, uint64_t counter, std::span<const uint8_t> ad,
                     std::span<const uint8_t> frame, uint8_t* out, size_t cap);

// Inbound data message: index look-up first, then the AEAD, the replay window (read only) and
// the source MAC against the sender's certificate. Returns the frame's length; fills *index and
// *counter. Changes nothing, and reads the published sessions only: it may run on any thread, beside
// the control thread's changes.
int id_open(const id_table_t& t, std::span<const uint8_t> msg, std::span<const uint8_t> ad,
            std::span<const uint8_t, 6> src_mac, uint8_t* out, size_t cap, uint32_t* index, uint64_t* counter,
            time_t now);
// Takes the counter into the session's window (0), or refuses (-1: replayed, session gone). A
// responder's next session becomes the current one with its first data message.
// *proven (when given) says whether the message's source MAC is one the session's certificate
// allows: the message then proves where that member is, whether it carried a frame or not.
int id_accept(id_table_t& t, uint32_t index, uint64_t counter, std::span<const uint8_t, 6> src_mac, time_t now,
              bool* proven = nullptr);
// An empty data message to the member owning mac under its current session, sealed into out (room
// for HS_DATA_OVERHEAD bytes) behind our own Ethernet header, written to eth: its length, or 0 when
// there is no usable session with that member. The caller sends it where it wants the path checked.
int id_keepalive_to(id_table_t& t, std::span<const uint8_t, 6> mac, uint8_t* eth, uint8_t* out, size_t cap, time_t now);

// A handshake message (initiation, response, cookie reply) from src_mac; answers go out through
// send, a cookie reply through reply to from (an empty from.addr: the sender's address is not
// known, and only the rate cap applies). 0 when it was taken.
int id_control(id_table_t& t, std::span<const uint8_t> msg, std::span<const uint8_t, 6> src_mac, time_t now,
               id_source_t from = {});

// The supernode's word (PEER_CERT) that the certificate fp registered mac: from now on a handshake
// from or to mac under another certificate is refused, and so is a frame from that source MAC
// under another member's session; sessions in place whose certificate is another one for mac end
// at once. Returns how many members' sessions ended. At most ID_NAMED_MAX MACs are kept.
constexpr size_t ID_NAMED_MAX = 4096;
int id_name_cert(id_table_t& t, std::span<const uint8_t, 6> mac, const cert_fp_t& fp);

// The supernode whose socket has the key sn (not 0) registered this edge. A discovery sent before
// that was dropped by the supernode, and a member that has met another in the meantime sends no
// discovery of its own: the two would never meet. So on the first registration, and on each by
// another supernode, a discovery goes out at the next tick whatever sessions exist.
void id_admitted(id_table_t& t, uint64_t sn);
// Periodic: sessions past their end go, unanswered initiations are repeated, a discovery due goes.
void id_tick(id_table_t& t, time_t now);
// A newer blocklist: kept, and every session with a certificate on it ends at once. -1 when the
// list is not newer than the one held.
int id_set_blocklist(id_table_t& t, const blocklist_t& bl);
// Ends every session (the edge stops, or its identity changes).
void id_clear(id_table_t& t);
// Frees the sessions that ended and the views replaced; only where no data-path call is in flight.
void id_reclaim(id_table_t& t);
