// The hashed peer table against its contract: hash and bucket values, keys that share a bucket,
// chain order, walks that unlink as they go, expiry at the 120-second edge, and a randomized run
// against a plain vector that knows nothing of buckets.
#include "peers/peer_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/clock.h"
#include "host/trace.h"

namespace {

using mac_t = std::array<uint8_t, 6>;

// Allocates with calloc because dealloc_peer releases both the record and its candidate array with
// free. Zeroed memory also leaves candidates null when the count is 0. The caller owns the record
// until it is added to a table.
peer_info_t* new_peer(const mac_t& mac, time_t last_contact = 0, int candidates = 0) {
    auto* p = static_cast<peer_info_t*>(std::calloc(1, sizeof(peer_info_t)));
    std::memcpy(p->mac, mac.data(), 6);
    p->last_contact = last_contact;
    if (candidates > 0) {
        // Gives LeakSanitizer something to find if dealloc_peer forgot the array.
        p->candidate_count = candidates;
        p->candidates = static_cast<ryx_sock_t*>(std::calloc(static_cast<size_t>(candidates), sizeof(ryx_sock_t)));
    }
    return p;
}

// Recomputes the bucket from the public hash, since the table's own helper has internal linkage.
unsigned bucket_of(const mac_t& mac) { return peer_info_hash(mac.data()) % PEER_HASH_BUCKETS; }

// Collects the records in iterator order without unlinking them. The pointers still belong to the
// table, so comparing two walks compares record identity, not contents.
std::vector<peer_info_t*> walk(hashed_peer_list_t* table) {
    std::vector<peer_info_t*> out;
    sglib_hashed_peer_info_t_iterator it;
    for (peer_info_t* p = sglib_hashed_peer_info_t_it_init(&it, table); p != nullptr;
         p = sglib_hashed_peer_info_t_it_next(&it)) {
        out.push_back(p);
    }
    return out;
}

// Reads the chain heads directly instead of using the iterator, so a walk that stopped early could
// not make a table look empty.
bool all_buckets_empty(const hashed_peer_list_t& table) {
    return std::all_of(std::begin(table.buckets), std::end(table.buckets),
                       [](const peer_info_t* head) { return head == nullptr; });
}

// Teardown frees whatever a test leaves linked and resets the clock pin, so a time pinned by one
// test does not carry into the next. A record that a test unlinks itself is out of reach of this
// clearing and must be freed by that test.
class PeerTable : public ::testing::Test {
protected:
    void SetUp() override { sglib_hashed_peer_info_t_init(&table); }
    void TearDown() override {
        clear_hashed_peer_info_t_list(&table);
        ryx_clock_pin(0);
    }
    hashed_peer_list_t table{};
};

TEST(PeerHash, KnownMacsGiveTheirHashAndBucket) {
    struct Case {
        mac_t mac;
        unsigned hash;
        unsigned bucket;
    };
    // For 01:02:03:04:05:06 the halves XOR to 5, 7 and 5, and 20 | 14 | 5 is 31. For the row with
    // hash 255 the bucket is 255 - 4 * 53 = 43, and for 1023 it is 1023 - 19 * 53 = 16.
    const Case cases[] = {
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, 0},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0, 0},
        {{0x12, 0x34, 0x56, 0x12, 0x34, 0x56}, 0, 0},   // equal halves
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 31, 31},
        {{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 255, 43},
        {{0x00, 0xaa, 0xbb, 0xcc, 0xdd, 0xee}, 1023, 16},
        // OR, not XOR: a=1, b=2 give 4|4 = 4 where XOR would give 0.
        {{0x01, 0x02, 0x00, 0x00, 0x00, 0x00}, 4, 4},
    };
    for (const auto& c : cases) {
        // The cast makes a failure print the first byte as a number; a uint8_t would be streamed
        // as a character.
        EXPECT_EQ(peer_info_hash(c.mac.data()), c.hash) << static_cast<int>(c.mac[0]);
        EXPECT_EQ(bucket_of(c.mac), c.bucket);
    }
}

TEST_F(PeerTable, EmptyTableFindsNothingAndCountsZero) {
    const mac_t mac{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(find_peer_by_mac(&table, mac.data()), nullptr);
    EXPECT_EQ(hashed_peer_list_t_size(&table), 0u);
    EXPECT_EQ(clear_hashed_peer_info_t_list(&table), 0u);
    EXPECT_TRUE(walk(&table).empty());
}

TEST_F(PeerTable, KeysThatShareABucketStayDistinct) {
    const mac_t a{0x00, 0x11, 0x22, 0x00, 0x11, 0x22};
    const mac_t b{0x00, 0x33, 0x44, 0x00, 0x33, 0x44};
    // Changing the last byte from 0x22 to 0x23 makes the hash 1, so this key is looked up in
    // bucket 1 and not in bucket 0.
    const mac_t a_last_byte{0x00, 0x11, 0x22, 0x00, 0x11, 0x23};
    ASSERT_EQ(bucket_of(a), 0u);
    ASSERT_EQ(bucket_of(b), 0u);

    peer_info_t* pa = new_peer(a);
    peer_info_t* pb = new_peer(b);
    sglib_hashed_peer_info_t_add(&table, pa);
    sglib_hashed_peer_info_t_add(&table, pb);

    // pb was added last and heads the chain, so reaching pa means rejecting pb by its full MAC.
    EXPECT_EQ(find_peer_by_mac(&table, a.data()), pa);
    EXPECT_EQ(find_peer_by_mac(&table, b.data()), pb);
    EXPECT_EQ(find_peer_by_mac(&table, a_last_byte.data()), nullptr);

    // find_member reads only the key's MAC.
    peer_info_t key{};
    // Fills the pointers and counters with junk before the MAC is written; in the other order the
    // fill would overwrite the key.
    std::memset(&key, 0xa5, sizeof(key));
    std::memcpy(key.mac, a.data(), 6);
    EXPECT_EQ(sglib_hashed_peer_info_t_find_member(&table, &key), pa);
}

// Adding does not look for an existing MAC, so both records stay linked. The look-up stops at the
// first match from the head, which is the newest.
TEST_F(PeerTable, DuplicateInsertKeepsBothAndFindsTheNewest) {
    const mac_t mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    peer_info_t* older = new_peer(mac);
    peer_info_t* newer = new_peer(mac);
    sglib_hashed_peer_info_t_add(&table, older);
    sglib_hashed_peer_info_t_add(&table, newer);

    EXPECT_EQ(hashed_peer_list_t_size(&table), 2u);
    EXPECT_EQ(find_peer_by_mac(&table, mac.data()), newer);

    // Delete works by identity: removing the newer one uncovers the older.
    sglib_hashed_peer_info_t_delete(&table, newer);
    // Deleting just unlinks, so the record has to be freed here. The older one is left to the
    // teardown.
    dealloc_peer(newer);
    EXPECT_EQ(find_peer_by_mac(&table, mac.data()), older);
    EXPECT_EQ(hashed_peer_list_t_size(&table), 1u);
}

TEST_F(PeerTable, WalkVisitsBucketsInOrderAndChainsNewestFirst) {
    const mac_t in43{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const mac_t in0_first{0x00, 0x11, 0x22, 0x00, 0x11, 0x22};
    const mac_t in16{0x00, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    const mac_t in0_second{0x00, 0x33, 0x44, 0x00, 0x33, 0x44};
    peer_info_t* p43 = new_peer(in43);
    peer_info_t* p0a = new_peer(in0_first);
    peer_info_t* p16 = new_peer(in16);
    peer_info_t* p0b = new_peer(in0_second);
    for (peer_info_t* p : {p43, p0a, p16, p0b}) sglib_hashed_peer_info_t_add(&table, p);

    // Insertion order was 43, 0, 16, 0. The walk goes by bucket number, and within bucket 0 the
    // later p0b comes before p0a.
    const std::vector<peer_info_t*> expected{p0b, p0a, p16, p43};
    EXPECT_EQ(walk(&table), expected);
    EXPECT_EQ(hashed_peer_list_t_size(&table), 4u);

    // A finished walk stays finished.
    sglib_hashed_peer_info_t_iterator it;
    for (peer_info_t* p = sglib_hashed_peer_info_t_it_init(&it, &table); p != nullptr;
         p = sglib_hashed_peer_info_t_it_next(&it)) {
    }
    // The loop left the iterator with no follower and its bucket at 53, so another call must
    // return null without reading past the bucket array.
    EXPECT_EQ(sglib_hashed_peer_info_t_it_next(&it), nullptr);
}

TEST_F(PeerTable, UnlinkingEachRecordDuringTheWalkEmptiesTheTable) {
    // Many records over few buckets, so chains are long and the follower matters.
    std::vector<peer_info_t*> added;
    for (unsigned i = 0; i < 300; ++i) {
        // i & 7 and i >> 3 together hold all of i, so the 300 MACs differ even though the last
        // byte repeats after 255.
        const mac_t mac{0x02, static_cast<uint8_t>(i & 0x7), 0, static_cast<uint8_t>(i >> 3), 0,
                        static_cast<uint8_t>(i)};
        // Candidate counts cycle through 0, 1 and 2, so freeing meets both null and real arrays.
        added.push_back(new_peer(mac, 0, static_cast<int>(i % 3)));
        sglib_hashed_peer_info_t_add(&table, added.back());
    }

    std::vector<peer_info_t*> seen;
    sglib_hashed_peer_info_t_iterator it;
    for (peer_info_t* p = sglib_hashed_peer_info_t_it_init(&it, &table); p != nullptr;
         p = sglib_hashed_peer_info_t_it_next(&it)) {
        seen.push_back(p);
        // Unlinking must come before freeing because it reads the record's MAC and next pointer.
        // The iterator already holds the follower, so it does not touch p again.
        sglib_hashed_peer_info_t_delete(&table, p);
        dealloc_peer(p);
    }
    // The walk yields bucket order and added holds insertion order, so both are sorted by address.
    // The records themselves are already freed and must not be dereferenced here.
    std::sort(seen.begin(), seen.end());
    std::sort(added.begin(), added.end());
    EXPECT_EQ(seen, added);
    EXPECT_TRUE(all_buckets_empty(table));
}

TEST_F(PeerTable, PurgeRemovesOnlyRecordsOlderThan120Seconds) {
    const mac_t old_mac{0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
    const mac_t edge_mac{0x00, 0x00, 0x00, 0x00, 0x00, 0x02};
    const mac_t fresh_mac{0x00, 0x00, 0x00, 0x00, 0x00, 0x03};
    // With the clock at 1000 the cutoff is 880: 879 is below it and goes, 880 is equal and stays.
    // The expired record carries candidates so that the purge has an array to free too.
    sglib_hashed_peer_info_t_add(&table, new_peer(old_mac, 879, 2));
    sglib_hashed_peer_info_t_add(&table, new_peer(edge_mac, 880, 1));
    sglib_hashed_peer_info_t_add(&table, new_peer(fresh_mac, 1000));

    // The trace level outlives this test, so it is saved and put back after the capture.
    const int saved_level = traceLevel;
    traceLevel = TRACE_INFO;
    ryx_clock_pin(1000);
    testing::internal::CaptureStdout();
    const size_t removed = hashed_purge_expired_registrations(&table);
    const std::string log = testing::internal::GetCapturedStdout();
    traceLevel = saved_level;

    EXPECT_EQ(removed, 1u);
    EXPECT_EQ(find_peer_by_mac(&table, old_mac.data()), nullptr);
    EXPECT_NE(find_peer_by_mac(&table, edge_mac.data()), nullptr);
    EXPECT_NE(find_peer_by_mac(&table, fresh_mac.data()), nullptr);
    const size_t first = log.find("Purging old registrations");
    EXPECT_NE(first, std::string::npos) << log;
    // Searching from the first message's position also checks that the count is logged after the
    // opening line.
    EXPECT_NE(log.find("Remove 1 registrations", first), std::string::npos) << log;
    EXPECT_NE(log.find("[        ryx:"), std::string::npos) << log;

    // Nothing left old enough: the second purge removes nothing.
    EXPECT_EQ(hashed_purge_expired_registrations(&table), 0u);
}

TEST_F(PeerTable, ClearReturnsTheCountThenZero) {
    // These MACs hash to 0 through 4, one record per bucket, so clearing has to cross buckets to
    // count five.
    for (uint8_t i = 0; i < 5; ++i) sglib_hashed_peer_info_t_add(&table, new_peer({0, 0, 0, 0, 0, i}, 0, i % 2));
    EXPECT_EQ(clear_hashed_peer_info_t_list(&table), 5u);
    EXPECT_TRUE(all_buckets_empty(table));
    EXPECT_EQ(clear_hashed_peer_info_t_list(&table), 0u);
}

TEST_F(PeerTable, DeletingANonMemberAborts) {
    const mac_t mac{0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    peer_info_t* member = new_peer(mac);
    sglib_hashed_peer_info_t_add(&table, member);
    peer_info_t stranger{};
    // The shared MAC sends the delete to the member's own chain, where it compares pointers,
    // reaches the end and aborts.
    std::memcpy(stranger.mac, mac.data(), 6);   // same key, different record
    // The death test runs the statement in a child process, so the parent continues with its table
    // unchanged. The wildcard skips the punctuation of the asserted expression, which would
    // otherwise be read as regex syntax.
    EXPECT_DEATH(sglib_hashed_peer_info_t_delete(&table, &stranger),
                 "ryx:32: sglib_peer_info_t_delete: Assertion .*element is not member of the "
                 "container, use DELETE_IF_MEMBER instead");
    EXPECT_EQ(find_peer_by_mac(&table, mac.data()), member);
}

// The reference model is a vector in insertion order. Because insertion puts a record at its
// chain head and deletion keeps the others' order, a walk must equal the model sorted by bucket,
// newest first within a bucket, and a look-up must find the newest record with that MAC.
TEST_F(PeerTable, RandomOperationsMatchAVectorModel) {
    // rec points to the same record the table links, so an entry must leave the model whenever its
    // record is freed. seq grows with each insertion and is not reused.
    struct model_entry {
        peer_info_t* rec;
        unsigned seq;
    };
    std::vector<model_entry> model;
    // The fixed seed repeats the same sequence on each run, so a reported step number can be
    // reproduced.
    std::mt19937 rng(20240611);
    // A small MAC pool forces shared buckets and duplicate keys.
    std::vector<mac_t> pool;
    for (int i = 0; i < 24; ++i) {
        pool.push_back({static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng() & 3), 0,
                        static_cast<uint8_t>(rng()), 0, static_cast<uint8_t>(rng() & 1)});
    }
    unsigned seq = 0;
    const time_t now = 5000;
    ryx_clock_pin(now);

    auto expected_walk = [&] {
        std::vector<model_entry> sorted = model;
        std::sort(sorted.begin(), sorted.end(), [](const model_entry& x, const model_entry& y) {
            const unsigned bx = peer_info_hash(x.rec->mac) % PEER_HASH_BUCKETS;
            const unsigned by = peer_info_hash(y.rec->mac) % PEER_HASH_BUCKETS;
            // seq is unique, so no two entries tie and the unstable sort has one possible result.
            // Of entries 4 and 9 in the same bucket, 9 comes first.
            return bx != by ? bx < by : x.seq > y.seq;
        });
        std::vector<peer_info_t*> out;
        for (const auto& e : sorted) out.push_back(e.rec);
        return out;
    };

    for (int step = 0; step < 4000; ++step) {
        // Half the steps add, three in ten delete, one in ten looks up, and about one in eighty
        // purges. A delete drawn on an empty model, or a 9 without the second draw, changes
        // nothing and goes on to the checks.
        const unsigned op = rng() % 10;
        const mac_t& mac = pool[rng() % pool.size()];
        if (op < 5) {
            // Ages run from 0 to 249 seconds, on both sides of the 120-second limit.
            const time_t last = now - static_cast<time_t>(rng() % 250);
            peer_info_t* p = new_peer(mac, last, static_cast<int>(rng() % 3));
            sglib_hashed_peer_info_t_add(&table, p);
            model.push_back({p, seq++});
        } else if (op < 8 && !model.empty()) {
            const size_t victim = rng() % model.size();
            sglib_hashed_peer_info_t_delete(&table, model[victim].rec);
            dealloc_peer(model[victim].rec);
            // Erased last, because the two calls above still read the entry. Erasing keeps the
            // remaining entries in insertion order.
            model.erase(model.begin() + static_cast<long>(victim));
        } else if (op == 8) {
            peer_info_t* want = nullptr;
            unsigned best = 0;
            for (const auto& e : model) {
                // The null test accepts the first match even when its seq is 0, which would not
                // exceed the initial best.
                if (std::memcmp(e.rec->mac, mac.data(), 6) == 0 && (want == nullptr || e.seq > best)) {
                    want = e.rec;
                    best = e.seq;
                }
            }
            ASSERT_EQ(find_peer_by_mac(&table, mac.data()), want) << "step " << step;
        } else if (op == 9 && rng() % 8 == 0) {
            // The complement of the purge's strict comparison: with now at 5000, a last contact of
            // 4880 stays and 4879 goes.
            const auto keep = [&](const model_entry& e) { return e.rec->last_contact >= now - 120; };
            const size_t expected_removed =
                model.size() - static_cast<size_t>(std::count_if(model.begin(), model.end(), keep));
            // The model must drop its entries before the purge, since keep reads last_contact
            // through records that the purge frees.
            std::erase_if(model, [&](const model_entry& e) { return !keep(e); });
            ASSERT_EQ(hashed_purge_expired_registrations(&table), expected_removed) << "step " << step;
        }
        // Comparing after each step ties a mismatch to the operation that caused it. The assertion
        // ends the test there, as later steps would act on a model that no longer matches the
        // table.
        ASSERT_EQ(walk(&table), expected_walk()) << "step " << step;
        ASSERT_EQ(hashed_peer_list_t_size(&table), model.size());
    }
}

}  // namespace
