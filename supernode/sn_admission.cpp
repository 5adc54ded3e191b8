// Admission of certified edges: challenges, proofs, the MAC-to-certificate bindings and the
// blocklist's effects (see sn_admission.h). A challenge keeps no state: it is an HMAC under the
// process's secret over its stamp, the community, the MAC and the socket it was sent to, so a
// flood of REGISTER_SUPERs costs one HMAC each and holds nothing. The checks of a proof run
// cheapest first: layout, the challenge, its age, the certificate (its signature cached), the
// binding, and only then the Diffie-Hellman.
#include "supernode/sn_admission.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sys/random.h>

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include "host/clock.h"
#include "host/sockets.h"
#include "host/trace.h"
#include "identity/admission.h"
#include "identity/noise.h"
#include "supernode/sn_cluster.h"

static constexpr char TRACE_UNIT[] = "supernode";

namespace {

// A stamp holds the second it was made in above these low bits and a sequence number within them,
// which leaves room for 2^20 = 1048576 numbers. Second 1000 with sequence 5 gives 1000 * 1048576 +
// 5 = 1048576005, and shifting that right by 20 gives 1000 back.
constexpr unsigned STAMP_SEQ_BITS = 20;

// Logs and counts a refusal but does not end the caller's work: check_proof must return by itself
// after each call. The attribute lets the compiler check the arguments against fmt, the third
// parameter.
__attribute__((format(printf, 3, 4))) void refuse(sn_state_t* sn, const ryx_sock_t* sender, const char* fmt, ...) {
    va_list va;
    va_start(va, fmt);
    sn_vdrop(sn, sender, "REGISTER_PROOF", fmt, va);
    va_end(va);
    ++sn->admission->refused;
}

// The entry returned lives inside set, so it must not be used after that set is gone. A null set
// has no CA for any community.
const sn_ca_entry_t* ca_for(const sn_ca_set_t* set, const uint8_t* community) {
    if (set == nullptr) return nullptr;
    for (const sn_ca_entry_t& e : set->cas) {
        // The size test comes first because the byte just after the name is read as well. That
        // byte must be zero, or a CA for "lab" would also match the community "labs".
        if (e.community.size() < RYX_COMMUNITY_SIZE && memcmp(e.community.data(), community, e.community.size()) == 0 &&
            community[e.community.size()] == 0)
            return &e;
    }
    return nullptr;
}

// Called once to issue a challenge and again to check the one a proof carries, so both sides of
// that comparison come from this one layout. Any change to the input makes the challenges already
// handed out fail.
void make_challenge(const sn_admission_keys_t* k, uint64_t stamp, const uint8_t* community, const uint8_t* mac,
                    const ryx_sock_t* to, std::array<uint8_t, ADM_CHALLENGE_SIZE>& out) {
    // The fields lie end to end: stamp at 0, community at 8, MAC at 24, family at 30, port at 31,
    // address at 33. The fixed offsets fit a community of 16 bytes (8 + 16 = 24), and the whole is
    // then 49 bytes.
    uint8_t in[8 + RYX_COMMUNITY_SIZE + 6 + 1 + 2 + 16] = {};
    // Stamp and port are written high byte first, so the bytes hashed do not depend on the host's
    // byte order.
    for (int i = 0; i < 8; ++i) in[i] = static_cast<uint8_t>(stamp >> (56 - 8 * i));
    memcpy(in + 8, community, RYX_COMMUNITY_SIZE);
    memcpy(in + 24, mac, 6);
    in[30] = to->family;
    in[31] = static_cast<uint8_t>(to->port >> 8);
    in[32] = static_cast<uint8_t>(to->port);
    memcpy(in + 33, to->addr, 16);
    uint8_t full[32];
    unsigned len = 0;
    HMAC(EVP_sha256(), k->secret.data(), k->secret.size(), in, sizeof(in), full, &len);
    // Only the leading bytes of the 32-byte HMAC are sent, so ADM_CHALLENGE_SIZE may not exceed
    // 32.
    memcpy(out.data(), full, out.size());
}

// The encoders here all write into the one buffer sn->out, so each message must be sent before the
// next is encoded.
int send_out(sn_state_t* sn, size_t len, const ryx_sock_t* dest) {
    return sn->send(sn->send_ctx, sn->out.data(), len, dest);
}

ryx_common_t header_for(const uint8_t* community, uint8_t type) {
    ryx_common_t c{};
    c.ttl = RYX_DEFAULT_TTL;
    c.msg_type = type;
    memcpy(c.community, community, RYX_COMMUNITY_SIZE);
    return c;
}

// FNV-1a over the address under a key from the challenge secret, so that nobody can aim at the
// bucket of another's address.
size_t source_bucket(const sn_admission_keys_t* k, const ryx_sock_t* from) {
    // The port is left out, so every socket behind one address draws on the same counter. Two
    // addresses may also fall into one bucket and then share its allowance.
    uint64_t h = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < 8; ++i) h = (h ^ k->secret[i]) * 0x100000001b3ULL;
    h = (h ^ from->family) * 0x100000001b3ULL;
    for (uint8_t b : from->addr) h = (h ^ b) * 0x100000001b3ULL;
    return static_cast<size_t>(h % SN_CHALLENGE_BUCKETS);
}

// The list in one BLOCKLIST when it fits; else in BLOCKLIST_PARTs, to an edge that takes them.
// False when the edge cannot be given it.
bool send_blocklist(sn_state_t* sn, const sn_ca_entry_t& ca, const uint8_t* community, const ryx_sock_t* to,
                    bool parts) {
    // The encoder advances idx, which is then the length to send.
    size_t idx = 0;
    const ryx_common_t whole = header_for(community, MSG_TYPE_BLOCKLIST);
    if (adm_encode_blocklist(sn->out.data(), sn->out.size(), idx, &whole, ca.bl_der) >= 0) {
        (void)send_out(sn, idx, to);
        return true;
    }
    // Reached only when the whole list did not fit one datagram. An edge that takes no parts, or a
    // list past the wire limit, gets nothing at all.
    if (!parts || ca.bl_der.size() > ADM_BLOCKLIST_WIRE_MAX) return false;
    const ryx_common_t part = header_for(community, MSG_TYPE_BLOCKLIST_PART);
    const uint16_t count = adm_blocklist_parts(ca.bl_der.size());
    for (uint16_t i = 0; i < count; ++i) {
        // Each part carries the serial, its index and the count, so a part can be told from those
        // of another list. The results of the sends are ignored: true means the list was encoded
        // and handed to the socket, not that it arrived.
        const int n = adm_encode_blocklist_part(sn->out.data(), sn->out.size(), &part, ca.bl_der, ca.bl.serial, i, count);
        if (n < 0) return false;
        (void)send_out(sn, static_cast<size_t>(n), to);
    }
    return true;
}

// The community comes from the certificate itself, not from the file's name or the configuration.
// The path is kept because a reload reads the same file again.
bool read_ca(const std::string& path, sn_ca_entry_t* e, char* why, size_t why_size) {
    std::vector<uint8_t> der;
    const int r = armour_read_file(path.c_str(), ARMOUR_CERT, der);
    if (r != 0) {
        // Only -1 leaves a reason in errno; the other failures mean the file held no certificate.
        snprintf(why, why_size, "cannot read the CA certificate '%s': %s", path.c_str(),
                 r == -1 ? strerror(errno) : "no certificate in it");
        return false;
    }
    const cert_verdict v = cert_check_ca(der, e->ca, e->fp);
    if (v != cert_verdict::ok) {
        snprintf(why, why_size, "'%s' is refused as a CA certificate: %s", path.c_str(), cert_verdict_str(v));
        return false;
    }
    e->community = e->ca.community;
    e->ca_path = path;
    return true;
}

// The list in the file goes to whichever CA of the set signed it.
bool read_blocklist(const std::string& path, sn_ca_set_t* set, char* why, size_t why_size) {
    std::vector<uint8_t> der;
    const int r = armour_read_file(path.c_str(), ARMOUR_BLOCKLIST, der);
    if (r != 0) {
        snprintf(why, why_size, "cannot read the blocklist '%s': %s", path.c_str(),
                 r == -1 ? strerror(errno) : "no blocklist in it");
        return false;
    }
    // Nothing in the configuration says whose list this is: the CA whose key verifies it is the
    // one it belongs to.
    for (sn_ca_entry_t& e : set->cas) {
        blocklist_t bl;
        if (blocklist_decode_verified(der, e.ca, e.fp, bl) != 0) continue;
        // The same path given twice is accepted and simply read again. Two different files for one
        // CA are refused, as nothing here would say which should win.
        if (!e.blocklist_path.empty() && e.blocklist_path != path) {
            snprintf(why, why_size, "two blocklists for community '%s'", e.community.c_str());
            return false;
        }
        e.blocklist_path = path;
        e.bl = std::move(bl);
        e.bl_der = std::move(der);
        return true;
    }
    snprintf(why, why_size, "'%s' is not a blocklist signed by any CA given", path.c_str());
    return false;
}

}  // namespace

int sn_admission_keys_init(sn_admission_keys_t* k) {
    std::array<uint8_t, 32> priv{};
    // getrandom may return fewer bytes than asked, so anything but the full count is a failure: a
    // secret partly left at zero would be easier to guess.
    if (getrandom(k->secret.data(), k->secret.size(), 0) != static_cast<ssize_t>(k->secret.size()) ||
        identity_keygen_x25519(priv, k->pub) != 0)
        return -1;
    k->key = noise_key_from_private(priv);
    // The key object is what the proofs are checked with, so the raw private bytes are wiped as
    // soon as it has been made.
    OPENSSL_cleanse(priv.data(), priv.size());
    return k->key != nullptr ? 0 : -1;
}

// Every thread's state points at these keys, so call this only when none of them handles packets
// any more.
void sn_admission_keys_free(sn_admission_keys_t* k) {
    noise_key_free(k->key);
    k->key = nullptr;
    OPENSSL_cleanse(k->secret.data(), k->secret.size());
}

int sn_ca_set_load(sn_ca_set_t* out, const std::vector<std::string>& ca_paths,
                   const std::vector<std::string>& blocklist_paths, char* why, size_t why_size) {
    // Built in a local set and moved to out at the very end, so a failure at any file leaves out
    // as it was. The CAs are read before the lists because a list finds its place by its signer.
    sn_ca_set_t set;
    for (const std::string& path : ca_paths) {
        sn_ca_entry_t e;
        if (!read_ca(path, &e, why, why_size)) return -1;
        // ca_for returns the first entry that matches, so a second CA for the same community would
        // be silently ignored if it were let in.
        for (const sn_ca_entry_t& other : set.cas) {
            if (other.community == e.community) {
                snprintf(why, why_size, "two CAs for community '%s' ('%s' and '%s')", e.community.c_str(),
                         other.ca_path.c_str(), path.c_str());
                return -1;
            }
        }
        set.cas.push_back(std::move(e));
    }
    for (const std::string& path : blocklist_paths)
        if (!read_blocklist(path, &set, why, why_size)) return -1;
    *out = std::move(set);
    return 0;
}

int sn_ca_set_reload(const sn_ca_set_t& old, sn_ca_set_t* out, char* why, size_t why_size) {
    std::vector<std::string> cas, lists;
    // The paths come from the old set, so a reload picks up changed files but no newly configured
    // ones.
    for (const sn_ca_entry_t& e : old.cas) {
        cas.push_back(e.ca_path);
        if (!e.blocklist_path.empty()) lists.push_back(e.blocklist_path);
    }
    sn_ca_set_t fresh;
    if (sn_ca_set_load(&fresh, cas, lists, why, why_size) != 0) return -1;
    // A list the registry brought may be newer than the file: the newest stays.
    for (sn_ca_entry_t& e : fresh.cas) {
        const sn_ca_entry_t* before = ca_for(&old, reinterpret_cast<const uint8_t*>(e.community.c_str()));
        // The old list is kept only under the same CA, since another CA's signature would not
        // stand for it. With serial 7 held and 5 in the file, 7 stays; with 8 in the file, the
        // file's list is taken.
        if (before != nullptr && before->fp == e.fp && before->bl.serial > e.bl.serial) {
            e.bl = before->bl;
            e.bl_der = before->bl_der;
        }
    }
    *out = std::move(fresh);
    return 0;
}

int sn_ca_set_with_list(const sn_ca_set_t& set, std::span<const uint8_t> der, sn_ca_set_t* out) {
    for (size_t i = 0; i < set.cas.size(); ++i) {
        blocklist_t bl;
        // A list not signed by this CA is passed over; if no CA of the set verifies it, the loop
        // runs out and the result is -1.
        if (blocklist_decode_verified(der, set.cas[i].ca, set.cas[i].fp, bl) != 0) continue;
        // An equal serial is not newer either. out is left untouched here, so callers may read it
        // only after a 1.
        if (bl.serial <= set.cas[i].bl.serial) return 0;
        *out = set;
        // The change is made in the copy: the original may be in use by other threads that share
        // it, and the other communities' entries carry over as they are.
        out->cas[i].bl = std::move(bl);
        out->cas[i].bl_der.assign(der.begin(), der.end());
        return 1;
    }
    return -1;
}

bool sn_admission_wants_proof(const sn_state_t* sn, const uint8_t* community) {
    return sn->admission != nullptr && ca_for(sn->admission->set.get(), community) != nullptr;
}

// Nothing about the edge is stored here, only the counters move. Everything check_proof needs
// later comes back in the proof or is computed again from the sender and the keys.
void sn_admission_challenge(sn_state_t* sn, const ryx_common_t& hdr, const ryx_REGISTER_SUPER_t& reg,
                            const ryx_sock_t* sender, time_t now) {
    sn_admission_t* adm = sn->admission;
    sn_admission_keys_t* k = adm->keys;
    // The counters cover one clock second and are cleared together when now changes, so the 65536
    // entries are zeroed at most once for each change of second, however many packets arrive.
    if (adm->counted_at != now) {
        adm->per_source.fill(0);
        adm->counted_at = now;
    }
    uint16_t& sent = adm->per_source[source_bucket(k, sender)];
    // With a limit of 200, the 200th request of a second is still answered and the 201st is not.
    // Testing before counting also keeps the 16-bit counter from wrapping round to zero.
    if (sent >= SN_CHALLENGES_PER_SOURCE) {
        ++adm->held_back;
        ++sn->stats.dropped;   // counted, not logged: a flood would fill the log
        return;
    }
    ++sent;
    adm_challenge_t ch{};
    memcpy(ch.cookie, reg.cookie, 4);
    memcpy(ch.edgeMac, reg.edgeMac, 6);
    // The counter is shared by all threads, so the addition must be atomic, but only distinct
    // numbers matter and no other data hangs on it, hence the relaxed order. Its 32-bit overflow
    // does no harm, since 2^32 is a multiple of 2^20.
    const uint32_t seq = k->seq.fetch_add(1, std::memory_order_relaxed) & ((1u << STAMP_SEQ_BITS) - 1);
    // With the seconds in the high bits, a challenge of a later second has the greater stamp
    // whatever its sequence number. The replay check in check_proof rests on this.
    ch.stamp = (static_cast<uint64_t>(now) << STAMP_SEQ_BITS) | seq;
    ch.sn_key = k->pub;
    make_challenge(k, ch.stamp, hdr.community, reg.edgeMac, sender, ch.challenge);
    const ryx_common_t c = header_for(hdr.community, MSG_TYPE_REGISTER_CHALLENGE);
    size_t idx = 0;
    adm_encode_challenge(sn->out.data(), idx, &c, &ch);
    ++sn->admission->challenges;
    macstr_t m;
    TRACE(TRACE_INFO, "Challenge for %s: its community takes certified edges only", macaddr_str(m, reg.edgeMac));
    (void)send_out(sn, idx, sender);
}

namespace {

// The answer to whether another member stands in the way: go on, refuse, or hold the proof until
// the registry has answered.
enum class elsewhere { free, other_certificate, ask };

// What the cluster knows of the MAC. A proof taken up again after a lookup goes by the registry's
// answer (null: no entry there, or none readable), whichever member wrote it, this one before a
// restart included. Otherwise a full entry known here (a lookup's, or another member's news of
// a registration) bound to another certificate refuses the proof, and none means asking the
// registry first, unless it cannot be asked (then the member decides alone).
elsewhere cluster_binding(sn_state_t* sn, const sn_key_t& key, const cert_fp_t& fp, bool asked,
                          const sn_remote_t* answer, time_t now, const char** owner) {
    const sn_cluster_t* cl = sn->cluster;
    if (cl == nullptr) return elsewhere::free;
    if (asked) {
        // An entry that is not bound came from a registration without a proof and does not stop a
        // certified edge; one bound to this same certificate is the edge itself moving or coming
        // back.
        if (answer == nullptr || !answer->bound || answer->fp == fp) return elsewhere::free;
        *owner = answer->owner;
        return elsewhere::other_certificate;
    }
    auto it = cl->remote.find(key);
    // An entry past sock_expires, or without a socket, decides nothing and falls through to the
    // registry. The owner is of use to the caller only with other_certificate.
    if (it != cl->remote.end() && it->second.known && it->second.sock.family != 0 && it->second.sock_expires >= now) {
        *owner = it->second.owner;
        return it->second.bound && it->second.fp != fp ? elsewhere::other_certificate : elsewhere::free;
    }
    if (cl->registry == nullptr || !sn_registry_connected(cl->registry)) return elsewhere::free;
    return elsewhere::ask;
}

// Declared ahead because both ways in, a proof off the wire and one taken up again after a lookup,
// stand before the definition.
void check_proof(sn_state_t* sn, const ryx_common_t& hdr, const uint8_t* buf, size_t len, const ryx_sock_t* sender,
                 time_t now, bool asked, const sn_remote_t* answer);

}  // namespace

void sn_admission_proof(sn_state_t* sn, const ryx_common_t& hdr, const uint8_t* buf, size_t len,
                        const ryx_sock_t* sender, time_t now) {
    check_proof(sn, hdr, buf, len, sender, now, false, nullptr);
}

void sn_admission_looked_up(sn_state_t* sn, const uint8_t* community, const uint8_t* mac, const sn_remote_t* answer,
                            time_t now) {
    sn_admission_t* adm = sn->admission;
    if (adm == nullptr) return;
    auto it = adm->held.find(sn_make_key(community, mac));
    if (it == adm->held.end()) return;
    // Taken out of the map before it is checked, so the bytes stay valid while check_proof runs
    // and one answer uses the proof once. With asked set, cluster_binding never returns ask, so
    // the proof cannot be held a second time.
    const sn_held_proof_t h = std::move(it->second);
    adm->held.erase(it);
    // A proof held at second 100 is still taken up at 103 and dropped without a word at 104; the
    // edge has to register again.
    if (now - h.at > SN_HELD_PROOF_LIFE) return;
    check_proof(sn, h.hdr, h.bytes.data(), h.bytes.size(), &h.sender, now, true, answer);
}

const cert_fp_t* sn_admission_bound(sn_state_t* sn, const uint8_t* community, const uint8_t* mac, time_t now) {
    if (sn->admission == nullptr) return nullptr;
    auto it = sn->admission->bound.find(sn_make_key(community, mac));
    // A binding can outlast its registration until the purge, so the table must confirm that the
    // MAC is still live. The pointer returned leads into the map and is good only until that
    // binding is erased.
    if (it == sn->admission->bound.end() || sn_table_find(&sn->table, community, mac, now) == nullptr) return nullptr;
    return &it->second.fp;
}

void sn_admission_lost_binding(sn_state_t* sn, const uint8_t* community, const uint8_t* mac, time_t now) {
    sn_edge_t* e = sn_table_find(&sn->table, community, mac, now);
    if (e == nullptr) return;
    // Ends the registration by ageing it rather than removing it: with now at 1000 and a lifetime
    // of 60, last_seen becomes 939, which is 61 seconds ago and one past the lifetime.
    e->last_seen = now - e->lifetime - 1;
    if (sn->admission != nullptr) sn->admission->bound.erase(sn_make_key(community, mac));
    char comm[SN_COMMUNITY_TEXT];
    macstr_t m;
    TRACE(TRACE_NORMAL, "Registration of %s in community '%s' ended: another member holds it for a certificate",
          macaddr_str(m, mac), sn_community_str(comm, community));
}

namespace {

// A held proof goes through every check again except the rate, so a challenge that ran out or a
// certificate revoked during the wait still refuses it. Nothing is written to the bindings or the
// edge table until the last check has passed.
void check_proof(sn_state_t* sn, const ryx_common_t& hdr, const uint8_t* buf, size_t len, const ryx_sock_t* sender,
                 time_t now, bool asked, const sn_remote_t* answer) {
    sn_admission_t* adm = sn->admission;
    char comm[SN_COMMUNITY_TEXT];
    sn_community_str(comm, hdr.community);
    const sn_ca_entry_t* ca = ca_for(adm->set.get(), hdr.community);
    if (ca == nullptr) {
        refuse(sn, sender, "community '%s' takes no certificates here", comm);
        return;
    }
    adm_proof_t p;
    if (adm_decode_proof(&p, buf, len) != 0) {
        refuse(sn, sender, "malformed (%zu bytes)", len);
        return;
    }
    macstr_t mac;
    macaddr_str(mac, p.edgeMac);
    std::array<uint8_t, ADM_CHALLENGE_SIZE> want;
    // Computed from the stamp and MAC the proof claims but from the socket it really came from. A
    // changed stamp, another MAC or another sender each give a different challenge.
    make_challenge(adm->keys, p.stamp, hdr.community, p.edgeMac, sender, want);
    // Compared in constant time, so the time taken does not tell how many leading bytes were
    // right.
    if (CRYPTO_memcmp(want.data(), p.challenge.data(), want.size()) != 0) {
        refuse(sn, sender, "for %s with a challenge not given to this socket", mac);
        return;
    }
    const time_t issued = static_cast<time_t>(p.stamp >> STAMP_SEQ_BITS);
    // A challenge issued at second 1000 is good up to and including 1030 and refused from 1031. A
    // stamp ahead of now can still carry a valid HMAC when the clock was set back, so it is
    // refused separately.
    if (issued > now || now - issued > SN_CHALLENGE_WINDOW) {
        refuse(sn, sender, "for %s answers a challenge of %" PRId64 " s ago", mac, static_cast<int64_t>(now - issued));
        return;
    }
    // Counted only once the challenge shows the socket is the sender's own: a forger of source
    // addresses cannot spend another address's share.
    if (adm->proofs_counted_at != now) {
        adm->proofs_per_source.fill(0);
        adm->proofs_counted_at = now;
    }
    uint16_t& checked = adm->proofs_per_source[source_bucket(adm->keys, sender)];
    if (!asked && checked >= SN_PROOFS_PER_SOURCE) {   // a proof taken up again was counted when it came
        ++adm->over_rate;
        refuse(sn, sender, "for %s from an address past its %u proofs this second", mac, unsigned(SN_PROOFS_PER_SOURCE));
        return;
    }
    if (!asked) ++checked;
    cert_t cert;
    // The signature result is cached, but the current time and the set's blocklist are passed on
    // every call, so a certificate seen before can still come out expired or revoked.
    const cert_verdict v = cert_check_cached(p.cert, ca->ca, ca->fp, CERT_KIND_EDGE, static_cast<uint64_t>(now),
                                             &ca->bl, &cert, &adm->sig_cache);
    if (v == cert_verdict::revoked) {
        // A revoked site trying again is the operator's business: a kind of refusal (and log line)
        // of its own, not folded into the count of other certificates refused meanwhile.
        refuse(sn, sender, "for %s in community '%s': certificate revoked", mac, comm);
        return;
    }
    if (v != cert_verdict::ok) {
        refuse(sn, sender, "for %s in community '%s': certificate %s", mac, comm, cert_verdict_str(v));
        return;
    }
    if (!cert_allows_mac(cert, std::span<const uint8_t, 6>(p.edgeMac, 6))) {
        refuse(sn, sender, "MAC %s is not one of certificate \"%s\"", mac, cert.name.c_str());
        return;
    }
    cert_fp_t fp;
    cert_fingerprint(p.cert, fp);
    const sn_key_t key = sn_make_key(hdr.community, p.edgeMac);
    auto found = adm->bound.find(key);
    if (found != adm->bound.end()) {
        // The binding protects the MAC only while its registration lives. Once that has ended,
        // another certificate may take the MAC over, even though the old binding has not been
        // purged yet.
        const bool live = sn_table_find(&sn->table, hdr.community, p.edgeMac, now) != nullptr;
        if (found->second.fp != fp && live) {
            refuse(sn, sender, "%s in community '%s' is registered by another certificate", mac, comm);
            return;
        }
        // Checked whether or not the registration is still live, so a captured proof cannot bring
        // back one that has ended. If the last proof taken had sequence 5 of some second, 5 is
        // refused again and 6 of that second is accepted.
        if (found->second.fp == fp && p.stamp <= found->second.last_stamp) {
            refuse(sn, sender, "for %s replays a proof already taken", mac);
            return;
        }
    }
    // A MAC live here under this same certificate needs no question to the cluster, so renewals do
    // not wait for the registry.
    if (found == adm->bound.end() || sn_table_find(&sn->table, hdr.community, p.edgeMac, now) == nullptr) {
        const char* owner = "";
        switch (cluster_binding(sn, key, fp, asked, answer, now, &owner)) {
        case elsewhere::other_certificate:
            refuse(sn, sender, "%s in community '%s' is registered at member '%s' by another certificate", mac, comm,
                   owner);
            return;
        case elsewhere::ask:
            // A newer proof for a MAC already waiting replaces the one held and adds no entry, so
            // it is let in even when the table is full.
            if (adm->held.size() >= SN_HELD_PROOFS && adm->held.find(key) == adm->held.end()) {
                refuse(sn, sender, "for %s while %zu proofs wait for the registry", mac, adm->held.size());
                return;
            }
            if (!sn_registry_lookup(sn->cluster->registry, hdr.community, p.edgeMac, false)) break;   // decide alone
            // The packet and the sender are copied because the proof outlives this call. It is
            // neither admitted nor refused yet; its key is checked only after the answer has come.
            adm->held[key] = sn_held_proof_t{hdr, std::vector<uint8_t>(buf, buf + len), *sender, now};
            return;
        case elsewhere::free:
            break;
        }
    }
    // The certificate travels openly in the proof, so holding a copy of it shows nothing. The tag
    // is what shows that the sender has the private key belonging to cert.key. It comes last
    // because it is the costliest check.
    if (!adm_proof_tag_ok(&p, adm->keys->key, adm->keys->pub, cert.key)) {
        refuse(sn, sender, "for %s: not made with the key of certificate \"%s\"", mac, cert.name.c_str());
        return;
    }

    sn_edge_t rec{};
    memcpy(rec.community, hdr.community, RYX_COMMUNITY_SIZE);
    memcpy(rec.mac, p.edgeMac, 6);
    rec.sock = *sender;
    // Without the flag, or with port 0, local_sock stays zeroed.
    if ((p.flags & RYX_BODY_FLAG_LOCAL_SOCK) && p.local_sock.port != 0) rec.local_sock = p.local_sock;
    rec.last_seen = now;
    rec.lifetime = sn_lifetime_for(p.reg_interval);
    // Bound before the registration is made, so that what it writes to the registry names the
    // certificate; undone when the table has no room for it.
    std::optional<sn_binding_t> before;
    // Kept as a copy, since the next line overwrites the entry. If the registration fails, an
    // earlier binding gets its fingerprint and last stamp back, and a new one is removed.
    if (auto b = adm->bound.find(key); b != adm->bound.end()) before = b->second;
    adm->bound[key] = sn_binding_t{fp, p.stamp, (p.flags & ADM_PROOF_FLAG_PARTS) != 0};
    if (!sn_register_edge(sn, hdr, rec, p.cookie, sender, now)) {
        if (before) adm->bound[key] = *before;
        else adm->bound.erase(key);
        return;
    }
    ++adm->admitted;
    TRACE(TRACE_INFO, "%s in community '%s' proved certificate \"%s\"", mac, comm, cert.name.c_str());
    // Sent only to an edge that is behind: one that reports serial 4 gets list 5, one that reports
    // 5 gets nothing. A failure to hand it over is logged but does not undo the admission.
    if (ca->bl.serial > p.blocklist_serial && !ca->bl_der.empty() &&
        !send_blocklist(sn, *ca, hdr.community, sender, (p.flags & ADM_PROOF_FLAG_PARTS) != 0))
        TRACE(TRACE_INFO, "%s holds blocklist serial %" PRIu64 " of community '%s' but cannot take serial %" PRIu64
              " (%zu bytes) in one datagram", mac, p.blocklist_serial, comm, ca->bl.serial, ca->bl_der.size());
}

}  // namespace

void sn_admission_peer_answer(sn_state_t* sn, const ryx_common_t& hdr, const uint8_t* querier_mac,
                              const sn_edge_t* target, const ryx_sock_t* sender, time_t /*now*/) {
    if (sn->admission == nullptr) return;
    const auto& bound = sn->admission->bound;
    // Both ends must have proved a certificate: a querier without a binding is sent nothing, and
    // neither is anything sent about a target that has none, as there is no fingerprint to give.
    if (bound.find(sn_make_key(hdr.community, querier_mac)) == bound.end()) return;
    const auto t = bound.find(sn_make_key(hdr.community, target->mac));
    if (t == bound.end()) return;
    const ryx_common_t c = header_for(hdr.community, MSG_TYPE_PEER_CERT);
    size_t idx = 0;
    adm_encode_peer_cert(sn->out.data(), idx, &c, target->mac, t->second.fp);
    (void)send_out(sn, idx, sender);
}

size_t sn_admission_install(sn_state_t* sn, std::shared_ptr<const sn_ca_set_t> set, time_t now) {
    sn_admission_t* adm = sn->admission;
    if (adm == nullptr) return 0;
    // The old set is held until the function returns, because its serials are compared below to
    // find which lists are new.
    const std::shared_ptr<const sn_ca_set_t> old = std::move(adm->set);
    adm->set = std::move(set);
    size_t ended = 0;
    // A null set finds no CA for any community, so every binding goes and every live registration
    // among them ends.
    for (auto it = adm->bound.begin(); it != adm->bound.end();) {
        const uint8_t* community = it->first.bytes;
        const uint8_t* mac = it->first.bytes + RYX_COMMUNITY_SIZE;
        const sn_ca_entry_t* ca = ca_for(adm->set.get(), community);
        if (ca != nullptr && !blocklist_contains(ca->bl, it->second.fp)) {
            ++it;
            continue;
        }
        // Revoked, or its community no longer takes certificates: the registration ends now and
        // the edge must register afresh (which a revoked certificate cannot). Its registry entry
        // goes too, so that it holds the MAC for no one.
        if (sn->cluster != nullptr && sn->cluster->registry != nullptr)
            sn_registry_forget_bound(sn->cluster->registry, community, mac, it->second.fp);
        // A binding whose registration had already run out is dropped as well, but not counted as
        // ended.
        sn_edge_t* e = sn_table_find(&sn->table, community, mac, now);
        if (e != nullptr) {
            e->last_seen = now - e->lifetime - 1;
            ++ended;
            ++adm->revoked;
            char comm[SN_COMMUNITY_TEXT];
            macstr_t m;
            TRACE(TRACE_NORMAL, "Registration of %s in community '%s' ended: its certificate is revoked",
                  macaddr_str(m, mac), sn_community_str(comm, community));
        }
        // Erased last because community and mac point into this entry's key.
        it = adm->bound.erase(it);
    }
    if (adm->set == nullptr) return ended;
    for (const sn_ca_entry_t& ca : adm->set->cas) {
        const sn_ca_entry_t* before = old ? ca_for(old.get(), reinterpret_cast<const uint8_t*>(ca.community.c_str())) : nullptr;
        // A reload that brings the same serial sends nothing. A community that had no CA before
        // has nothing to compare with, so its list goes out to whichever of its edges are already
        // bound.
        if (ca.bl_der.empty() || (before != nullptr && before->bl.serial >= ca.bl.serial)) continue;
        community_t community{};
        memcpy(community, ca.community.data(), ca.community.size());
        unsigned handed = 0, unable = 0;
        for (const sn_edge_t* e : sn_table_members(&sn->table, community)) {
            // Only live edges that proved a certificate are handed the list; b->second.parts
            // remembers from that proof whether the edge takes it in parts.
            if (!sn_edge_live(*e, now)) continue;
            const auto b = adm->bound.find(sn_make_key(community, e->mac));
            if (b == adm->bound.end()) continue;
            if (send_blocklist(sn, ca, community, &e->sock, b->second.parts)) ++handed;
            else ++unable;
        }
        TRACE(TRACE_NORMAL, "Blocklist serial %" PRIu64 " of community '%s' (%zu revoked) handed to %u edges",
              ca.bl.serial, ca.community.c_str(), ca.bl.revoked.size(), handed);
        if (unable > 0)
            TRACE(TRACE_WARNING, "Blocklist serial %" PRIu64 " of community '%s' (%zu bytes) is too large for %u edges "
                  "that take a list in one datagram only", ca.bl.serial, ca.community.c_str(), ca.bl_der.size(), unable);
    }
    return ended;
}

void sn_admission_purge(sn_state_t* sn, time_t now) {
    sn_admission_t* adm = sn->admission;
    if (adm == nullptr) return;
    for (auto it = adm->held.begin(); it != adm->held.end();)
        it = now - it->second.at > SN_HELD_PROOF_LIFE ? adm->held.erase(it) : std::next(it);
    for (auto it = adm->bound.begin(); it != adm->bound.end();) {
        const uint8_t* community = it->first.bytes;
        const time_t proved = static_cast<time_t>(it->second.last_stamp >> STAMP_SEQ_BITS);
        // The binding must outlast the registration for as long as its last proof could be sent
        // again. One proved at second 1000 is kept through 1030 even if the edge is gone; from
        // 1031 the age check refuses that proof by itself.
        if (now - proved > SN_CHALLENGE_WINDOW &&
            sn_table_find(&sn->table, community, it->first.bytes + RYX_COMMUNITY_SIZE, now) == nullptr)
            it = adm->bound.erase(it);
        else
            ++it;
    }
}

std::string sn_blocklist_registry_key(const cert_fp_t& ca_fp) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string k = "ryx:blocklist:";
    // Two lower-case digits for each byte, high half first, so 0xa3 becomes "a3". Members that
    // hold the same CA certificate arrive at the same key and so share one entry.
    for (uint8_t b : ca_fp) {
        k += HEX[b >> 4];
        k += HEX[b & 15];
    }
    return k;
}

// What is returned is the list to put in the registry; an empty result leaves the registry's entry
// as it is. That covers a state without a CA set, a CA no longer in the set, and a member that has
// no list itself.
std::vector<uint8_t> sn_blocklist_exchange(void* ctx, std::span<const uint8_t> value) {
    const auto* sync = static_cast<const sn_blocklist_sync_t*>(ctx);
    sn_state_t* sn = sync->sn;
    if (sn->admission == nullptr || sn->admission->set == nullptr) return {};
    const sn_ca_set_t& set = *sn->admission->set;
    const sn_ca_entry_t* mine = nullptr;
    // Looked up by fingerprint on each call, because the set may have been swapped since the last
    // one.
    for (const sn_ca_entry_t& e : set.cas)
        if (e.fp == sync->ca_fp) mine = &e;
    if (mine == nullptr) return {};
    if (!value.empty()) {
        sn_ca_set_t newer;
        const int r = sn_ca_set_with_list(set, value, &newer);
        if (r == 1) {
            // Logged before the install, since mine points into the set that the install replaces
            // and may free.
            TRACE(TRACE_NORMAL, "Blocklist of community '%s' taken from the registry", mine->community.c_str());
            (void)sn_admission_install(sn, std::make_shared<const sn_ca_set_t>(std::move(newer)), ryx_now());
            return {};
        }
        // Bytes that no CA of the set signed are not taken over; our own list, if there is one,
        // goes back in their place.
        if (r < 0) TRACE(TRACE_WARNING, "The registry's blocklist of community '%s' is not signed by its CA; replacing it",
                         mine->community.c_str());
        // A result of 0 says only that the list is not newer, so it is decoded again to tell equal
        // from older. With serial 5 here, a 5 in the registry is left alone, while a 3 is replaced
        // by ours.
        blocklist_t theirs;
        if (r == 0 && blocklist_decode_verified(value, mine->ca, mine->fp, theirs) == 0 && theirs.serial >= mine->bl.serial)
            return {};
    }
    return mine->bl_der;
}
