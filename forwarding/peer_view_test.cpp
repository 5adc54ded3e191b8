// The published peer view: its answer for every MAC is the one find_peer_address gives on the
// tables it was built from; a reader keeps the view it entered, whole, while the control thread
// publishes newer ones; replaced views are freed once no reader holds them.
#include "forwarding/peer_view.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "context/limits.h"
#include "host/sockets.h"
#include "peers/discovery.h"
#include "peers/peer_table.h"

namespace {

ryx_sock_t sock_at(uint16_t port) {
    ryx_sock_t s{};
    s.family = AF_RYX_INET;
    s.port = port;
    s.addr[0] = 127;
    s.addr[3] = 1;
    return s;
}

int swallow(void*, const uint8_t*, size_t len, const ryx_sock_t*) { return static_cast<int>(len); }

struct tables {
    std::unique_ptr<edge_context_t> e = std::make_unique<edge_context_t>();
    tables() {
        sglib_hashed_peer_info_t_init(&e->known_peers);
        sglib_hashed_peer_info_t_init(&e->pending_peers);
        e->supernode_sock = sock_at(7654);
        e->send_hook = swallow;   // the look-up's queries and REGISTERs go nowhere
        e->main_sock = -1;
    }
    ~tables() {
        clear_hashed_peer_info_t_list(&e->known_peers);
        clear_hashed_peer_info_t_list(&e->pending_peers);
    }
    peer_info_t* put(hashed_peer_list_t* t, const uint8_t* mac, uint16_t port, time_t last_contact, uint32_t timeout) {
        auto* p = static_cast<peer_info_t*>(std::calloc(1, sizeof(peer_info_t)));
        memcpy(p->mac, mac, 6);
        p->sock = sock_at(port);
        p->last_contact = last_contact;
        p->timeout = timeout;
        sglib_hashed_peer_info_t_add(t, p);
        return p;
    }
};

// Random tables against the look-up itself: known peers fresh, quiet, stale, never heard from,
// heard from "in the future", with and without a timeout, pending peers, and MACs in neither.
// The look-up changes the tables (a stale record becomes pending), so every MAC is routed by the
// view first, then by the look-up, whose answer for one MAC does not depend on another's record.
TEST(PeerView, RoutesEveryMacAsTheLookUpDoes) {
    std::mt19937 rng(24);
    const time_t now = 1'000'000;
    const time_t ages[] = {0, 1, PEER_IDLE_RELAY - 1, PEER_IDLE_RELAY, PEER_IDLE_RELAY + 1, PEER_NO_TIMEOUT_GRACE,
                           PEER_NO_TIMEOUT_GRACE + 1, 119, 120, 121, 500, -5, now};
    for (int round = 0; round < 40; ++round) {
        tables t;
        std::vector<std::array<uint8_t, 6>> macs;
        const int n = 1 + static_cast<int>(rng() % 60);
        for (int k = 0; k < n; ++k) {
            std::array<uint8_t, 6> m = {2, uint8_t(round), 0, uint8_t(k >> 8), uint8_t(k), uint8_t(rng())};
            macs.push_back(m);
            const unsigned kind = rng() % 4;
            const time_t last = now - ages[rng() % std::size(ages)];
            const uint32_t timeout = (rng() % 3 == 0) ? 0 : 120;
            if (kind < 2) t.put(&t.e->known_peers, m.data(), uint16_t(1000 + k), last, timeout);
            else if (kind == 2) t.put(&t.e->pending_peers, m.data(), uint16_t(1000 + k), last, timeout);
            // else: in neither table
        }
        macs.push_back({0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
        std::unique_ptr<peer_view_t> v(peer_view_build(&t.e->known_peers, &t.e->pending_peers, &t.e->supernode_sock));
        ASSERT_NE(v, nullptr);
        std::vector<peer_route_t> by_view;
        for (const auto& m : macs) by_view.push_back(peer_view_route(v.get(), m.data(), now));
        for (size_t k = 0; k < macs.size(); ++k) {
            // Read before the look-up, which frees a stale record.
            const peer_info_t* known = find_peer_by_mac(&t.e->known_peers, macs[k].data());
            const bool pending = find_peer_by_mac(&t.e->pending_peers, macs[k].data()) != nullptr;
            const bool is_known = known != nullptr;
            const uint64_t silent = is_known ? static_cast<uint64_t>(now - known->last_contact) : 0;
            const time_t last = is_known ? known->last_contact : 0;
            const uint64_t limit = is_known && known->timeout ? known->timeout : PEER_NO_TIMEOUT_GRACE;
            ryx_sock_t dest{};
            int direct = -1;
            find_peer_address(t.e.get(), macs[k].data(), now, &dest, &direct);
            EXPECT_EQ(by_view[k].direct, direct) << "round " << round << " mac " << k;
            EXPECT_EQ(sock_equal(&by_view[k].dest, &dest), 0) << "round " << round << " mac " << k;
            // Something to decide exactly where the look-up may change a record or send.
            const bool quiet_or_stale = is_known && last > 0 && !direct;
            const bool stale = is_known && silent > limit;
            EXPECT_EQ(by_view[k].decide, pending || quiet_or_stale || stale) << "round " << round << " mac " << k;
        }
    }
}

// A view built, then the tables and the supernode changed: refresh publishes only after a change.
TEST(PeerView, RefreshFollowsEveryChangeOfTheTables) {
    tables t;
    peer_view_publisher_t pub;
    ASSERT_EQ(peer_view_init(&pub, &t.e->known_peers, &t.e->pending_peers, &t.e->supernode_sock), 0);
    auto refresh = [&] { return peer_view_refresh(&pub, &t.e->known_peers, &t.e->pending_peers, &t.e->supernode_sock); };
    const uint8_t a[6] = {2, 0, 0, 0, 0, 0xa};
    EXPECT_FALSE(refresh());
    peer_info_t* p = t.put(&t.e->known_peers, a, 4000, 100, 120);
    EXPECT_TRUE(refresh());
    EXPECT_EQ(peer_view_route(pub.current.load(), a, 110).direct, 1);
    EXPECT_FALSE(refresh());
    // Learning refreshes the last contact through the discovery code, which marks the table.
    learn_peer_from_frame(t.e.get(), 0, a, nullptr, &p->sock, 200);
    EXPECT_TRUE(refresh());
    EXPECT_EQ(peer_view_route(pub.current.load(), a, 200 + PEER_IDLE_RELAY).direct, 1);
    t.e->supernode_sock = sock_at(7655);
    EXPECT_TRUE(refresh());
    EXPECT_EQ(pub.current.load()->supernode.port, 7655);
    sglib_hashed_peer_info_t_delete(&t.e->known_peers, p);
    dealloc_peer(p);
    EXPECT_TRUE(refresh());
    EXPECT_EQ(peer_view_find(pub.current.load(), a), nullptr);
    peer_view_free(&pub);
}

// A reader inside a view keeps it, whole, through later publishes; the views it does not hold
// go at once, and its own once it leaves.
TEST(PeerView, ReaderKeepsItsViewUntilItLeaves) {
    tables t;
    peer_view_publisher_t pub;
    ASSERT_EQ(peer_view_init(&pub, &t.e->known_peers, &t.e->pending_peers, &t.e->supernode_sock), 0);
    peer_view_reader_t* r = peer_view_reader_add(&pub);
    ASSERT_NE(r, nullptr);
    const uint8_t a[6] = {2, 0, 0, 0, 0, 0xa};
    t.put(&t.e->known_peers, a, 4000, 100, 120);
    ASSERT_TRUE(peer_view_refresh(&pub, &t.e->known_peers, &t.e->pending_peers, &t.e->supernode_sock));
    const peer_view_t* held = peer_view_enter(&pub, r);
    const uint64_t gen = held->generation;
    for (uint16_t k = 0; k < 10; ++k) {
        t.e->supernode_sock = sock_at(uint16_t(8000 + k));
        ASSERT_TRUE(peer_view_refresh(&pub, &t.e->known_peers, &t.e->pending_peers, &t.e->supernode_sock));
        // Only the reader's view is still held: the ones published after it went as they were replaced.
        EXPECT_EQ(peer_view_reclaim(&pub), 1u);
    }
    EXPECT_EQ(held->generation, gen);
    EXPECT_EQ(held->supernode.port, 7654);
    ASSERT_NE(peer_view_find(held, a), nullptr);
    EXPECT_EQ(peer_view_find(held, a)->sock.port, 4000);
    peer_view_leave(r);
    EXPECT_EQ(peer_view_reclaim(&pub), 0u);
    // Entering again gives the newest.
    EXPECT_EQ(peer_view_enter(&pub, r)->supernode.port, 8009);
    peer_view_leave(r);
    peer_view_reader_remove(r);
    peer_view_free(&pub);
}

// Readers on their own threads enter, check the view they hold is whole (every entry carries the
// view's own number) and leave, while the control thread publishes as fast as it can. A view
// freed too early shows as a wrong number here, or as a use after free under the sanitizers.
TEST(PeerView, ReadersAndAPublisherOnThreads) {
    tables t;
    constexpr int MACS = 40;
    std::vector<peer_info_t*> recs;
    for (int k = 0; k < MACS; ++k) {
        const uint8_t m[6] = {2, 1, 0, 0, 0, uint8_t(k)};
        recs.push_back(t.put(&t.e->known_peers, m, 0, 100, 120));
    }
    t.e->supernode_sock.port = 0;   // every view's mark: the first one's too
    peer_view_publisher_t pub;
    ASSERT_EQ(peer_view_init(&pub, &t.e->known_peers, &t.e->pending_peers, &t.e->supernode_sock), 0);
    constexpr int READERS = 3;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<uint64_t> entered{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < READERS; ++i) {
        peer_view_reader_t* r = peer_view_reader_add(&pub);
        ASSERT_NE(r, nullptr);
        readers.emplace_back([&, r] {
            while (!stop.load(std::memory_order_relaxed)) {
                const peer_view_t* v = peer_view_enter(&pub, r);
                const uint16_t mark = v->supernode.port;
                for (int k = 0; k < MACS; ++k) {
                    const uint8_t m[6] = {2, 1, 0, 0, 0, uint8_t(k)};
                    const peer_view_entry_t* e = peer_view_find(v, m);
                    if (e == nullptr || e->sock.port != mark) bad.fetch_add(1);
                }
                peer_view_leave(r);
                entered.fetch_add(1, std::memory_order_relaxed);
            }
            peer_view_reader_remove(r);
        });
    }
    // Publish until the readers have been in many views and many views were published, however
    // the machine shares its time between the threads (the readers alone could reach their count
    // while the publisher waits for a CPU).
    uint16_t mark = 0;
    while (entered.load() < 3000 || mark < 500) {
        ++mark;
        for (peer_info_t* p : recs) p->sock.port = mark;
        t.e->supernode_sock.port = mark;
        peer_table_touch(&t.e->known_peers);
        ASSERT_TRUE(peer_view_refresh(&pub, &t.e->known_peers, &t.e->pending_peers, &t.e->supernode_sock));
    }
    stop = true;
    for (auto& th : readers) th.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(peer_view_reclaim(&pub), 0u);
    peer_view_free(&pub);
}

}  // namespace
