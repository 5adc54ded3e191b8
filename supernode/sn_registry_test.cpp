// The registry side against a real Redis, started by the test on a private unix socket: two
// members connect, one answers a QUERY_PEER about the other's edge from the registry, both keep
// serving their own edges while Redis is gone, and both write their tables again once it is back.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <hiredis/hiredis.h>
#include <memory>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/clock.h"
#include "host/sockets.h"
#include "host/unique_fd.h"
#include "supernode/sn_cluster.h"
#include "supernode/sn_test_util.h"

namespace {

constexpr uint8_t COOKIE[4] = {1, 2, 3, 4};
const char SECRET[] = "a cluster secret of some length";
const mac6 MAC_A{{0x02, 0, 0, 0, 0, 0x0a}};
const mac6 MAC_B{{0x02, 0, 0, 0, 0, 0x0b}};
const mac6 MAC_C{{0x02, 0, 0, 0, 0, 0x0c}};
const ryx_sock_t SOCK_C = v4_sock(192, 0, 2, 13, 40003);
const ryx_sock_t SOCK_A = v4_sock(192, 0, 2, 11, 40001);
const ryx_sock_t SOCK_B = v4_sock(192, 0, 2, 12, 40002);
const ryx_sock_t LOCAL_B = v4_sock(10, 1, 1, 2, 40002);

bool redis_available() { return system("command -v redis-server >/dev/null 2>&1") == 0; }

// A Redis server of our own on a unix socket in a fresh directory; stopped (by PID) on destruction.
class redis_process {
public:
    redis_process() {
        char tmpl[] = "/tmp/sn-registry-test-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/redis.sock";
    }
    ~redis_process() {
        stop();
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    bool start() {
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("redis-server", "redis-server", "--port", "0", "--unixsocket", path_.c_str(), "--save", "",
                   "--appendonly", "no", "--dir", dir_.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Ready once the socket accepts a connection, within the readiness bound.
        for (int i = 0; i < ready_ms() / 50; ++i) {
            unique_fd fd(socket(AF_UNIX, SOCK_STREAM, 0));
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path_.c_str());
            if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) return true;
            usleep(50 * 1000);
        }
        return false;
    }
    void signal(int sig) { kill(pid_, sig); }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string url() const { return "unix:" + path_; }

private:
    std::string dir_, path_;
    pid_t pid_ = -1;
};

int record_to_edges(void* ctx, const uint8_t* buf, size_t len, const ryx_sock_t* dest) {
    if (sn_cluster_is_cluster_datagram(buf, len)) return static_cast<int>(len);
    return sn_record_send(ctx, buf, len, dest);
}

struct member {
    std::unique_ptr<sn_state_t> sn = std::make_unique<sn_state_t>();
    std::unique_ptr<sn_cluster_t> cl = std::make_unique<sn_cluster_t>();
    sn_recorder_t rec;
    sn_registry_t* reg = nullptr;

    member(const char* name, const ryx_sock_t& self, const std::string& url) {
        // What goes to edges only: the members' once-a-second "alive" datagrams are not the subject.
        sn_init(sn.get(), ryx_now(), record_to_edges, &rec);
        EXPECT_EQ(sn_cluster_init(cl.get(), name, &self, reinterpret_cast<const uint8_t*>(SECRET), strlen(SECRET)),
                  0);
        sn->cluster = cl.get();
        reg = sn_registry_open(sn.get(), url.c_str(), nullptr);
        EXPECT_NE(reg, nullptr);
    }
    ~member() { sn_registry_close(reg); }
    void rx(const std::vector<uint8_t>& d, const ryx_sock_t& from) {
        sn_receive(sn.get(), d.data(), d.size(), &from, ryx_now());
    }
};

// Runs the members' registry side as the supernode's loop would, until done() or the deadline.
bool pump(std::initializer_list<member*> ms, double seconds, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (std::chrono::steady_clock::now() < until) {
        fd_set rd, wr;
        FD_ZERO(&rd);
        FD_ZERO(&wr);
        int maxfd = -1;
        for (member* m : ms) sn_registry_fdset(m->reg, &rd, &wr, &maxfd);
        timeval tv{0, 50 * 1000};
        select(maxfd + 1, &rd, &wr, nullptr, &tv);
        for (member* m : ms) {
            sn_registry_io(m->reg, &rd, &wr);
            sn_registry_tick(m->reg, ryx_now());
        }
        if (done()) return true;
    }
    return done();
}

TEST(SnRegistry, MembersShareEdgesThroughARealRedisAndSurviveItsRestart) {
    if (!redis_available()) GTEST_SKIP() << "redis-server not installed";
    redis_process redis;
    ASSERT_TRUE(redis.start());
    const ryx_sock_t sn1_addr = v4_sock(198, 51, 100, 1, 7654), sn2_addr = v4_sock(198, 51, 100, 2, 7654);
    member sn1("sn1", sn1_addr, redis.url()), sn2("sn2", sn2_addr, redis.url());
    ASSERT_TRUE(pump({&sn1, &sn2}, 5, [&] { return sn_registry_connected(sn1.reg) && sn_registry_connected(sn2.reg); }));
    // Each learns of the other at its next announcement at the latest.
    ASSERT_TRUE(pump({&sn1, &sn2}, SN_MEMBER_ANNOUNCE + 2, [&] {
        return sn_cluster_member(sn1.cl.get(), "sn2", ryx_now()) && sn_cluster_member(sn2.cl.get(), "sn1", ryx_now());
    }));
    EXPECT_TRUE(sock_equal(&sn_cluster_member(sn1.cl.get(), "sn2", ryx_now())->sock, &sn2_addr) == 0);

    // B registers with sn2, A with sn1; A asks sn1 about B.
    sn2.rx(register_super("net", MAC_B, 10, COOKIE, &LOCAL_B), SOCK_B);
    sn1.rx(register_super("net", MAC_A, 10, COOKIE), SOCK_A);
    sn1.rec.sent.clear();
    sn2.rec.sent.clear();
    ASSERT_TRUE(pump({&sn1, &sn2}, 3, [&] { return sn2.cl->stats.written == 1 && sn1.cl->stats.written == 1; }));
    // sn1 learns who owns B from the community's owner set, before any frame or query for B.
    ASSERT_TRUE(pump({&sn1, &sn2}, SN_COMMUNITY_REFRESH + 2, [&] {
        const auto it = sn1.cl->remote.find(sn_make_key(community16("net").b, MAC_B.b));
        return it != sn1.cl->remote.end() && it->second.known && strcmp(it->second.owner, "sn2") == 0;
    }));
    EXPECT_EQ(sn1.cl->stats.lookups, 0u);
    sn1.rx(register_super("net", MAC_C, 10, COOKIE), SOCK_C);
    sn1.rec.sent.clear();
    sn1.rx(query_peer("net", MAC_A, MAC_B), SOCK_A);
    sn1.rx(query_peer("net", MAC_C, MAC_B), SOCK_C);
    EXPECT_TRUE(sn1.rec.sent.empty()) << "the answer waits for the registry; the loop does not";
    ASSERT_TRUE(pump({&sn1, &sn2}, 3, [&] { return sn1.rec.sent.size() == 2; }));
    EXPECT_EQ(sn1.cl->stats.lookups, 1u) << "two queries for one target, one lookup";
    EXPECT_TRUE(sock_equal(&sn1.rec.sent[1].dest, &SOCK_C) == 0);
    // The same PEER_INFO that sn2 gives about its own edge.
    sn2.rx(register_super("net", MAC_A, 10, COOKIE), SOCK_A);
    sn2.rec.sent.clear();
    sn2.rx(query_peer("net", MAC_A, MAC_B), SOCK_A);
    ASSERT_EQ(sn2.rec.sent.size(), 1u);
    ASSERT_EQ(sn1.rec.sent.size(), 2u);
    EXPECT_EQ(sn1.rec.sent[0].bytes, sn2.rec.sent[0].bytes);
    EXPECT_EQ(sn1.rec.sent[1].bytes, sn2.rec.sent[0].bytes);
    EXPECT_EQ(sn1.cl->stats.lookup_hits, 1u);
    sn1.rec.sent.clear();
    // The next edge that asks about B gets the same answer at once, from that lookup.
    sn1.rx(query_peer("net", MAC_C, MAC_B), SOCK_C);
    ASSERT_EQ(sn1.rec.sent.size(), 1u);
    EXPECT_TRUE(sock_equal(&sn1.rec.sent[0].dest, &SOCK_C) == 0);
    EXPECT_EQ(sn1.cl->stats.lookups, 1u);
    sn1.rec.sent.clear();

    // Redis gone: both notice, and a registration is still acknowledged at once.
    redis.stop();
    ASSERT_TRUE(pump({&sn1, &sn2}, 3, [&] { return !sn_registry_connected(sn1.reg) && !sn_registry_connected(sn2.reg); }));
    EXPECT_STREQ(sn_registry_state(sn1.reg), "unreachable");
    sn1.rx(register_super("net", MAC_A, 10, COOKIE), SOCK_A);
    EXPECT_EQ(sn1.rec.sent.size(), 1u);
    EXPECT_GT(sn1.cl->stats.skipped, 0u);
    sn1.rec.sent.clear();

    // Back, empty: both reconnect within the backoff and write their tables again. Neither stops
    // taking the other for a member meanwhile, although the new registry lists each only once it
    // has announced itself again.
    ASSERT_TRUE(redis.start());
    const uint32_t written = sn2.cl->stats.written;
    bool lost_member = false;
    ASSERT_TRUE(pump({&sn1, &sn2}, SN_REGISTRY_BACKOFF_MAX + 2, [&] {
        lost_member = lost_member || sn_cluster_member(sn1.cl.get(), "sn2", ryx_now()) == nullptr ||
                      sn_cluster_member(sn2.cl.get(), "sn1", ryx_now()) == nullptr;
        return sn_registry_connected(sn1.reg) && sn_registry_connected(sn2.reg);
    }));
    pump({&sn1, &sn2}, 0.5, [&] {
        lost_member = lost_member || sn_cluster_member(sn1.cl.get(), "sn2", ryx_now()) == nullptr ||
                      sn_cluster_member(sn2.cl.get(), "sn1", ryx_now()) == nullptr;
        return false;
    });
    EXPECT_FALSE(lost_member) << "a member was forgotten across the registry's restart";
    EXPECT_GT(sn2.cl->stats.written, written);
    sn1.cl->remote.clear();
    pump({&sn1, &sn2}, 0.2, [] { return false; });
    sn1.rx(query_peer("net", MAC_A, MAC_B), SOCK_A);
    ASSERT_TRUE(pump({&sn1, &sn2}, 3, [&] { return !sn1.rec.sent.empty(); })) << "B's entry was not written again";
    EXPECT_EQ(sn1.rec.sent[0].bytes, sn2.rec.sent[0].bytes);
}

// A lookup has a connection of its own: its answer does not wait for the replies to a backlog of
// writes (tens of thousands at a time under load, or a refresh of every community), which on one
// connection come first.
TEST(SnRegistry, ALookupIsAnsweredAheadOfABacklogOfWrites) {
    if (!redis_available()) GTEST_SKIP() << "redis-server not installed";
    redis_process redis;
    ASSERT_TRUE(redis.start());
    member sn1("sn1", v4_sock(198, 51, 100, 1, 7654), redis.url()), sn2("sn2", v4_sock(198, 51, 100, 2, 7654), redis.url());
    ASSERT_TRUE(pump({&sn1, &sn2}, 5, [&] { return sn_registry_connected(sn1.reg) && sn_registry_connected(sn2.reg); }));
    sn2.rx(register_super("net", MAC_B, 10, COOKIE), SOCK_B);
    sn1.rx(register_super("net", MAC_A, 10, COOKIE), SOCK_A);
    ASSERT_TRUE(pump({&sn1, &sn2}, 3, [&] { return sn2.cl->stats.written == 1 && sn1.cl->stats.written == 1; }));
    pump({&sn1, &sn2}, 0.2, [] { return false; });   // the writes' replies are in

    // sn1 queues 20,000 registrations of another community, then A asks about B.
    constexpr unsigned BULK = 20000;
    sn_edge_t e{};
    memcpy(e.community, community16("bulk").b, RYX_COMMUNITY_SIZE);
    e.sock = SOCK_C;
    e.lifetime = 60;
    e.last_seen = ryx_now();
    for (unsigned i = 0; i < BULK; ++i) {
        const mac6 m{{0x02, 0x42, static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                      static_cast<uint8_t>(i)}};
        memcpy(e.mac, m.b, 6);
        sn_registry_publish(sn1.reg, &e, ryx_now());
    }
    ASSERT_EQ(sn1.cl->stats.written, 1 + BULK);
    sn1.cl->remote.clear();
    sn1.rec.sent.clear();
    sn1.rx(query_peer("net", MAC_A, MAC_B), SOCK_A);
    ASSERT_TRUE(pump({&sn1, &sn2}, 10, [&] { return !sn1.rec.sent.empty(); })) << "no PEER_INFO about B";
    // Answered while the last of the registrations has not reached the registry yet.
    const std::string path = redis.url().substr(5);
    redisContext* c = redisConnectUnix(path.c_str());
    ASSERT_TRUE(c != nullptr && c->err == 0);
    const std::string last = "ryx:edge:" + sn_cluster_hex(e.community, RYX_COMMUNITY_SIZE) + ":" + sn_cluster_hex(e.mac, 6);
    auto* r = static_cast<redisReply*>(redisCommand(c, "EXISTS %s", last.c_str()));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->integer, 0) << "the answer came after the whole backlog";
    freeReplyObject(r);
    // And the backlog is written in full all the same.
    pump({&sn1, &sn2}, 10, [&] {
        auto* x = static_cast<redisReply*>(redisCommand(c, "EXISTS %s", last.c_str()));
        const bool there = x != nullptr && x->integer == 1;
        if (x != nullptr) freeReplyObject(x);
        return there;
    });
    r = static_cast<redisReply*>(redisCommand(c, "EXISTS %s", last.c_str()));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->integer, 1);
    freeReplyObject(r);
    redisFree(c);
}

TEST(SnRegistry, SentinelAddressesAreRead) {
    struct Case {
        const char* url;
        bool ok;
        std::vector<std::pair<std::string, int>> sentinels;
        const char* master;
        int db;
    };
    const Case cases[] = {
        {"sentinel://127.0.0.1:26379/reg", true, {{"127.0.0.1", 26379}}, "reg", 0},
        {"sentinel://10.0.0.1:5000,10.0.0.2,[::1]:5002/mymaster/3", true,
         {{"10.0.0.1", 5000}, {"10.0.0.2", 26379}, {"::1", 5002}}, "mymaster", 3},
        {"sentinel://127.0.0.1:26379", false, {}, "", 0},          // no master name
        {"sentinel://127.0.0.1:26379/", false, {}, "", 0},
        {"sentinel:///reg", false, {}, "", 0},
        {"sentinel://a:1,,b:2/reg", false, {}, "", 0},
        {"sentinel://pw@127.0.0.1:26379/reg", false, {}, "", 0},    // never a password on the command line
        {"sentinel://127.0.0.1:0/reg", false, {}, "", 0},
        {"sentinel://127.0.0.1:1/reg/x", false, {}, "", 0},
        {"redis://127.0.0.1:6379", false, {}, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::vector<std::pair<std::string, int>> got;
        std::string master;
        int db = -1;
        EXPECT_EQ(sn_registry_parse_sentinel(c.url, &got, &master, &db) == 0, c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(got, c.sentinels);
        EXPECT_EQ(master, c.master);
        EXPECT_EQ(db, c.db);
        std::string host, unix_path;
        int port = 0;
        EXPECT_EQ(sn_registry_parse_url(c.url, &host, &port, &unix_path, &db), 0);   // what the options check
    }
}

TEST(SnRegistry, ARegistryThatStopsAnsweringIsDroppedAndRetried) {
    if (!redis_available()) GTEST_SKIP() << "redis-server not installed";
    redis_process redis;
    ASSERT_TRUE(redis.start());
    member sn1("sn1", v4_sock(198, 51, 100, 1, 7654), redis.url());
    ASSERT_TRUE(pump({&sn1}, 5, [&] { return sn_registry_connected(sn1.reg); }));
    // Stopped while idle: no command of ours is outstanding, yet the silence is noticed (a stopped
    // server still holds the connection and accepts new ones).
    redis.signal(SIGSTOP);
    ASSERT_TRUE(pump({&sn1}, SN_REGISTRY_PING + SN_REGISTRY_STALL + 3, [&] { return !sn_registry_connected(sn1.reg); }));
    // Not back while it stays stopped, though each reconnect is accepted by its kernel.
    EXPECT_FALSE(pump({&sn1}, SN_REGISTRY_BACKOFF_MAX + SN_REGISTRY_STALL + 2, [&] { return sn_registry_connected(sn1.reg); }));
    sn1.rx(register_super("net", MAC_A, 10, COOKIE), SOCK_A);   // still served meanwhile
    EXPECT_EQ(sn1.rec.sent.size(), 1u);
    redis.signal(SIGCONT);
    ASSERT_TRUE(pump({&sn1}, SN_REGISTRY_BACKOFF_MAX + SN_REGISTRY_STALL + 2, [&] { return sn_registry_connected(sn1.reg); }));
}

}  // namespace
