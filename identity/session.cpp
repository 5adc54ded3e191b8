// Sessions between members. Peers are found by MAC for sending and by receiver index for
// receiving; a handshake's outcome replaces the current session, keeping the one before it until it
// ends. Indexes are random, so a restarted member holds none of the indexes its recorded datagrams
// name, and they are dropped by the look-up.
#include "identity/session.h"

#include <algorithm>
#include <cstring>

#include <sys/random.h>

#include "host/sockets.h"
#include "host/trace.h"

static constexpr char TRACE_UNIT[] = "transform_identity";

namespace {

constexpr std::array<uint8_t, 6> BROADCAST = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr time_t RESPONDER_REKEY_AFTER = ID_REKEY_AFTER_TIME + 2 * ID_REKEY_TIMEOUT;

uint64_t mac_key(std::span<const uint8_t, 6> m) {
    uint64_t k = 0;
    for (uint8_t b : m) k = k << 8 | b;
    return k;
}

bool is_group(std::span<const uint8_t, 6> m) { return (m[0] & 1) != 0; }

bool index_taken(const id_table_t& t, uint32_t i) {
    if (i == 0 || t.by_index.count(i) != 0 || i == t.discovery_index) return true;
    return std::any_of(t.peers.begin(), t.peers.end(), [i](const auto& p) { return p->hs && p->hs_index == i; });
}

uint32_t new_index(const id_table_t& t) {
    uint32_t i = 0;
    do {
        if (getrandom(&i, sizeof i, 0) != sizeof i) i = 0;
    } while (index_taken(t, i));
    return i;
}

void our_header(const id_table_t& t, std::span<const uint8_t, 6> dst, uint8_t* eth) {
    memcpy(eth, dst.data(), 6);
    memcpy(eth + 6, t.own_mac.data(), 6);
    eth[12] = eth[13] = 0;
}

// The data path's copy of by_index, sorted, replaces the one it read until now; the old copy is
// kept until id_reclaim, since a worker may still be searching it.
void publish(id_table_t& t) {
    auto v = std::make_unique<id_view_t>();
    v->sessions.reserve(t.by_index.size());
    for (const auto& [i, s] : t.by_index) v->sessions.emplace_back(i, s);
    std::sort(v->sessions.begin(), v->sessions.end());
    t.view.store(v.get(), std::memory_order_release);
    t.views.push_back(std::move(v));
}

const id_session_t* find_published(const id_table_t& t, uint32_t i) {
    const id_view_t* v = t.view.load(std::memory_order_acquire);
    if (v == nullptr) return nullptr;
    const auto it = std::lower_bound(v->sessions.begin(), v->sessions.end(), i,
                                     [](const auto& e, uint32_t k) { return e.first < k; });
    return it != v->sessions.end() && it->first == i ? it->second : nullptr;
}

// A session that ends leaves both look-ups now and is freed later (see id_reclaim).
void drop_session(id_table_t& t, std::unique_ptr<id_session_t>& s) {
    if (!s) return;
    t.by_index.erase(s->local_index);
    publish(t);
    noise_cipher_forget(s->send);
    noise_cipher_forget(s->recv);
    t.retired.push_back(std::move(s));
}

void end_peer_sessions(id_table_t& t, id_peer_t& p) {
    drop_session(t, p.cur);
    drop_session(t, p.prev);
    drop_session(t, p.next);
    p.hs.reset();
    p.queue.clear();
}

// The first 8 bytes of a fingerprint in hex, as the logs name certificates.
struct fp_text_t {
    char s[17];
};
fp_text_t fp_text(const cert_fp_t& fp) {
    fp_text_t out{};
    for (size_t i = 0; i < 8; ++i) snprintf(out.s + 2 * i, 3, "%02x", fp[i]);
    return out;
}

// True when the supernode named another certificate than fp for mac (and logs the refusal of what).
bool named_otherwise(const id_table_t& t, std::span<const uint8_t, 6> mac, const cert_fp_t& fp, const char* what) {
    const auto it = t.named.find(mac_key(mac));
    if (it == t.named.end() || it->second == fp) return false;
    macstr_t m;
    TRACE(TRACE_WARNING, "%s of %s refused: certificate %s, and the supernode names %s for that MAC", what,
          macaddr_str(m, mac.data()), fp_text(fp).s, fp_text(it->second).s);
    return true;
}

bool usable(const id_session_t* s, time_t now) {
    return s != nullptr && s->confirmed && now - s->born < ID_REJECT_AFTER_TIME && s->tx_next < ID_REJECT_AFTER_MESSAGES;
}

// relay: the initiation goes through the supernode (routed to all ones, addressed to the peer in
// its Ethernet header) instead of to the peer's last known socket, which may be stale: retries and
// the handshake of a peer that stopped answering go that way.
void start_handshake(id_table_t& t, id_peer_t& p, time_t now, bool relay) {
    auto hs = std::make_unique<noise_hs_t>();
    const uint32_t index = new_index(t);
    std::vector<uint8_t> msg(HS_MSG_MAX);
    const int n = hs_write_initiation(*t.id, *hs, index, p.has_cookie ? &p.cookie : nullptr, msg.data(), msg.size());
    if (n < 0) return;
    msg.resize(size_t(n));
    p.hs = std::move(hs);
    p.hs_index = index;
    p.hs_sent = now;
    p.hs_msg = msg;
    p.hs_relay = relay;
    uint8_t eth[14];
    our_header(t, p.mac, eth);
    t.send(t.owner, relay ? BROADCAST.data() : p.mac.data(), eth, msg.data(), msg.size());
}

void start_discovery(id_table_t& t, time_t now) {
    if (t.discovery && now - t.discovery_sent < ID_REKEY_TIMEOUT) return;
    auto hs = std::make_unique<noise_hs_t>();
    const uint32_t index = new_index(t);
    std::vector<uint8_t> msg(HS_MSG_MAX);
    const int n = hs_write_initiation(*t.id, *hs, index, nullptr, msg.data(), msg.size());
    if (n < 0) return;
    t.discovery = std::move(hs);
    t.discovery_index = index;
    t.discovery_sent = now;
    uint8_t eth[14];
    our_header(t, BROADCAST, eth);
    t.send(t.owner, BROADCAST.data(), eth, msg.data(), size_t(n));
}

id_peer_t* peer_by_fp(id_table_t& t, const cert_fp_t& fp) {
    for (auto& p : t.peers)
        if (p->known && p->fp == fp) return p.get();
    return nullptr;
}

id_peer_t* peer_by_mac(const id_table_t& t, std::span<const uint8_t, 6> mac) {
    const auto it = t.by_mac.find(mac_key(mac));
    return it == t.by_mac.end() ? nullptr : it->second;
}

// A MAC taken from another member makes that one look it up again when it next sends from it.
void bind_mac(id_table_t& t, id_peer_t& p, std::span<const uint8_t, 6> mac) {
    id_peer_t*& slot = t.by_mac[mac_key(mac)];
    if (slot != nullptr && slot != &p) slot->last_src = BROADCAST;
    slot = &p;
}

// A completed handshake's keys become a session of p. A responder's waits in next until the
// initiator's first data message shows it holds the same keys.
void install(id_table_t& t, id_peer_t& p, hs_result_t& r, uint32_t local, bool initiator, time_t now) {
    auto s = std::make_unique<id_session_t>();
    s->local_index = local;
    s->remote_index = r.remote_index;
    s->send.key = r.send.key;
    s->send.has_key = true;
    s->send.aead = r.send.aead;
    s->send.serial = r.send.serial;
    s->recv.key = r.recv.key;
    s->recv.has_key = true;
    s->recv.aead = r.recv.aead;
    s->recv.serial = r.recv.serial;
    s->born = now;
    s->initiator = initiator;
    s->confirmed = initiator;
    s->peer = &p;
    s->cert = r.cert;
    t.by_index[local] = s.get();
    publish(t);
    if (initiator) {
        drop_session(t, p.prev);
        p.prev = std::move(p.cur);
        p.cur = std::move(s);
    } else {
        drop_session(t, p.next);
        p.next = std::move(s);
    }
    ++t.stats.handshakes_done;
}

// The peer a handshake result names: the one with that certificate, or p_hint, or a new one.
id_peer_t& adopt(id_table_t& t, hs_result_t& r, id_peer_t* hint, std::span<const uint8_t, 6> mac) {
    id_peer_t* p = peer_by_fp(t, r.fp);
    if (p == nullptr) p = hint;
    if (p == nullptr) {
        t.peers.push_back(std::make_unique<id_peer_t>());
        p = t.peers.back().get();
    }
    p->known = true;
    p->cert = r.cert;
    p->fp = r.fp;
    memcpy(p->mac.data(), mac.data(), 6);
    bind_mac(t, *p, mac);
    return *p;
}

// An empty data message right after a completed handshake, so that the responder learns its
// session is the one we hold and may send under it.
void send_keepalive(id_table_t& t, id_peer_t& p) {
    if (!p.cur) return;
    uint8_t msg[HS_DATA_OVERHEAD];
    uint8_t eth[14];
    our_header(t, p.mac, eth);
    std::array<uint8_t, ID_AD_SIZE> ad;
    id_make_ad(t, eth, ad);
    const int n = hs_seal_data(p.cur->send, p.cur->remote_index, p.cur->tx_next++, ad, {}, msg, sizeof msg);
    if (n > 0) t.send(t.owner, p.relay ? BROADCAST.data() : p.mac.data(), eth, msg, size_t(n));
}

// The frames kept while the handshake ran, under the session it made, in the order they came.
void send_queued(id_table_t& t, id_peer_t& p, time_t now) {
    if (p.queue.empty() || !usable(p.cur.get(), now)) return;
    std::vector<uint8_t> out;
    for (const id_queued_t& q : p.queue) {
        out.resize(q.frame.size() + HS_DATA_OVERHEAD);
        const int n = hs_seal_data(p.cur->send, p.cur->remote_index, p.cur->tx_next++, q.ad, q.frame, out.data(), out.size());
        if (n > 0) t.send(t.owner, p.relay ? BROADCAST.data() : p.mac.data(), q.ad.data() + ID_AD_BASE_SIZE, out.data(), size_t(n));
    }
    p.queue.clear();
    p.last_tx = now;
    if (p.unanswered_since == 0) p.unanswered_since = now;
}

}  // namespace

void id_make_ad(const id_table_t& t, const uint8_t* eth_hdr, std::array<uint8_t, ID_AD_SIZE>& ad) {
    memcpy(ad.data(), t.ad_base.data(), ID_AD_BASE_SIZE);
    memcpy(ad.data() + ID_AD_BASE_SIZE, eth_hdr, 14);
}

bool id_replay_fresh(const id_replay_t& r, uint64_t c) {
    if (c >= r.top) return true;
    if (r.top - c > ID_REPLAY_WINDOW) return false;
    const uint64_t bit = c % ID_REPLAY_WINDOW;
    return (r.bits[bit / 64] & (1ull << (bit % 64))) == 0;
}

bool id_replay_take(id_replay_t& r, uint64_t c) {
    if (!id_replay_fresh(r, c)) return false;
    if (c >= r.top) {
        // Clear the bits of the counters skipped over, at most a whole window's worth.
        const uint64_t gap = std::min<uint64_t>(c + 1 - r.top, ID_REPLAY_WINDOW);
        for (uint64_t k = 0; k < gap; ++k) {
            const uint64_t bit = (r.top + k) % ID_REPLAY_WINDOW;
            r.bits[bit / 64] &= ~(1ull << (bit % 64));
        }
        r.top = c + 1;
    }
    const uint64_t bit = c % ID_REPLAY_WINDOW;
    r.bits[bit / 64] |= 1ull << (bit % 64);
    return true;
}

int id_seal_reserve(id_table_t& t, std::span<const uint8_t, 6> dst_mac, std::span<const uint8_t> ad,
                    std::span<const uint8_t> frame, uint8_t* out, size_t cap, time_t now, uint32_t* index,
                    uint64_t* counter) {
    if (is_group(dst_mac)) {
        // One copy per member with a session, each under its own keys; the caller sends nothing.
        bool any = false;
        for (auto& p : t.peers) {
            if (!usable(p->cur.get(), now)) continue;
            const int n = hs_seal_data(p->cur->send, p->cur->remote_index, p->cur->tx_next++, ad, frame, out, cap);
            if (n > 0) t.send(t.owner, p->mac.data(), ad.data() + ad.size() - 14, out, size_t(n));
            any = true;
        }
        if (!any) start_discovery(t, now);
        return 0;
    }
    id_peer_t* p = peer_by_mac(t, dst_mac);
    if (p == nullptr) {
        t.peers.push_back(std::make_unique<id_peer_t>());
        p = t.peers.back().get();
        memcpy(p->mac.data(), dst_mac.data(), 6);
        bind_mac(t, *p, dst_mac);
    }
    id_session_t* s = p->cur.get();
    const bool in_flight = p->hs && now - p->hs_sent < ID_REKEY_TIMEOUT;
    if (!usable(s, now)) {
        ++t.stats.no_session;
        if (!in_flight) start_handshake(t, *p, now, p->hs != nullptr);
        if (ad.size() != ID_AD_SIZE) return -1;
        if (p->queue.size() >= ID_QUEUE_FRAMES) p->queue.pop_front();
        id_queued_t& q = p->queue.emplace_back();
        memcpy(q.ad.data(), ad.data(), ID_AD_SIZE);
        q.frame.assign(frame.begin(), frame.end());
        return 0;
    }
    const time_t rekey_at = s->initiator ? ID_REKEY_AFTER_TIME : RESPONDER_REKEY_AFTER;
    const bool unanswered = p->unanswered_since != 0 && now - p->unanswered_since >= ID_UNANSWERED_AFTER;
    if ((now - s->born >= rekey_at || s->tx_next >= ID_REKEY_AFTER_MESSAGES || unanswered) && !in_flight) {
        start_handshake(t, *p, now, unanswered || p->hs != nullptr);
        if (unanswered) {
            p->unanswered_since = now;
            p->relay = true;
        }
    }
    if (p->unanswered_since == 0) p->unanswered_since = now;
    p->last_tx = now;
    if (!p->relay) {
        *index = s->local_index;
        *counter = s->tx_next++;
        return 1;
    }
    // The caller would send to the peer's last known socket; this copy goes through the supernode.
    const int n = hs_seal_data(s->send, s->remote_index, s->tx_next++, ad, frame, out, cap);
    if (n > 0) t.send(t.owner, BROADCAST.data(), ad.data() + ad.size() - 14, out, size_t(n));
    return n < 0 ? n : 0;
}

int id_seal_reserved(const id_table_t& t, uint32_t index, uint64_t counter, std::span<const uint8_t> ad,
                     std::span<const uint8_t> frame, uint8_t* out, size_t cap) {
    const id_session_t* s = find_published(t, index);
    return s == nullptr ? -1 : hs_seal_data(s->send, s->remote_index, counter, ad, frame, out, cap);
}

int id_seal(id_table_t& t, std::span<const uint8_t, 6> dst_mac, std::span<const uint8_t> ad,
            std::span<const uint8_t> frame, uint8_t* out, size_t cap, time_t now) {
    uint32_t index = 0;
    uint64_t counter = 0;
    const int go = id_seal_reserve(t, dst_mac, ad, frame, out, cap, now, &index, &counter);
    return go != 1 ? go : id_seal_reserved(t, index, counter, ad, frame, out, cap);
}


int id_open(const id_table_t& t, std::span<const uint8_t> msg, std::span<const uint8_t> ad,
            std::span<const uint8_t, 6> src_mac, uint8_t* out, size_t cap, uint32_t* index, uint64_t* counter,
            time_t now) {
    const uint32_t i = hs_receiver_index(msg);
    const id_session_t* s = msg.empty() || msg[0] != HS_MSG_DATA ? nullptr : find_published(t, i);
    if (s == nullptr || now - s->born >= ID_REJECT_AFTER_TIME) return -1;
    uint64_t c = 0;
    const int n = hs_open_data(s->recv, msg, ad, out, cap, &c);
    // The window itself is the control thread's; a counter already behind it is refused here, the
    // rest by id_accept.
    const uint64_t top = s->rx_top.load(std::memory_order_relaxed);
    if (n < 0 || (c < top && top - c > ID_REPLAY_WINDOW)) return -1;
    // An empty message is a keepalive; it carries no frame and no MAC to judge.
    if (n > 0 && !cert_allows_mac(s->cert, src_mac)) return -1;
    *index = i;
    *counter = c;
    return n;
}

int id_accept(id_table_t& t, uint32_t index, uint64_t counter, std::span<const uint8_t, 6> src_mac, time_t now,
              bool* proven) {
    const auto it = t.by_index.find(index);
    if (it == t.by_index.end()) return -1;
    id_session_t* s = it->second;
    if (now - s->born >= ID_REJECT_AFTER_TIME) return -1;
    if (!id_replay_take(s->rx, counter)) {
        ++t.stats.replayed;
        return -1;
    }
    s->rx_top.store(s->rx.top, std::memory_order_relaxed);
    id_peer_t& p = *s->peer;
    if (p.next.get() == s) {
        // The initiator holds these keys: they replace the current session.
        s->confirmed = true;
        drop_session(t, p.prev);
        p.prev = std::move(p.cur);
        p.cur = std::move(p.next);
    }
    // The MAC it came from is bound to the member; the same as last time needs no look-up. A
    // bridge's certificate allows any MAC, but not one the supernode says another member holds.
    const bool new_src = !std::equal(src_mac.begin(), src_mac.end(), p.last_src.begin()) && !is_group(src_mac);
    if (new_src && named_otherwise(t, src_mac, p.fp, "frame")) {
        ++t.stats.bad_mac_src;
        return -1;
    }
    if (new_src && cert_allows_mac(p.cert, src_mac)) {
        bind_mac(t, p, src_mac);
        std::copy(src_mac.begin(), src_mac.end(), p.last_src.begin());
    }
    if (proven != nullptr) *proven = !is_group(src_mac) && cert_allows_mac(s->cert, src_mac);
    p.last_rx = now;
    p.unanswered_since = 0;
    p.relay = false;
    send_queued(t, p, now);
    return 0;
}

int id_name_cert(id_table_t& t, std::span<const uint8_t, 6> mac, const cert_fp_t& fp) {
    const uint64_t key = mac_key(mac);
    if (t.named.size() >= ID_NAMED_MAX && t.named.find(key) == t.named.end()) t.named.erase(t.named.begin());
    t.named[key] = fp;
    int ended = 0;
    for (auto& p : t.peers) {
        const bool holds = peer_by_mac(t, mac) == p.get() || std::equal(mac.begin(), mac.end(), p->last_src.begin());
        if (!holds || !p->known || p->fp == fp) continue;
        if (!named_otherwise(t, mac, p->fp, "session")) continue;
        end_peer_sessions(t, *p);
        // The member is looked up again when it next sends, under whatever certificate it holds.
        p->last_src = BROADCAST;
        if (peer_by_mac(t, mac) == p.get()) t.by_mac.erase(key);
        ++t.stats.peer_cert_refused;
        ++ended;
    }
    return ended;
}

int id_keepalive_to(id_table_t& t, std::span<const uint8_t, 6> mac, uint8_t* eth, uint8_t* out, size_t cap, time_t now) {
    id_peer_t* p = peer_by_mac(t, mac);
    if (p == nullptr || !usable(p->cur.get(), now) || cap < HS_DATA_OVERHEAD) return 0;
    our_header(t, p->mac, eth);
    std::array<uint8_t, ID_AD_SIZE> ad;
    id_make_ad(t, eth, ad);
    const int n = hs_seal_data(p->cur->send, p->cur->remote_index, p->cur->tx_next++, ad, {}, out, cap);
    return n > 0 ? n : 0;
}

int id_control(id_table_t& t, std::span<const uint8_t> msg, std::span<const uint8_t, 6> src_mac, time_t now,
               id_source_t from) {
    if (msg.empty() || is_group(src_mac)) return -1;
    const uint8_t type = msg[0];
    if (type == HS_MSG_COOKIE) {
        const uint32_t i = hs_receiver_index(msg);
        for (auto& p : t.peers) {
            if (!p->hs || p->hs_index != i) continue;
            if (hs_read_cookie(*t.id, msg, p->hs_msg, p->cookie) != 0) return -1;
            p->has_cookie = true;
            ++t.stats.cookies_taken;
            start_handshake(t, *p, now, p->hs_relay);
            return 0;
        }
        return -1;
    }
    cert_verdict why = cert_verdict::ok;
    hs_result_t r{};
    if (type == HS_MSG_INITIATION) {
        if (now != t.responses_second) {
            t.responses_second = now;
            t.responses_this_second = 0;
        }
        // Under load the cookie is bound to the source address and the MAC the PACKET names: a
        // relayed initiation comes from the supernode's address, which every member shares.
        const bool cookies = t.reply != nullptr && !from.addr.empty() && from.addr.size() <= 32;
        const bool under_load = cookies && t.responses_this_second >= ID_COOKIE_AFTER;
        uint8_t bound[32 + 6];
        size_t bound_len = 0;
        if (cookies) {
            memcpy(bound, from.addr.data(), from.addr.size());
            memcpy(bound + from.addr.size(), src_mac.data(), 6);
            bound_len = from.addr.size() + 6;
        }
        const hs_macs_t macs = hs_check_macs(*t.id, msg, {bound, bound_len}, under_load, uint64_t(now));
        if (macs == hs_macs_t::drop) return -1;
        if (macs == hs_macs_t::need_cookie) {
            uint8_t reply[HS_COOKIE_SIZE];
            if (hs_write_cookie(*t.id, msg, {bound, bound_len}, uint64_t(now), reply) != int(HS_COOKIE_SIZE)) return -1;
            uint8_t eth[14];
            our_header(t, src_mac, eth);
            t.reply(t.owner, from.reply_to, eth, reply, sizeof reply);
            ++t.stats.cookies_sent;
            return -1;
        }
        if (++t.responses_this_second > ID_RESPONSES_PER_SECOND) {
            ++t.stats.handshakes_shed;
            return -1;
        }
        const uint32_t local = new_index(t);
        std::vector<uint8_t> resp(HS_MSG_MAX);
        const int n = hs_respond(*t.id, msg, local, uint64_t(now), resp.data(), resp.size(), r, &why);
        if (n < 0 || !cert_allows_mac(r.cert, src_mac) || r.fp == t.id->own_fp) {
            ++t.stats.handshakes_refused;
            return -1;
        }
        if (named_otherwise(t, src_mac, r.fp, "handshake")) {
            ++t.stats.handshakes_refused;
            ++t.stats.peer_cert_refused;
            return -1;
        }
        id_peer_t& p = adopt(t, r, peer_by_mac(t, src_mac), src_mac);
        install(t, p, r, local, false, now);
        uint8_t eth[14];
        our_header(t, src_mac, eth);
        // Through the supernode: the initiator's socket this edge knows may be stale (it restarted),
        // and the supernode knows where its registration is now.
        t.send(t.owner, BROADCAST.data(), eth, resp.data(), size_t(n));
        return 0;
    }
    if (type != HS_MSG_RESPONSE) return -1;
    if (hs_check_macs(*t.id, msg, {}, false, uint64_t(now)) != hs_macs_t::ok) return -1;
    const uint32_t i = hs_receiver_index(msg);
    id_peer_t* hint = nullptr;
    noise_hs_t hs{};
    if (t.discovery && i == t.discovery_index) {
        noise_hs_clone(hs, *t.discovery);
    } else {
        for (auto& p : t.peers)
            if (p->hs && p->hs_index == i) hint = p.get();
        if (hint == nullptr) return -1;
        noise_hs_clone(hs, *hint->hs);
    }
    if (hs_complete(*t.id, hs, msg, uint64_t(now), r, &why) != 0 || !cert_allows_mac(r.cert, src_mac)) {
        ++t.stats.handshakes_refused;
        return -1;
    }
    if (named_otherwise(t, src_mac, r.fp, "handshake")) {
        ++t.stats.handshakes_refused;
        ++t.stats.peer_cert_refused;
        return -1;
    }
    if (hint == nullptr) {
        // A response to the initiation sent to everyone names a member; every responder used the
        // same receiver index, so no session is made from it. The member is met with an
        // initiation of its own, unless a session or a handshake with it exists already.
        id_peer_t* known = peer_by_fp(t, r.fp);
        if (known == nullptr) known = peer_by_mac(t, src_mac);
        id_peer_t& p = adopt(t, r, known, src_mac);
        if (!usable(p.cur.get(), now) && !(p.hs && now - p.hs_sent < ID_REKEY_TIMEOUT)) start_handshake(t, p, now, false);
        return 0;
    }
    id_peer_t& p = adopt(t, r, hint, src_mac);
    install(t, p, r, hint->hs_index, true, now);
    p.hs.reset();
    if (p.queue.empty()) send_keepalive(t, p);   // else the first frame tells the responder
    send_queued(t, p, now);
    return 0;
}

void id_admitted(id_table_t& t, uint64_t sn) {
    if (sn == 0 || sn == t.admitted_by) return;
    t.admitted_by = sn;
    t.discover_due = true;
}

void id_tick(id_table_t& t, time_t now) {
    if (t.discover_due) {
        t.discover_due = false;
        t.discovery.reset();
        start_discovery(t, now);
    }
    for (auto& p : t.peers) {
        for (auto* s : {&p->cur, &p->prev, &p->next})
            if (*s && now - (*s)->born >= ID_REJECT_AFTER_TIME) drop_session(t, *s);
        if (p->known && (now < time_t(p->cert.not_before) || now > time_t(p->cert.not_after))) end_peer_sessions(t, *p);
        if (usable(p->cur.get(), now) && p->last_rx > p->last_tx && now - p->last_tx >= ID_KEEPALIVE) {
            send_keepalive(t, *p);
            p->last_tx = now;
        }
        if (p->hs && now - p->hs_sent >= ID_REKEY_TIMEOUT) {
            if (now - p->hs_sent >= ID_REJECT_AFTER_TIME / 2) {   // nobody answers: give up
                p->hs.reset();
                p->queue.clear();
            }
            else start_handshake(t, *p, now, true);
        }
    }
    if (t.discovery && now - t.discovery_sent >= ID_REJECT_AFTER_TIME) t.discovery.reset();
}

int id_set_blocklist(id_table_t& t, const blocklist_t& bl) {
    if (bl.serial <= t.id->blocklist.serial) return -1;
    t.id->blocklist = bl;
    for (auto& p : t.peers)
        if (p->known && blocklist_contains(bl, p->fp)) end_peer_sessions(t, *p);
    return 0;
}

void id_clear(id_table_t& t) {
    for (auto& p : t.peers) end_peer_sessions(t, *p);
    t.peers.clear();
    t.by_mac.clear();
    t.by_index.clear();
    t.discovery.reset();
    t.admitted_by = 0;
    t.discover_due = false;
    id_reclaim(t);
}

void id_reclaim(id_table_t& t) {
    t.retired.clear();
    // The view published stays; the ones it replaced go.
    const id_view_t* cur = t.view.load(std::memory_order_relaxed);
    std::erase_if(t.views, [cur](const auto& v) { return v.get() != cur; });
}
