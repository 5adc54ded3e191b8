// Admission of certified edges. For a community whose CA the supernode was given, a REGISTER_SUPER
// only earns a challenge; the registration is made by a REGISTER_PROOF that shows the CA's
// certificate and a MAC only the holder of its key could compute over that challenge. Each MAC is
// then bound to the certificate that registered it: no other certificate may register it while
// the registration lives, and a plain REGISTER_SUPER never moves it. The CA's blocklist refuses
// revoked certificates, ends their registrations when a newer list arrives, and is handed to every
// admitted edge. Communities without a CA are not touched by anything here.
//
// The CAs and blocklists form one set, read whole and never changed once built; every thread's
// state holds the set it serves, and a reload or a newer list from the registry swaps it, under
// that thread's lock. The bindings are each state's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <openssl/evp.h>

#include "identity/cert.h"
#include "supernode/supernode.h"

constexpr time_t SN_CHALLENGE_WINDOW = 30;   // a challenge older than this is not taken
// A challenge is larger than the REGISTER_SUPER it answers, so a forged source address would make
// us send more to that address than the forger sent: each address (its share of a table of
// counters, to be exact) gets at most this many challenges a second.
constexpr uint16_t SN_CHALLENGES_PER_SOURCE = 200;
constexpr size_t SN_CHALLENGE_BUCKETS = 65536;
// A proof that answers a challenge given to its socket costs a Diffie-Hellman (and, for a
// certificate not seen before, a signature check). Each address (its bucket, as for challenges)
// gets at most this many of them a second; the rest are refused before the certificate is read.
// An edge proves once per registration, so this lets a few hundred edges share one NAT address.
constexpr uint16_t SN_PROOFS_PER_SOURCE = 50;

// One community's CA and the newest blocklist known for it (serial 0 and empty for none).
struct sn_ca_entry_t {
    std::string community;
    cert_t ca{};
    cert_fp_t fp{};
    std::string ca_path;
    std::string blocklist_path;   // empty: none configured
    blocklist_t bl{};
    std::vector<uint8_t> bl_der;   // the list as signed, what edges and the registry are given
};

struct sn_ca_set_t {
    std::vector<sn_ca_entry_t> cas;
};

// The supernode's own X25519 key for the proofs' Diffie-Hellman and the secret its challenges
// are made with: one pair for the process, made at start, shared by every thread.
struct sn_admission_keys_t {
    EVP_PKEY* key = nullptr;   // owned; freed by sn_admission_keys_free
    std::array<uint8_t, 32> pub{};
    std::array<uint8_t, 32> secret{};
    std::atomic<uint32_t> seq{0};
};
[[nodiscard]] int sn_admission_keys_init(sn_admission_keys_t* k);
void sn_admission_keys_free(sn_admission_keys_t* k);

struct sn_binding_t {
    cert_fp_t fp{};
    uint64_t last_stamp;   // of the newest proof taken: an older or equal one is a replay
    bool parts = false;    // its proof said it takes a blocklist in parts
};

// A proof held while the registry is asked whether another member has the MAC bound to another
// certificate: the registry's answer takes it up again.
constexpr size_t SN_HELD_PROOFS = 1024;
constexpr time_t SN_HELD_PROOF_LIFE = 3;   // an answer later than this finds nothing held
struct sn_held_proof_t {
    ryx_common_t hdr;
    std::vector<uint8_t> bytes;
    ryx_sock_t sender;
    time_t at;
};

struct sn_admission_t {
    sn_admission_keys_t* keys = nullptr;          // owned by main
    std::shared_ptr<const sn_ca_set_t> set;       // shared with the other threads' states
    std::unordered_map<sn_key_t, sn_binding_t, sn_key_hash> bound{0, sn_key_hash{0x5eed}};
    cert_sig_cache_t sig_cache{};
    std::array<uint16_t, SN_CHALLENGE_BUCKETS> per_source{};   // challenges this second, by address hash
    time_t counted_at = 0;                                      // the second per_source counts
    std::array<uint16_t, SN_CHALLENGE_BUCKETS> proofs_per_source{};   // proofs checked this second
    time_t proofs_counted_at = 0;
    uint32_t challenges = 0;   // REGISTER_SUPERs answered with a challenge
    uint32_t admitted = 0;     // proofs taken
    uint32_t refused = 0;      // proofs refused (those over their address's rate among them)
    uint32_t over_rate = 0;    // proofs refused because their address had its proofs this second
    uint32_t revoked = 0;      // registrations ended by a blocklist
    uint32_t held_back = 0;    // REGISTER_SUPERs left unanswered: their address had its challenges
    std::unordered_map<sn_key_t, sn_held_proof_t, sn_key_hash> held{0, sn_key_hash{0x4e1d}};
};

// Reads every CA certificate and blocklist file (each list goes to the CA that signed it). One
// CA per community. -1 with a one-line reason in why.
[[nodiscard]] int sn_ca_set_load(sn_ca_set_t* out, const std::vector<std::string>& ca_paths,
                                 const std::vector<std::string>& blocklist_paths, char* why, size_t why_size);
// The files of an existing set read again (a reload): -1 with the reason, and out untouched.
[[nodiscard]] int sn_ca_set_reload(const sn_ca_set_t& old, sn_ca_set_t* out, char* why, size_t why_size);
// A copy of set with der as its community's list, when der is a list signed by one of its CAs
// and newer than the one held: 1; 0 when it is not newer; -1 when no CA of the set signed it.
int sn_ca_set_with_list(const sn_ca_set_t& set, std::span<const uint8_t> der, sn_ca_set_t* out);

// The receive path's hooks; each does nothing for a community without a CA.
bool sn_admission_wants_proof(const sn_state_t* sn, const uint8_t* community);
void sn_admission_challenge(sn_state_t* sn, const ryx_common_t& hdr, const ryx_REGISTER_SUPER_t& reg,
                            const ryx_sock_t* sender, time_t now);
void sn_admission_proof(sn_state_t* sn, const ryx_common_t& hdr, const uint8_t* buf, size_t len,
                        const ryx_sock_t* sender, time_t now);
// The registry answered a lookup of the MAC with the entry answer (null: none, or unreadable): a
// proof held for it is taken up again and decided by that answer.
struct sn_remote_t;
void sn_admission_looked_up(sn_state_t* sn, const uint8_t* community, const uint8_t* mac, const sn_remote_t* answer,
                            time_t now);
// The fingerprint the MAC's live registration here is bound to; null when it registered without a
// proof, or is not registered here.
const cert_fp_t* sn_admission_bound(sn_state_t* sn, const uint8_t* community, const uint8_t* mac, time_t now);
// The registry would not take our entry for the MAC: another member holds it bound to a
// certificate. Our registration of it ends.
void sn_admission_lost_binding(sn_state_t* sn, const uint8_t* community, const uint8_t* mac, time_t now);
// After a PEER_INFO about target went to an admitted querier: the target's fingerprint.
void sn_admission_peer_answer(sn_state_t* sn, const ryx_common_t& hdr, const uint8_t* querier_mac,
                              const sn_edge_t* target, const ryx_sock_t* sender, time_t now);
// Makes set the state's: registrations by a certificate it revokes end at once, and admitted
// edges are handed each list newer than the one before. Returns the registrations ended.
size_t sn_admission_install(sn_state_t* sn, std::shared_ptr<const sn_ca_set_t> set, time_t now);
// Forgets bindings whose registration is gone and whose last proof is out of the window.
void sn_admission_purge(sn_state_t* sn, time_t now);

// The cluster keeps each CA's newest list in the registry under this key (the CA fingerprint in
// hex), as the list's signed bytes. A member polls it: a newer list there is installed here, and
// an older one (or none) is replaced by ours.
constexpr time_t SN_BLOCKLIST_POLL = 2;
struct sn_blocklist_sync_t {
    sn_state_t* sn;   // the one state of a cluster member
    cert_fp_t ca_fp;
};
std::string sn_blocklist_registry_key(const cert_fp_t& ca_fp);
// A sn_registry_value_fn: ctx is an sn_blocklist_sync_t.
std::vector<uint8_t> sn_blocklist_exchange(void* ctx, std::span<const uint8_t> value);
