// The registry connection: hiredis's asynchronous client, driven by the supernode's own pselect
// loop through a small adapter (the library says when it wants to read or write; the loop puts
// the descriptor in its wait sets and hands the ready events back). Nothing here ever waits: every
// command is queued, and hiredis sends whatever has queued up in one write, so the writes of one
// loop turn travel pipelined. Replies land in callbacks that update the cluster's view.
//
// Two connections to the same server, opened, checked and dropped together: one carries the
// writes and the periodic reads (announcements, the communities' owner sets), the other only the
// lookups that QUERY_PEERs wait for. Replies come back in the order their commands were sent, so
// on one connection a lookup sent just after a refresh of a few hundred communities waited for all
// their replies (p99 150 ms at 60,000 edges on three members, with 1,500-3,000 commands ahead of
// it); on its own it waits only for the lookups before it.
//
// Keys, all with lifetimes so that a supernode that dies simply fades out of the registry:
//   ryx:edge:<community hex>:<mac hex>   "owner sock local lifetime", expires with the registration
//   ryx:community:<community hex>        sorted set: member name, scored by when its last edge expires
//   ryx:owners:<community hex>           sorted set: "<mac hex>@name", scored by when it expires
//   ryx:members                          sorted set: "name@address", scored by when it expires
// While the registry is unreachable the supernode serves its own edges; it says so once, retries
// with a doubling delay, and on reconnecting writes its whole table again. Reachable means
// answering: an idle registry is sent a PING every second, a command unanswered for
// SN_REGISTRY_STALL seconds drops the connection (a stopped server still accepts TCP), and a new
// connection counts only once the server has answered ROLE as the master.
//
// With Sentinel (sentinel://HOST:PORT[,HOST:PORT...]/MASTER[/DB]) every connection attempt first
// asks the sentinels in turn where the master is (a short synchronous exchange with a time-out),
// so a failover is followed by the next reconnect; a server that answers ROLE as a replica, or
// refuses a write as READONLY, is dropped and the sentinels are asked again.
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <initializer_list>
#include <set>
#include <sys/ioctl.h>
#include <string>
#include <utility>
#include <vector>

#include <ctime>

#include "host/clock.h"
#include "host/sockets.h"
#include "host/trace.h"
#include "supernode/sn_admission.h"
#include "supernode/sn_cluster.h"

static constexpr char TRACE_UNIT[] = "supernode";

enum class reg_state { down, connecting, checking, ready };

struct sentinel_addr_t {
    std::string host;
    int port;
};

// One connection to the server and what the loop and its callbacks keep of it.
struct reg_conn_t {
    sn_registry_t* reg;
    redisAsyncContext* ac;                 // owned; null while down
    reg_state state;
    bool want_read, want_write;            // what hiredis asked the loop for
    size_t pending;                        // commands sent whose reply has not come yet
    time_t last_progress;                  // a reply arrived, or the connect started
};

struct sn_registry_t {
    sn_state_t* sn;
    std::string url;                       // as given, for log lines (it never holds the password)
    std::string host;
    int port;
    std::string unix_path;
    int db;
    std::string password;                  // cleared on close
    std::vector<sentinel_addr_t> sentinels;   // empty without Sentinel
    std::string master_name;
    const char* drop_why;                  // set in a callback: the connection is dropped after it
    std::string self_text;                 // our address as the other members read it
    reg_conn_t main;                       // writes, announcements, refreshes; its state is the registry's
    reg_conn_t look;                       // lookups only
    bool reported_down;                    // the outage has been logged
    bool refused_logged;                   // an error reply has been logged
    time_t now;                            // the loop's time, for callbacks
    time_t backoff;
    time_t next_attempt;
    time_t last_announce, last_refresh;
    // The communities of this round of refreshes, fetched a share at a time over
    // SN_REFRESH_SPREAD_MS from refresh_began (monotonic ms): fetched all at once, the replies
    // of a few hundred communities held the server and this thread for tens of milliseconds
    // every round, and every query that came meanwhile waited.
    std::vector<std::array<uint8_t, RYX_COMMUNITY_SIZE>> to_fetch;
    size_t fetched;
    int64_t refresh_began;
    std::unordered_map<std::string, time_t> community_written;   // latest score we wrote per community
};

namespace {

// ---- the adapter between hiredis and the pselect loop ----

void ev_add_read(void* p) { static_cast<reg_conn_t*>(p)->want_read = true; }
void ev_del_read(void* p) { static_cast<reg_conn_t*>(p)->want_read = false; }
void ev_add_write(void* p) { static_cast<reg_conn_t*>(p)->want_write = true; }
void ev_del_write(void* p) { static_cast<reg_conn_t*>(p)->want_write = false; }
void ev_cleanup(void* p) {
    auto* c = static_cast<reg_conn_t*>(p);
    c->want_read = c->want_write = false;
}

void attach(reg_conn_t* c, redisAsyncContext* ac) {
    ac->data = c;
    ac->ev.data = c;
    ac->ev.addRead = ev_add_read;
    ac->ev.delRead = ev_del_read;
    ac->ev.addWrite = ev_add_write;
    ac->ev.delWrite = ev_del_write;
    ac->ev.cleanup = ev_cleanup;
}

reg_conn_t* conn_of(const redisAsyncContext* ac) { return static_cast<reg_conn_t*>(ac->data); }
sn_registry_t* of(const redisAsyncContext* ac) { return conn_of(ac)->reg; }

std::string community_hex(const uint8_t* community) { return sn_cluster_hex(community, RYX_COMMUNITY_SIZE); }

std::string edge_key(const uint8_t* community, const uint8_t* mac) {
    return "ryx:edge:" + community_hex(community) + ":" + sn_cluster_hex(mac, 6);
}

std::string community_set_key(const uint8_t* community) { return "ryx:community:" + community_hex(community); }
std::string owners_key(const uint8_t* community) { return "ryx:owners:" + community_hex(community); }

// Both connections end together. gone is the one whose context hiredis frees itself (after a
// failed connect or a lost connection), null when both are ours to free.
void went_down(sn_registry_t* reg, reg_conn_t* gone, const char* why) {
    for (reg_conn_t* c : {&reg->main, &reg->look}) {
        redisAsyncContext* ac = c->ac;
        c->ac = nullptr;   // so that the disconnect callback knows it was us
        c->state = reg_state::down;
        c->want_read = c->want_write = false;
        c->pending = 0;
        if (ac != nullptr && c != gone) redisAsyncFree(ac);
    }
    reg->community_written.clear();
    reg->next_attempt = reg->now + reg->backoff;
    reg->backoff = reg->backoff * 2 > SN_REGISTRY_BACKOFF_MAX ? SN_REGISTRY_BACKOFF_MAX : reg->backoff * 2;
    if (!reg->reported_down) {
        TRACE(TRACE_WARNING, "Registry %s unreachable (%s): serving own edges only, retrying", reg->url.c_str(), why);
        reg->reported_down = true;
    } else {
        TRACE(TRACE_INFO, "Registry %s still unreachable (%s)", reg->url.c_str(), why);
    }
}

// Counts a reply (or the library giving up on one) and notes an error reply once.
bool got_reply(reg_conn_t* c, const redisReply* r) {
    sn_registry_t* reg = c->reg;
    if (c->pending > 0) --c->pending;
    if (r == nullptr) return false;
    c->last_progress = reg->now;
    if (r->type == REDIS_REPLY_ERROR && strncmp(r->str, "READONLY", 8) == 0) {
        reg->drop_why = "no longer the master";   // a failover demoted it
        return false;
    }
    if (r->type == REDIS_REPLY_ERROR) {
        if (!reg->refused_logged) {
            TRACE(TRACE_WARNING, "Registry %s refused a command: %s", reg->url.c_str(), r->str);
            reg->refused_logged = true;
        }
        return false;
    }
    return true;
}

void on_write(redisAsyncContext* ac, void* reply, void*) { got_reply(conn_of(ac), static_cast<redisReply*>(reply)); }

// One command, its words passed as they are (binary-safe, nothing formatted into a command line).
int send_argv(redisAsyncContext* ac, redisCallbackFn* fn, void* priv, std::initializer_list<std::string> words) {
    const char* argv[8];
    size_t lens[8];
    int argc = 0;
    for (const std::string& w : words) {
        if (argc == 8) return REDIS_ERR;
        argv[argc] = w.data();
        lens[argc++] = w.size();
    }
    return redisAsyncCommandArgv(ac, fn, priv, argc, argv, lens);
}

std::string num(long long v) { return std::to_string(v); }

bool send_on(reg_conn_t* c, redisCallbackFn* fn, void* priv, std::initializer_list<std::string> words,
             bool capped = true) {
    // Bounded for lookups too: a registry that falls behind must not grow our memory without end.
    if (c->state != reg_state::ready || (capped && c->pending >= SN_REGISTRY_MAX_PENDING)) return false;
    if (send_argv(c->ac, fn, priv, words) != REDIS_OK) return false;
    if (c->pending++ == 0) c->last_progress = c->reg->now;
    return true;
}

bool command(sn_registry_t* reg, redisCallbackFn* fn, void* priv, bool write, std::initializer_list<std::string> words) {
    if (send_on(&reg->main, fn, priv, words)) return true;
    if (write) ++reg->sn->cluster->stats.skipped;
    return false;
}

// A lookup goes on its own connection; on the main one only while that is all there is.
bool lookup_command(sn_registry_t* reg, redisCallbackFn* fn, void* priv, std::initializer_list<std::string> words) {
    if (reg->main.state != reg_state::ready) return false;
    return send_on(reg->look.state == reg_state::ready ? &reg->look : &reg->main, fn, priv, words);
}

// ---- replies that update the cluster's view ----

struct lookup_t {
    sn_registry_t* reg;
    community_t community;
    macaddr_t mac;
    bool answer;   // the queries waiting for this MAC get their PEER_INFO
};

void on_lookup(redisAsyncContext* ac, void* reply, void* priv) {
    auto* q = static_cast<lookup_t*>(priv);
    sn_registry_t* reg = of(ac);
    const auto* r = static_cast<redisReply*>(reply);
    sn_cluster_t* cl = reg->sn->cluster;
    const bool ok = got_reply(conn_of(ac), r);
    std::vector<sn_asker_t> askers;
    if (q->answer) {
        auto w = cl->waiting.find(sn_make_key(q->community, q->mac));
        if (w != cl->waiting.end()) {
            askers.swap(w->second);
            cl->waiting.erase(w);
        }
    }
    sn_remote_t rem{};
    bool found = false;
    if (ok && r->type == REDIS_REPLY_NIL) {
        // Gone from the registry: whatever we knew of it is no longer true.
        auto it = cl->remote.find(sn_make_key(q->community, q->mac));
        if (it != cl->remote.end() && it->second.known) cl->remote.erase(it);
    } else if (ok && r->type == REDIS_REPLY_STRING) {
        time_t life = 0;
        macstr_t m;
        found = sn_cluster_parse_entry(r->str, r->len, &rem, &life) == 0;
        if (!found) {
            TRACE(TRACE_INFO, "Registry entry of %s is unreadable", macaddr_str(m, q->mac));
        } else if (cl->name == rem.owner) {
            cl->remote.erase(sn_make_key(q->community, q->mac));   // our own, from before a restart
        } else {
            rem.expires = rem.sock_expires = reg->now + (life < SN_REMOTE_CACHE ? life : SN_REMOTE_CACHE);
            sn_cluster_learn_remote(cl, q->community, q->mac, &rem);
            ++cl->stats.lookup_hits;
            for (const sn_asker_t& a : askers) sn_cluster_answer_query(reg->sn, q->community, a.src_mac, q->mac, &rem, &a.sock);
        }
    }
    if (ok) sn_admission_looked_up(reg->sn, q->community, q->mac, found ? &rem : nullptr, reg->now);   // a held proof
    delete q;
}

void on_members(redisAsyncContext* ac, void* reply, void*) {
    sn_registry_t* reg = of(ac);
    const auto* r = static_cast<redisReply*>(reply);
    if (!got_reply(conn_of(ac), r) || r->type != REDIS_REPLY_ARRAY) return;
    sn_cluster_t* cl = reg->sn->cluster;
    // Merged into what we knew, not put in its place: a registry that restarted empty lists only
    // the members that have announced themselves since, and the others stay members until their
    // last announcement runs out (they announce again within SN_MEMBER_ANNOUNCE).
    std::vector<sn_member_t> kept;
    for (const sn_member_t& m : cl->members)
        if (m.expires >= reg->now) kept.push_back(m);
    cl->members.swap(kept);
    // WITHSCORES: name@address, score, name@address, score, ...
    for (size_t i = 0; i + 1 < r->elements; i += 2) {
        const redisReply* m = r->element[i];
        const redisReply* s = r->element[i + 1];
        if (m->type != REDIS_REPLY_STRING || s->type != REDIS_REPLY_STRING || m->len > 128) continue;
        std::string text(m->str, m->len);
        const size_t at = text.find('@');
        if (at == std::string::npos) continue;
        const std::string name = text.substr(0, at);
        ryx_sock_t sock;
        if (!sn_cluster_name_ok(name.c_str()) || sn_cluster_parse_sock(&sock, text.c_str() + at + 1) < 0) continue;
        sn_cluster_learn_member(cl, name.c_str(), &sock, static_cast<time_t>(strtoll(s->str, nullptr, 10)));
    }
}

struct community_fetch_t {
    sn_registry_t* reg;
    community_t community;
};

void on_community(redisAsyncContext* ac, void* reply, void* priv) {
    auto* f = static_cast<community_fetch_t*>(priv);
    sn_registry_t* reg = of(ac);
    const auto* r = static_cast<redisReply*>(reply);
    if (got_reply(conn_of(ac), r) && r->type == REDIS_REPLY_ARRAY) {
        std::vector<std::string> owners;
        for (size_t i = 0; i < r->elements; ++i) {
            const redisReply* e = r->element[i];
            if (e->type == REDIS_REPLY_STRING && e->len <= SN_NAME_MAX) owners.emplace_back(e->str, e->len);
        }
        sn_cluster_learn_community(reg->sn->cluster, f->community, std::move(owners), reg->now);
    }
    delete f;
}

// ---- periodic work ----

// The members' exchange goes on the lookups' connection, and past the bound of commands in
// flight: when the registry falls behind the writes, a member whose announcements waited behind
// them (or were skipped) would drop out of the others' view, and its frames be refused.
void announce(sn_registry_t* reg, time_t now) {
    const std::string me = reg->sn->cluster->name + "@" + reg->self_text;
    reg_conn_t* c = reg->look.state == reg_state::ready ? &reg->look : &reg->main;
    send_on(c, on_write, nullptr, {"ZADD", "ryx:members", num(now + SN_MEMBER_LIFETIME), me}, false);
    send_on(c, on_write, nullptr, {"ZREMRANGEBYSCORE", "ryx:members", "-inf", num(now - 1)}, false);
    send_on(c, on_members, nullptr, {"ZRANGEBYSCORE", "ryx:members", num(now), "+inf", "WITHSCORES"}, false);
    reg->last_announce = now;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Which member owns which MAC of the community: so that a frame for an edge of another member goes
// straight there, without a lookup (and a fan-out meanwhile) for each new destination.
void on_owners(redisAsyncContext* ac, void* reply, void* priv) {
    auto* f = static_cast<community_fetch_t*>(priv);
    sn_registry_t* reg = of(ac);
    const auto* r = static_cast<redisReply*>(reply);
    if (got_reply(conn_of(ac), r) && r->type == REDIS_REPLY_ARRAY) {
        sn_cluster_t* cl = reg->sn->cluster;
        // WITHSCORES, ascending: a MAC listed twice (it moved) ends with its latest owner.
        std::unordered_map<std::string, std::pair<std::string, time_t>> latest;
        for (size_t i = 0; i + 1 < r->elements; i += 2) {
            const redisReply* m = r->element[i];
            const redisReply* sc = r->element[i + 1];
            if (m->type != REDIS_REPLY_STRING || m->len < 14 || m->len > 13 + SN_NAME_MAX || m->str[12] != '@')
                continue;
            const time_t until = sc->type == REDIS_REPLY_STRING ? static_cast<time_t>(strtoll(sc->str, nullptr, 10)) : 0;
            latest[std::string(m->str, 12)] = {std::string(m->str + 13, m->len - 13), until};
        }
        for (const auto& [hex, held] : latest) {
            const std::string& owner = held.first;
            macaddr_t mac;
            bool ok = sn_cluster_name_ok(owner.c_str());
            for (size_t i = 0; ok && i < 6; ++i) {
                const int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
                ok = hi >= 0 && lo >= 0;
                mac[i] = static_cast<uint8_t>(hi << 4 | lo);
            }
            if (!ok || owner == cl->name) continue;
            // Registered with another member later than here (its entry outlives ours by more than
            // a refresh, so clocks a little apart do not count): ours is stale.
            // One bound to a certificate here moves only on news that names that certificate.
            const sn_edge_t* mine = sn_table_find(&reg->sn->table, f->community, mac, reg->now);
            if (mine != nullptr && held.second > mine->last_seen + mine->lifetime + SN_COMMUNITY_REFRESH &&
                sn_admission_bound(reg->sn, f->community, mac, reg->now) == nullptr)
                sn_cluster_moved_away(reg->sn, f->community, mac, mine->last_seen, reg->now);
            auto it = cl->remote.find(sn_make_key(f->community, mac));
            if (it != cl->remote.end() && it->second.known && owner == it->second.owner) {
                it->second.expires = reg->now + SN_REMOTE_CACHE;   // the sockets a lookup gave stay
                continue;
            }
            sn_remote_t rem{};
            rem.known = true;
            memcpy(rem.owner, owner.c_str(), owner.size() + 1);
            rem.expires = reg->now + SN_REMOTE_CACHE;
            sn_cluster_learn_remote(cl, f->community, mac, &rem);
        }
    }
    delete f;
}

void fetch_community(sn_registry_t* reg, const uint8_t* community, time_t now) {
    auto* f = new community_fetch_t{reg, {}};
    memcpy(f->community, community, RYX_COMMUNITY_SIZE);
    const std::string key = community_set_key(community);
    if (!command(reg, on_community, f, false, {"ZRANGEBYSCORE", key, num(now), "+inf"})) delete f;
    const std::string owners = owners_key(community);
    command(reg, on_write, nullptr, true, {"ZREMRANGEBYSCORE", owners, "-inf", num(now - 1)});
    auto* g = new community_fetch_t{reg, {}};
    memcpy(g->community, community, RYX_COMMUNITY_SIZE);
    if (!command(reg, on_owners, g, false, {"ZRANGEBYSCORE", owners, num(now), "+inf", "WITHSCORES"})) delete g;
}

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The share of this round's communities due by now, fetched.
void fetch_due(sn_registry_t* reg, time_t now) {
    const size_t total = reg->to_fetch.size();
    if (reg->fetched >= total) return;
    const int64_t elapsed = monotonic_ms() - reg->refresh_began;
    size_t due = total;
    if (elapsed >= 0 && elapsed < SN_REFRESH_SPREAD_MS)
        due = static_cast<size_t>((static_cast<int64_t>(total) * elapsed + SN_REFRESH_SPREAD_MS - 1) / SN_REFRESH_SPREAD_MS);
    for (; reg->fetched < due && reg->fetched < total; ++reg->fetched)
        fetch_community(reg, reg->to_fetch[reg->fetched].data(), now);
}

// A new round: who serves each of our communities and who owns which of their MACs, read again
// (at once, or spread), and what concerns communities we no longer serve forgotten.
void refresh(sn_registry_t* reg, time_t now, bool spread) {
    sn_state_t* sn = reg->sn;
    sn_cluster_t* cl = sn->cluster;
    std::set<std::string> ours;
    reg->to_fetch.clear();
    reg->fetched = 0;
    reg->refresh_began = monotonic_ms();
    for (const auto& [key, members] : sn->table.communities) {
        if (!sn_table_has_community(&sn->table, key.bytes, now)) continue;
        ours.emplace(reinterpret_cast<const char*>(key.bytes), RYX_COMMUNITY_SIZE);
        std::array<uint8_t, RYX_COMMUNITY_SIZE> c;
        memcpy(c.data(), key.bytes, RYX_COMMUNITY_SIZE);
        reg->to_fetch.push_back(c);
    }
    if (!spread) reg->refresh_began -= SN_REFRESH_SPREAD_MS;
    fetch_due(reg, now);
    // Forget what concerns communities we no longer serve, and owners looked up long ago.
    for (auto it = cl->communities.begin(); it != cl->communities.end();)
        it = ours.count(it->first) != 0 ? std::next(it) : cl->communities.erase(it);
    for (auto it = cl->remote.begin(); it != cl->remote.end();)
        it = it->second.expires >= now ? std::next(it) : cl->remote.erase(it);
    reg->last_refresh = now;
}

void republish(sn_registry_t* reg, time_t now) {
    size_t n = 0;
    for (const auto& [key, e] : reg->sn->table.edges) {
        if (now - e.last_seen > e.lifetime) continue;
        sn_registry_publish(reg, &e, now);
        ++n;
    }
    announce(reg, now);
    refresh(reg, now, false);   // all at once: nothing is known after a reconnect
    if (reg->reported_down)
        TRACE(TRACE_NORMAL, "Registry %s reachable again: %zu edges written", reg->url.c_str(), n);
    else
        TRACE(TRACE_NORMAL, "Registry %s connected: %zu edges written", reg->url.c_str(), n);
    reg->reported_down = false;
}

// The answer to ROLE on a new connection: only a master that answers is the registry.
void on_role(redisAsyncContext* ac, void* reply, void*) {
    reg_conn_t* c = conn_of(ac);
    sn_registry_t* reg = c->reg;
    const auto* r = static_cast<redisReply*>(reply);
    if (c->pending > 0) --c->pending;
    if (r == nullptr || c->state != reg_state::checking) return;
    c->last_progress = reg->now;
    const bool master = r->type == REDIS_REPLY_ARRAY && r->elements > 0 && r->element[0]->type == REDIS_REPLY_STRING &&
                        strcmp(r->element[0]->str, "master") == 0;
    if (!master) {
        reg->drop_why = r->type == REDIS_REPLY_ERROR ? "ROLE refused" : "not the master";
        return;
    }
    c->state = reg_state::ready;
    if (c != &reg->main) return;
    reg->backoff = 1;
    republish(reg, reg->now);
}

void on_connect(const redisAsyncContext* ac, int status) {
    reg_conn_t* c = conn_of(ac);
    sn_registry_t* reg = c->reg;
    if (status != REDIS_OK) {
        went_down(reg, c, ac->errstr[0] != '\0' ? ac->errstr : "connect failed");   // hiredis frees the context
        return;
    }
    c->state = reg_state::checking;
    c->last_progress = reg->now;
    if (send_argv(c->ac, on_role, nullptr, {"ROLE"}) == REDIS_OK) ++c->pending;
}

void on_disconnect(const redisAsyncContext* ac, int status) {
    reg_conn_t* c = conn_of(ac);
    if (c->ac != ac) return;   // we dropped it ourselves
    went_down(c->reg, c, status == REDIS_OK ? "closed" : (ac->errstr[0] != '\0' ? ac->errstr : "connection lost"));
}

void on_auth(redisAsyncContext* ac, void* reply, void*) {
    reg_conn_t* c = conn_of(ac);
    sn_registry_t* reg = c->reg;
    const auto* r = static_cast<redisReply*>(reply);
    if (c->pending > 0) --c->pending;
    if (r != nullptr && r->type == REDIS_REPLY_ERROR)
        TRACE(TRACE_ERROR, "Registry %s refused the password or database: %s", reg->url.c_str(), r->str);
}

// Where the sentinels say the master is, into host and port; false when none of them answers.
bool ask_sentinels(sn_registry_t* reg) {
    for (const sentinel_addr_t& s : reg->sentinels) {
        const timeval limit{0, 300 * 1000};
        redisContext* c = redisConnectWithTimeout(s.host.c_str(), s.port, limit);
        if (c == nullptr) continue;
        redisReply* r = nullptr;
        if (c->err == 0 && redisSetTimeout(c, limit) == REDIS_OK) {
            const char* argv[] = {"SENTINEL", "get-master-addr-by-name", reg->master_name.c_str()};
            const size_t lens[] = {8, 23, reg->master_name.size()};
            r = static_cast<redisReply*>(redisCommandArgv(c, 3, argv, lens));
        }
        bool found = false;
        if (r != nullptr && r->type == REDIS_REPLY_ARRAY && r->elements == 2 && r->element[0]->type == REDIS_REPLY_STRING &&
            r->element[1]->type == REDIS_REPLY_STRING) {
            const long port = strtol(r->element[1]->str, nullptr, 10);
            if (port > 0 && port <= 65535) {
                const std::string host(r->element[0]->str, r->element[0]->len);
                if (host != reg->host || port != reg->port)
                    TRACE(TRACE_NORMAL, "Registry master '%s' is at %s:%ld (sentinel %s:%d)", reg->master_name.c_str(),
                          host.c_str(), port, s.host.c_str(), s.port);
                reg->host = host;
                reg->port = static_cast<int>(port);
                found = true;
            }
        }
        if (r != nullptr) freeReplyObject(r);
        redisFree(c);
        if (found) return true;
    }
    return false;
}

// Starts one connection; false (and nothing kept) when hiredis could not even begin.
bool open_conn(sn_registry_t* reg, reg_conn_t* c, time_t now, std::string* why) {
    redisAsyncContext* ac = reg->unix_path.empty() ? redisAsyncConnect(reg->host.c_str(), reg->port)
                                                   : redisAsyncConnectUnix(reg->unix_path.c_str());
    if (ac == nullptr) {
        *why = "out of memory";
        return false;
    }
    if (ac->err) {
        *why = ac->errstr;
        redisAsyncFree(ac);
        return false;
    }
    c->reg = reg;
    attach(c, ac);
    redisAsyncSetConnectCallback(ac, on_connect);
    redisAsyncSetDisconnectCallback(ac, on_disconnect);
    c->ac = ac;
    c->state = reg_state::connecting;
    c->pending = 0;
    c->last_progress = now;
    // Queued now, sent first once the connection stands; hiredis keeps the order.
    if (!reg->password.empty() && send_argv(ac, on_auth, nullptr, {"AUTH", reg->password}) == REDIS_OK)
        ++c->pending;
    if (reg->db != 0 && send_argv(ac, on_auth, nullptr, {"SELECT", num(reg->db)}) == REDIS_OK) ++c->pending;
    return true;
}

void start_connect(sn_registry_t* reg, time_t now) {
    reg->drop_why = nullptr;
    if (!reg->sentinels.empty() && !ask_sentinels(reg)) {
        went_down(reg, nullptr, "no sentinel names the master");
        return;
    }
    std::string why;
    if (!open_conn(reg, &reg->main, now, &why) || !open_conn(reg, &reg->look, now, &why))
        went_down(reg, nullptr, why.c_str());
}

void drop_connection(sn_registry_t* reg, const char* why) {
    reg->drop_why = nullptr;
    went_down(reg, nullptr, why);
}

}  // namespace

namespace {

// "HOST:PORT" or "[IPv6]:PORT"; the port may be left out (def).
bool parse_host_port(const std::string& text, std::string* host, int* port, int def) {
    *port = def;
    size_t colon;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) return false;
        *host = text.substr(1, close - 1);
        colon = close + 1 < text.size() && text[close + 1] == ':' ? close + 1 : std::string::npos;
        if (close + 1 < text.size() && colon == std::string::npos) return false;
    } else {
        colon = text.rfind(':');
        *host = text.substr(0, colon);
    }
    if (colon != std::string::npos) {
        const std::string p = text.substr(colon + 1);
        char* end = nullptr;
        const long v = strtol(p.c_str(), &end, 10);
        if (p.empty() || *end != '\0' || v < 1 || v > 65535) return false;
        *port = static_cast<int>(v);
    }
    return !host->empty();
}

bool parse_db(const std::string& d, int* db) {
    char* end = nullptr;
    const long v = strtol(d.c_str(), &end, 10);
    if (d.empty() || *end != '\0' || v < 0 || v > 1000) return false;
    *db = static_cast<int>(v);
    return true;
}

}  // namespace

int sn_registry_parse_sentinel(const char* url, std::vector<std::pair<std::string, int>>* sentinels,
                               std::string* master, int* db) {
    sentinels->clear();
    master->clear();
    *db = 0;
    if (strncmp(url, "sentinel://", 11) != 0) return -1;
    std::string rest = url + 11;
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return -1;
    std::string tail = rest.substr(slash + 1);
    rest.resize(slash);
    const size_t slash2 = tail.find('/');
    if (slash2 != std::string::npos) {
        if (!parse_db(tail.substr(slash2 + 1), db)) return -1;
        tail.resize(slash2);
    }
    if (tail.empty() || tail.size() > 64 || tail.find_first_of(" \t\r\n@") != std::string::npos) return -1;
    *master = tail;
    if (rest.find('@') != std::string::npos) return -1;   // a password never comes on the command line
    for (size_t at = 0; at <= rest.size();) {
        size_t comma = rest.find(',', at);
        if (comma == std::string::npos) comma = rest.size();
        std::string host;
        int port = 0;
        if (!parse_host_port(rest.substr(at, comma - at), &host, &port, 26379)) return -1;
        sentinels->emplace_back(host, port);
        at = comma + 1;
    }
    return sentinels->empty() ? -1 : 0;
}

int sn_registry_parse_url(const char* url, std::string* host, int* port, std::string* unix_path, int* db) {
    host->clear();
    unix_path->clear();
    *port = 6379;
    *db = 0;
    if (strncmp(url, "sentinel://", 11) == 0) {
        // The master's place comes from the sentinels; the first of them stands in here.
        std::vector<std::pair<std::string, int>> sentinels;
        std::string master;
        if (sn_registry_parse_sentinel(url, &sentinels, &master, db) < 0) return -1;
        *host = sentinels[0].first;
        *port = sentinels[0].second;
        return 0;
    }
    if (strncmp(url, "unix:", 5) == 0) {
        *unix_path = url + 5;
        return unix_path->empty() || (*unix_path)[0] != '/' ? -1 : 0;
    }
    if (strncmp(url, "redis://", 8) != 0) return -1;
    std::string rest = url + 8;
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        const std::string d = rest.substr(slash + 1);
        char* end = nullptr;
        const long v = strtol(d.c_str(), &end, 10);
        if (d.empty() || *end != '\0' || v < 0 || v > 1000) return -1;
        *db = static_cast<int>(v);
        rest.resize(slash);
    }
    if (rest.find('@') != std::string::npos) return -1;   // a password never comes on the command line
    size_t colon;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) return -1;
        *host = rest.substr(1, close - 1);
        colon = close + 1 < rest.size() && rest[close + 1] == ':' ? close + 1 : std::string::npos;
        if (close + 1 < rest.size() && colon == std::string::npos) return -1;
    } else {
        colon = rest.rfind(':');
        *host = rest.substr(0, colon);
    }
    if (colon != std::string::npos) {
        const std::string p = rest.substr(colon + 1);
        char* end = nullptr;
        const long v = strtol(p.c_str(), &end, 10);
        if (p.empty() || *end != '\0' || v < 1 || v > 65535) return -1;
        *port = static_cast<int>(v);
    }
    return host->empty() ? -1 : 0;
}

sn_registry_t* sn_registry_open(sn_state_t* sn, const char* url, const char* password) {
    auto* reg = new sn_registry_t{};
    if (sn_registry_parse_url(url, &reg->host, &reg->port, &reg->unix_path, &reg->db) < 0) {
        TRACE(TRACE_ERROR,
              "Bad registry address '%s' (want redis://HOST:PORT[/DB], unix:/PATH or "
              "sentinel://HOST:PORT[,HOST:PORT...]/MASTER[/DB])",
              url);
        delete reg;
        return nullptr;
    }
    char self[64];
    const ryx_sock_t& s = sn->cluster->self;
    if (s.family == AF_RYX_INET6) {
        char a[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, s.addr, a, sizeof(a));
        snprintf(self, sizeof(self), "[%s]:%u", a, static_cast<unsigned>(s.port));
    } else {
        snprintf(self, sizeof(self), "%u.%u.%u.%u:%u", s.addr[0], s.addr[1], s.addr[2], s.addr[3],
                 static_cast<unsigned>(s.port));
    }
    std::vector<std::pair<std::string, int>> sentinels;
    if (sn_registry_parse_sentinel(url, &sentinels, &reg->master_name, &reg->db) == 0) {
        for (const auto& [h, p] : sentinels) reg->sentinels.push_back(sentinel_addr_t{h, p});
        reg->host.clear();   // known once a sentinel has named the master
        reg->port = 0;
    }
    reg->sn = sn;
    reg->url = url;
    reg->password = password != nullptr ? password : "";
    reg->self_text = self;
    for (reg_conn_t* c : {&reg->main, &reg->look}) {
        c->reg = reg;
        c->state = reg_state::down;
    }
    reg->backoff = 1;
    reg->next_attempt = 0;
    sn->cluster->registry = reg;
    return reg;
}

void sn_registry_close(sn_registry_t* reg) {
    if (reg == nullptr) return;
    for (reg_conn_t* c : {&reg->main, &reg->look}) {
        redisAsyncContext* ac = c->ac;
        c->ac = nullptr;
        if (ac != nullptr) redisAsyncFree(ac);
    }
    if (!reg->password.empty()) explicit_bzero(reg->password.data(), reg->password.size());
    reg->sn->cluster->registry = nullptr;
    delete reg;
}

bool sn_registry_connected(const sn_registry_t* reg) { return reg->main.state == reg_state::ready; }

const char* sn_registry_state(const sn_registry_t* reg) {
    switch (reg->main.state) {
    case reg_state::ready: return "connected";
    case reg_state::connecting:
    case reg_state::checking: return "connecting";
    default: return "unreachable";
    }
}

void sn_registry_fdset(sn_registry_t* reg, fd_set* rd, fd_set* wr, int* maxfd) {
    for (const reg_conn_t* c : {&reg->main, &reg->look}) {
        if (c->ac == nullptr) continue;
        const int fd = c->ac->c.fd;
        if (fd < 0) continue;
        if (c->want_read) FD_SET(fd, rd);
        if (c->want_write) FD_SET(fd, wr);
        if ((c->want_read || c->want_write) && fd > *maxfd) *maxfd = fd;
    }
}

namespace {

void conn_io(reg_conn_t* c, const fd_set* rd, const fd_set* wr) {
    if (c->ac == nullptr) return;
    const int fd = c->ac->c.fd;
    if (fd < 0) return;
    const bool can_write = FD_ISSET(fd, wr);
    if (FD_ISSET(fd, rd)) {
        // hiredis takes one buffer's worth per read; under a query storm more replies than that
        // arrive per loop turn, so read on while some are waiting (bounded, the UDP side comes next).
        int waiting = 0;
        for (int turn = 0; turn < SN_REGISTRY_READS_PER_TURN && c->ac != nullptr; ++turn) {
            redisAsyncHandleRead(c->ac);
            if (c->ac == nullptr || ioctl(fd, FIONREAD, &waiting) != 0 || waiting <= 0) break;
        }
    }
    // The read may have ended the connection (both of them), and with it the context.
    if (c->ac != nullptr && can_write) redisAsyncHandleWrite(c->ac);
}

}  // namespace

void sn_registry_io(sn_registry_t* reg, const fd_set* rd, const fd_set* wr) {
    reg->now = ryx_now();
    // The lookups first: the queries waiting for them are answered before the writes' replies.
    conn_io(&reg->look, rd, wr);
    if (reg->drop_why == nullptr) conn_io(&reg->main, rd, wr);
    if (reg->main.ac != nullptr && reg->drop_why != nullptr) drop_connection(reg, reg->drop_why);
}

void sn_registry_tick(sn_registry_t* reg, time_t now) {
    reg->now = now;
    sn_cluster_tick(reg->sn, now);   // the members' own exchange goes on with or without Redis
    if (reg->main.state == reg_state::down) {
        if (now >= reg->next_attempt) start_connect(reg, now);
        return;
    }
    if (reg->drop_why != nullptr) {
        drop_connection(reg, reg->drop_why);
        return;
    }
    for (const reg_conn_t* c : {&reg->main, &reg->look}) {
        if (c->pending > 0 && now - c->last_progress > SN_REGISTRY_STALL) {
            drop_connection(reg, c->state == reg_state::ready ? "not answering" : "connect timed out");
            return;
        }
    }
    if (reg->main.state != reg_state::ready) return;
    // Nothing under way: a PING, so that a server that stopped is noticed by its silence.
    if (reg->main.pending == 0 && now - reg->main.last_progress >= SN_REGISTRY_PING)
        command(reg, on_write, nullptr, false, {"PING"});
    if (now - reg->last_announce >= SN_MEMBER_ANNOUNCE) announce(reg, now);
    if (now - reg->last_refresh >= SN_COMMUNITY_REFRESH)
        refresh(reg, now, true);
    else
        fetch_due(reg, now);
}

namespace {

// The edge's entry is written unless the registry holds one bound to another certificate (its
// fp: field, last): a registration bound to a certificate is moved only by a proof of that same
// certificate, whichever member takes it. Answers 1 when written, 0 when left alone.
constexpr char WRITE_ENTRY[] =
    "local v = redis.call('GET', KEYS[1]) "
    "if v then local f = string.match(v, ' fp:(%x+)$') "
    "if f and f ~= ARGV[3] then return 0 end end "
    "redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2]) return 1";

struct entry_write_t {
    community_t community;
    macaddr_t mac;
};

void on_entry_written(redisAsyncContext* ac, void* reply, void* priv) {
    auto* w = static_cast<entry_write_t*>(priv);
    reg_conn_t* c = conn_of(ac);
    sn_registry_t* reg = c->reg;
    const auto* r = static_cast<redisReply*>(reply);
    if (got_reply(c, r) && r->type == REDIS_REPLY_INTEGER && r->integer == 0)
        sn_admission_lost_binding(reg->sn, w->community, w->mac, reg->now);
    delete w;
}

}  // namespace

void sn_registry_publish(sn_registry_t* reg, const sn_edge_t* e, time_t now) {
    sn_cluster_t* cl = reg->sn->cluster;
    char value[256];
    const cert_fp_t* fp = sn_admission_bound(reg->sn, e->community, e->mac, now);
    if (sn_cluster_format_entry(value, sizeof(value), cl->name.c_str(), e, fp) == 0) return;
    const std::string key = edge_key(e->community, e->mac);
    auto* w = new entry_write_t{};
    memcpy(w->community, e->community, RYX_COMMUNITY_SIZE);
    memcpy(w->mac, e->mac, 6);
    if (!command(reg, on_entry_written, w, true,
                 {"EVAL", WRITE_ENTRY, "1", key, value, num(e->lifetime),
                  fp != nullptr ? sn_cluster_hex(fp->data(), fp->size()) : std::string()})) {
        delete w;
        return;
    }
    ++cl->stats.written;
    const time_t until = now + e->lifetime;
    const std::string owners = owners_key(e->community);
    command(reg, on_write, nullptr, true, {"ZADD", owners, num(until), sn_cluster_hex(e->mac, 6) + "@" + cl->name});
    // The community's set needs a write only when it would otherwise end before this edge does.
    const std::string comm(reinterpret_cast<const char*>(e->community), RYX_COMMUNITY_SIZE);
    auto it = reg->community_written.find(comm);
    if (it != reg->community_written.end() && it->second >= until - SN_COMMUNITY_REFRESH) return;
    const std::string set = community_set_key(e->community);
    command(reg, on_write, nullptr, true, {"ZADD", set, num(until), cl->name});
    command(reg, on_write, nullptr, true, {"EXPIRE", set, num(SN_MAX_LIFETIME)});
    command(reg, on_write, nullptr, true, {"EXPIRE", owners, num(SN_MAX_LIFETIME)});
    const bool first = it == reg->community_written.end();
    reg->community_written[comm] = until;
    // A community new to us: learn at once who else serves it, not at the next refresh.
    if (first && cl->communities.find(comm) == cl->communities.end()) fetch_community(reg, e->community, now);
}

void sn_registry_forget_bound(sn_registry_t* reg, const uint8_t* community, const uint8_t* mac,
                              const std::array<uint8_t, 32>& fp) {
    static constexpr char FORGET_BOUND[] =
        "local v = redis.call('GET', KEYS[1]) "
        "if v and string.sub(v, -string.len(ARGV[1])) == ARGV[1] then redis.call('DEL', KEYS[1]) return 1 end "
        "return 0";
    command(reg, on_write, nullptr, true,
            {"EVAL", FORGET_BOUND, "1", edge_key(community, mac), " fp:" + sn_cluster_hex(fp.data(), fp.size())});
}

bool sn_registry_lookup(sn_registry_t* reg, const uint8_t* community, const uint8_t* mac, bool answer) {
    auto* q = new lookup_t{};
    q->reg = reg;
    memcpy(q->community, community, RYX_COMMUNITY_SIZE);
    memcpy(q->mac, mac, 6);
    q->answer = answer;
    const std::string key = edge_key(community, mac);
    if (!lookup_command(reg, on_lookup, q, {"GET", key})) {
        delete q;
        return false;
    }
    ++reg->sn->cluster->stats.lookups;
    return true;
}

// ---- values exchanged whole (the CA's blocklist) ----

namespace {

struct exchange_t {
    sn_registry_value_fn fn;
    void* ctx;
    std::string key;
};

void on_exchange(redisAsyncContext* ac, void* reply, void* priv) {
    auto* x = static_cast<exchange_t*>(priv);
    sn_registry_t* reg = of(ac);
    const auto* r = static_cast<redisReply*>(reply);
    if (got_reply(conn_of(ac), r) && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_NIL)) {
        const std::span<const uint8_t> value(reinterpret_cast<const uint8_t*>(r->str),
                                             r->type == REDIS_REPLY_STRING ? r->len : 0);
        const std::vector<uint8_t> ours = x->fn(x->ctx, value);
        if (!ours.empty())
            command(reg, on_write, nullptr, true,
                    {"SET", x->key, std::string(reinterpret_cast<const char*>(ours.data()), ours.size())});
    }
    delete x;
}

}  // namespace

bool sn_registry_exchange(sn_registry_t* reg, const std::string& key, sn_registry_value_fn fn, void* ctx) {
    auto* x = new exchange_t{fn, ctx, key};
    if (!command(reg, on_exchange, x, false, {"GET", key})) {
        delete x;
        return false;
    }
    return true;
}
