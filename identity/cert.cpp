// Certificates, blocklists and armour. Every read is checked against the remaining count before it
// happens; the offsets in the labels are those of ryx-identity(5).
#include "identity/cert.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <openssl/evp.h>
#include <sys/random.h>

#if RYX_HAVE_SODIUM
#include <sodium.h>
#endif

namespace {

// Turns certificates and blocklists into signed bytes and back, and wraps such bytes, or private
// keys, in base64 text. A signature covers everything before itself, so signing encodes the body,
// signs it and appends 64 bytes, and checking strips those 64 before it verifies. A CA certificate
// goes through cert_check_ca first; the certificate and fingerprint that gives are then the inputs
// for checking member certificates and blocklists. Member checks decode, match the issuer, verify
// or find the signature in the caller's cache, then apply community, kind, period and blocklist.
// Apart from a once-only libsodium start, state lives in the caller's objects.
constexpr uint8_t CERT_MAGIC[4] = {'R', 'Y', 'X', 'C'};
constexpr uint8_t BLOCKLIST_MAGIC[4] = {'R', 'Y', 'X', 'B'};
constexpr uint8_t FORMAT_VERSION = 1;
// Magic 4, version 1, reserved 3, issuer 32, serial 8, issued 8 and count 4 make 60; the
// fingerprints start right after.
constexpr size_t BLOCKLIST_FIXED_SIZE = 60;

// These numbers are also the sort order of the fields: cert_decode refuses a field whose type is
// lower than the one before it.
constexpr uint8_t FIELD_COMMUNITY = 1;
constexpr uint8_t FIELD_NAME = 2;
constexpr uint8_t FIELD_MAC = 3;
constexpr uint8_t FIELD_NET4 = 4;
constexpr uint8_t FIELD_NET6 = 5;
constexpr uint8_t FIELD_GROUP = 6;

// High byte first: 0x0123 is stored as 01 23. The decoders assemble integers in the same order.
void put16(std::vector<uint8_t>& o, uint16_t v) {
    o.push_back(uint8_t(v >> 8));
    o.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t>& o, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) o.push_back(uint8_t(v >> s));
}
void put64(std::vector<uint8_t>& o, uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) o.push_back(uint8_t(v >> s));
}
// Grown first, then copied: GCC 12 at -O3 takes a vector's range insert after a few push_backs for
// an overflow (-Warray-bounds) that cannot happen.
void putbytes(std::vector<uint8_t>& o, const uint8_t* p, size_t n) {
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (n == 0) return;
    const size_t at = o.size();
    // The resize may move o's storage, so p must not point into o itself.
    o.resize(at + n);
    memcpy(o.data() + at, p, n);
}

uint64_t get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// Names and groups: printable ASCII; a community name has no spaces either (it is printed bare in
// logs and on the console).
bool text_ok(const std::string& s, size_t max, bool spaces) {
    // Empty text is refused too, so a community, name or group that is present has at least one
    // character.
    if (s.empty() || s.size() > max) return false;
    return std::all_of(s.begin(), s.end(), [spaces](char ch) {
        const auto u = static_cast<unsigned char>(ch);
        return (u > 0x20 && u < 0x7f) || (spaces && u == 0x20);
    });
}

// Type byte, length byte, value. The length has one byte, so n must stay below 256; the longest
// value passed here is a 64-character name or group. A MAC takes 8 bytes: 03 06 and its six.
void put_field(std::vector<uint8_t>& o, uint8_t type, const uint8_t* p, size_t n) {
    o.push_back(type);
    o.push_back(uint8_t(n));
    putbytes(o, p, n);
}

// Writes exactly CERT_SIG_SIZE bytes to sig, which must have room for them. The key object is
// rebuilt from the seed on each call and freed on both outcomes.
int ed25519_sign(std::span<const uint8_t, 32> seed, std::span<const uint8_t> msg, uint8_t* sig) {
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    if (k == nullptr) return -1;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t len = CERT_SIG_SIZE;
    // The digest argument is null because Ed25519 does its own hashing, and libcrypto offers it
    // only as a one-shot call, not as update and final.
    const int ok = md != nullptr && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, k) == 1 &&
                   EVP_DigestSign(md, sig, &len, msg.data(), msg.size()) == 1 && len == CERT_SIG_SIZE;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(k);
    return ok ? 0 : -1;
}

// With libsodium the check costs half of libcrypto's (no key object and digest context to make);
// it is the same RFC 8032 check, and it also refuses keys and R values of small order.
bool ed25519_verify(const cert_key_t& pub, std::span<const uint8_t> msg, const uint8_t* sig) {
#if RYX_HAVE_SODIUM
    // Runs once, on the first check. sodium_init returns 0 on success, 1 when already initialised
    // and -1 on failure; after a failure each check falls through to libcrypto.
    static const bool ready = sodium_init() >= 0;
    if (ready) return crypto_sign_verify_detached(sig, msg.data(), msg.size(), pub.data()) == 0;
#endif
    EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
    if (k == nullptr) return false;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, k) == 1 &&
                    EVP_DigestVerify(md, sig, CERT_SIG_SIZE, msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(k);
    return ok;
}

// Serves X25519 and Ed25519 alike, since both have 32-byte raw private and public keys; type
// chooses which curve operation derives pub.
int raw_public(int type, std::span<const uint8_t, 32> priv, std::span<uint8_t, 32> pub) {
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(type, nullptr, priv.data(), priv.size());
    if (k == nullptr) return -1;
    size_t len = pub.size();
    const int ok = EVP_PKEY_get_raw_public_key(k, pub.data(), &len) == 1 && len == pub.size();
    EVP_PKEY_free(k);
    return ok ? 0 : -1;
}

int keygen(int type, std::span<uint8_t, 32> priv, std::span<uint8_t, 32> pub) {
    // Any 32 random bytes serve as a private key of either type, as the algorithms do their own
    // clamping. A short read counts as failure, so a partly filled key is never used.
    if (getrandom(priv.data(), priv.size(), 0) != static_cast<ssize_t>(priv.size())) return -1;
    return raw_public(type, priv, pub);
}

}  // namespace

// Checks the values and builds the variable fields in f first; out is cleared only once nothing
// can be refused any more, so on -1 it keeps its old content. The issuer is written as given, not
// checked.
int cert_encode_body(const cert_t& c, std::vector<uint8_t>& out) {
    if (c.kind < CERT_KIND_CA || c.kind > CERT_KIND_SUPERNODE || (c.flags & ~CERT_FLAG_BRIDGE) != 0 ||
        c.not_after < c.not_before || !text_ok(c.community, CERT_COMMUNITY_MAX, false) ||
        !text_ok(c.name, CERT_NAME_MAX, true))
        return -1;
    // Community and name go in first, once each, because cert_decode insists on that order.
    std::vector<uint8_t> f;
    put_field(f, FIELD_COMMUNITY, reinterpret_cast<const uint8_t*>(c.community.data()), c.community.size());
    put_field(f, FIELD_NAME, reinterpret_cast<const uint8_t*>(c.name.data()), c.name.size());
    for (const auto& m : c.macs) put_field(f, FIELD_MAC, m.data(), m.size());
    for (const auto& n : c.nets) {
        if (n.family != 4 && n.family != 6) return -1;
        const size_t alen = n.family == 4 ? 4 : 16;
        // The prefix can't exceed the address width: 32 for IPv4, 128 for IPv6.
        if (n.prefix > alen * 8) return -1;
        uint8_t v[17];
        memcpy(v, n.addr.data(), alen);
        v[alen] = n.prefix;
        put_field(f, n.family == 4 ? FIELD_NET4 : FIELD_NET6, v, alen + 1);
    }
    for (const auto& g : c.groups) {
        if (!text_ok(g, CERT_GROUP_MAX, false)) return -1;
        put_field(f, FIELD_GROUP, reinterpret_cast<const uint8_t*>(g.data()), g.size());
    }
    // Leaves room for the signature that cert_sign appends later. The fields may take 1024 - 90 -
    // 64 = 870 bytes, which also fits the 16-bit length.
    if (CERT_FIXED_SIZE + f.size() + CERT_SIG_SIZE > CERT_MAX_SIZE) return -1;
    out.clear();
    putbytes(out, CERT_MAGIC, 4);                      //  0: magic
    out.push_back(FORMAT_VERSION);                     //  4: version
    out.push_back(c.kind);                             //  5: kind
    out.push_back(c.flags);                            //  6: flags
    out.push_back(0);                                  //  7: reserved
    put64(out, c.not_before);                          //  8: not before
    put64(out, c.not_after);                           // 16: not after
    putbytes(out, c.key.data(), c.key.size());         // 24: public key
    putbytes(out, c.issuer.data(), c.issuer.size());   // 56: issuer fingerprint
    put16(out, uint16_t(f.size()));                    // 88: length of the fields
    putbytes(out, f.data(), f.size());                 // 90: fields
    return 0;
}

// Stores the signature in c as well as in out. When signing fails, out already holds the unsigned
// body, so the caller must not use it after -1.
int cert_sign(cert_t& c, std::span<const uint8_t, 32> ca_seed, std::vector<uint8_t>& out) {
    if (cert_encode_body(c, out) != 0) return -1;
    // out holds just the body at this point; appending the signature before this call would change
    // what is signed.
    if (ed25519_sign(ca_seed, out, c.signature.data()) != 0) return -1;
    putbytes(out, c.signature.data(), c.signature.size());   // 90 + fields: signature
    return 0;
}

int cert_decode(std::span<const uint8_t> in, cert_t& c) {
    // The lower bound makes the fixed offsets up to 89 readable without further checks.
    if (in.size() < CERT_FIXED_SIZE + CERT_SIG_SIZE || in.size() > CERT_MAX_SIZE) return -1;
    const uint8_t* p = in.data();
    if (memcmp(p, CERT_MAGIC, 4) != 0 || p[4] != FORMAT_VERSION || p[7] != 0) return -1;
    // Empties the lists of a reused c, which the loop below only appends to. From here on c is
    // filled step by step, so after -1 its content is partial and must be dropped.
    c = cert_t{};
    c.kind = p[5];
    c.flags = p[6];
    if (c.kind < CERT_KIND_CA || c.kind > CERT_KIND_SUPERNODE || (c.flags & ~CERT_FLAG_BRIDGE) != 0) return -1;
    c.not_before = get64(p + 8);
    c.not_after = get64(p + 16);
    if (c.not_after < c.not_before) return -1;
    memcpy(c.key.data(), p + 24, CERT_KEY_SIZE);
    memcpy(c.issuer.data(), p + 56, CERT_FP_SIZE);
    const size_t flen = size_t(p[88]) << 8 | p[89];
    // The size must match exactly, so no bytes can trail the signature. With 20 bytes of fields
    // the whole encoding is 90 + 20 + 64 = 174.
    if (in.size() != CERT_FIXED_SIZE + flen + CERT_SIG_SIZE) return -1;
    size_t i = CERT_FIXED_SIZE;
    const size_t end = CERT_FIXED_SIZE + flen;
    // Highest type seen so far; 0 means no field yet, which is below each valid type.
    uint8_t last = 0;
    while (i < end) {
        // i is below end here, so the unsigned difference can't wrap; two bytes are needed for
        // type and length.
        if (end - i < 2) return -1;
        const uint8_t type = p[i];
        const size_t len = p[i + 1];
        i += 2;
        if (end - i < len) return -1;
        // Fields come in ascending type order; community and name exactly once each, first.
        if (type < last || (type == last && (type == FIELD_COMMUNITY || type == FIELD_NAME))) return -1;
        // With last at 0 only a community passes; with last at 1 the rule above refuses a second
        // community and the next line refuses anything beyond a name, so only a name passes.
        if (last < FIELD_COMMUNITY && type != FIELD_COMMUNITY) return -1;
        if (last < FIELD_NAME && type > FIELD_NAME) return -1;
        last = type;
        const std::string text(reinterpret_cast<const char*>(p + i), len);
        switch (type) {
        case FIELD_COMMUNITY:
            if (!text_ok(text, CERT_COMMUNITY_MAX, false)) return -1;
            c.community = text;
            break;
        case FIELD_NAME:
            if (!text_ok(text, CERT_NAME_MAX, true)) return -1;
            c.name = text;
            break;
        case FIELD_MAC: {
            if (len != 6) return -1;
            cert_mac_t m;
            memcpy(m.data(), p + i, 6);
            c.macs.push_back(m);
            break;
        }
        case FIELD_NET4:
        case FIELD_NET6: {
            const size_t alen = type == FIELD_NET4 ? 4 : 16;
            // The length is tested first, so that reading the prefix at p[i + alen] stays inside
            // this field.
            if (len != alen + 1 || p[i + alen] > alen * 8) return -1;
            // Zeroed so that the twelve address bytes an IPv4 network doesn't use have a fixed
            // value.
            cert_net_t n{};
            n.family = type == FIELD_NET4 ? 4 : 6;
            memcpy(n.addr.data(), p + i, alen);
            n.prefix = p[i + alen];
            c.nets.push_back(n);
            break;
        }
        case FIELD_GROUP:
            if (!text_ok(text, CERT_GROUP_MAX, false)) return -1;
            c.groups.push_back(text);
            break;
        default:
            return -1;   // a later format raises the version
        }
        i += len;
    }
    // Catches an encoding without fields, or with a community alone, which the loop lets through.
    if (last < FIELD_NAME) return -1;
    memcpy(c.signature.data(), p + end, CERT_SIG_SIZE);
    return 0;
}

void cert_fingerprint(std::span<const uint8_t> encoding, cert_fp_t& fp) {
    unsigned int len = 0;
    EVP_Digest(encoding.data(), encoding.size(), fp.data(), &len, EVP_sha256(), nullptr);
}

const char* cert_verdict_str(cert_verdict v) {
    // Indexed by the verdict's number, so the order must follow cert_verdict; a new verdict needs
    // its text at the same position. A value outside the table, negative included, gives
    // "unknown".
    constexpr const char* NAMES[] = {"valid", "malformed", "not a CA certificate", "bad signature",
                                     "issued by another CA", "of another community", "of the wrong kind",
                                     "not yet valid", "expired", "revoked"};
    const auto i = static_cast<size_t>(v);
    return i < std::size(NAMES) ? NAMES[i] : "unknown";
}

// Takes no time: the CA's own validity period is tested with each member certificate in
// cert_check_cached. ca_fp is set only when the verdict is ok, while ca may be filled on other
// verdicts.
cert_verdict cert_check_ca(std::span<const uint8_t> encoding, cert_t& ca, cert_fp_t& ca_fp) {
    if (cert_decode(encoding, ca) != 0) return cert_verdict::malformed;
    // The issuer is zero because a certificate can't contain its own fingerprint, which is a hash
    // over the issuer field too.
    if (ca.kind != CERT_KIND_CA || ca.issuer != cert_fp_t{}) return cert_verdict::not_ca;
    if (!ed25519_verify(ca.key, encoding.first(encoding.size() - CERT_SIG_SIZE), ca.signature.data()))
        return cert_verdict::bad_signature;
    cert_fingerprint(encoding, ca_fp);
    return cert_verdict::ok;
}

cert_verdict cert_check(std::span<const uint8_t> encoding, const cert_t& ca, const cert_fp_t& ca_fp,
                        uint8_t kind, uint64_t now, const blocklist_t* bl, cert_t* out) {
    return cert_check_cached(encoding, ca, ca_fp, kind, now, bl, out, nullptr);
}

// The first failing test gives the verdict, so a certificate both expired and revoked reports
// expired. out may be null and is written only on ok; a null cache means the signature is verified
// each time.
cert_verdict cert_check_cached(std::span<const uint8_t> encoding, const cert_t& ca, const cert_fp_t& ca_fp,
                               uint8_t kind, uint64_t now, const blocklist_t* bl, cert_t* out,
                               cert_sig_cache_t* cache) {
    cert_t c;
    if (cert_decode(encoding, c) != 0) return cert_verdict::malformed;
    // Comes before the signature so that a certificate of another CA is named as such and costs no
    // Ed25519 check.
    if (c.issuer != ca_fp) return cert_verdict::wrong_issuer;
    cert_fp_t fp;
    cert_fingerprint(encoding, fp);
    // The fingerprint covers every byte, signature included, and the cache belongs to one CA: a
    // hit is the very encoding that verified before.
    const bool known = cache != nullptr && std::find(cache->fps.begin(), cache->fps.begin() + cache->used, fp) !=
                                               cache->fps.begin() + cache->used;
    if (!known) {
        if (!ed25519_verify(ca.key, encoding.first(encoding.size() - CERT_SIG_SIZE), c.signature.data()))
            return cert_verdict::bad_signature;
        // Reached only after a successful verification, so a bad signature never displaces a
        // remembered one.
        if (cache != nullptr) {
            cache->fps[cache->next] = fp;
            // A ring of 64 slots that must start with used and next at zero. The 64th entry brings
            // next back to 0; the 65th overwrites slot 0, the oldest, and used stays at 64.
            cache->next = (cache->next + 1) % uint32_t(cache->fps.size());
            if (cache->used < cache->fps.size()) ++cache->used;
        }
    }
    // From here on the tests run on cache hits too, since their outcome depends on the time, the
    // list and the kind passed in.
    if (c.community != ca.community) return cert_verdict::wrong_community;
    if (c.kind != kind) return cert_verdict::wrong_kind;
    // Both periods must cover now, so a member certificate that outlasts its CA stops being
    // accepted with the CA. A now equal to not_after still passes.
    if (now < c.not_before || now < ca.not_before) return cert_verdict::not_yet_valid;
    if (now > c.not_after || now > ca.not_after) return cert_verdict::expired;
    if (bl != nullptr && blocklist_contains(*bl, fp)) return cert_verdict::revoked;
    if (out != nullptr) *out = std::move(c);
    return cert_verdict::ok;
}

bool cert_allows_mac(const cert_t& c, std::span<const uint8_t, 6> mac) {
    // The bridge flag overrides the MAC list; without the flag, an empty list allows no address.
    if ((c.flags & CERT_FLAG_BRIDGE) != 0) return true;
    return std::any_of(c.macs.begin(), c.macs.end(),
                       [&](const cert_mac_t& m) { return memcmp(m.data(), mac.data(), 6) == 0; });
}

// Sorts and deduplicates the caller's list in place, because blocklist_decode_verified accepts
// only strictly ascending fingerprints. The caller sets issuer, serial and issued beforehand; the
// issuer must be the CA certificate's fingerprint or the decoder refuses the list.
int blocklist_sign(blocklist_t& bl, std::span<const uint8_t, 32> ca_seed, std::vector<uint8_t>& out) {
    std::sort(bl.revoked.begin(), bl.revoked.end());
    bl.revoked.erase(std::unique(bl.revoked.begin(), bl.revoked.end()), bl.revoked.end());
    out.clear();
    putbytes(out, BLOCKLIST_MAGIC, 4);                   //  0: magic
    out.push_back(FORMAT_VERSION);                       //  4: version
    out.insert(out.end(), 3, 0);                         //  5: reserved
    putbytes(out, bl.issuer.data(), bl.issuer.size());   //  8: issuer fingerprint
    put64(out, bl.serial);                               // 40: serial
    put64(out, bl.issued);                               // 48: issued
    put32(out, uint32_t(bl.revoked.size()));             // 56: count
    for (const auto& fp : bl.revoked) putbytes(out, fp.data(), fp.size());   // 60: fingerprints
    uint8_t sig[CERT_SIG_SIZE];
    if (ed25519_sign(ca_seed, out, sig) != 0) return -1;
    putbytes(out, sig, sizeof sig);                      // 60 + 32 count: signature
    return 0;
}

// Works on a local list and replaces bl only after the signature verifies, so a refused update
// leaves the current list in force. The serial is not compared with the one in bl; that is left to
// the caller.
int blocklist_decode_verified(std::span<const uint8_t> in, const cert_t& ca, const cert_fp_t& ca_fp,
                              blocklist_t& bl) {
    if (in.size() < BLOCKLIST_FIXED_SIZE + CERT_SIG_SIZE) return -1;
    const uint8_t* p = in.data();
    if (memcmp(p, BLOCKLIST_MAGIC, 4) != 0 || p[4] != FORMAT_VERSION || p[5] != 0 || p[6] != 0 || p[7] != 0)
        return -1;
    const uint64_t count = uint32_t(p[56]) << 24 | uint32_t(p[57]) << 16 | uint32_t(p[58]) << 8 | p[59];
    // Checked before the resize, so the allocation is bounded by the bytes really received. Two
    // fingerprints need 60 + 64 + 64 = 188 bytes. The 64-bit count keeps the product from
    // overflowing.
    if ((in.size() - BLOCKLIST_FIXED_SIZE - CERT_SIG_SIZE) != count * CERT_FP_SIZE) return -1;
    blocklist_t b;
    memcpy(b.issuer.data(), p + 8, CERT_FP_SIZE);
    if (b.issuer != ca_fp) return -1;
    b.serial = get64(p + 40);
    b.issued = get64(p + 48);
    b.revoked.resize(count);
    for (uint64_t k = 0; k < count; ++k) {
        memcpy(b.revoked[k].data(), p + BLOCKLIST_FIXED_SIZE + k * CERT_FP_SIZE, CERT_FP_SIZE);
        // Strict order is what lets blocklist_contains use a binary search.
        if (k > 0 && !(b.revoked[k - 1] < b.revoked[k])) return -1;   // ascending, distinct
    }
    const size_t body = in.size() - CERT_SIG_SIZE;
    if (!ed25519_verify(ca.key, in.first(body), p + body)) return -1;
    bl = std::move(b);
    return 0;
}

// A list built by hand must be sorted first, or the search can miss a revoked fingerprint.
bool blocklist_contains(const blocklist_t& bl, const cert_fp_t& fp) {
    return std::binary_search(bl.revoked.begin(), bl.revoked.end(), fp);
}

int identity_keygen_x25519(std::span<uint8_t, 32> priv, std::span<uint8_t, 32> pub) {
    return keygen(EVP_PKEY_X25519, priv, pub);
}
int identity_keygen_ed25519(std::span<uint8_t, 32> seed, std::span<uint8_t, 32> pub) {
    return keygen(EVP_PKEY_ED25519, seed, pub);
}
// Recomputes the public half from a stored private key, by the same path that key generation uses.
int identity_x25519_public(std::span<const uint8_t, 32> priv, std::span<uint8_t, 32> pub) {
    return raw_public(EVP_PKEY_X25519, priv, pub);
}
int identity_ed25519_public(std::span<const uint8_t, 32> seed, std::span<uint8_t, 32> pub) {
    return raw_public(EVP_PKEY_ED25519, seed, pub);
}

std::string armour_encode(const char* label, std::span<const uint8_t> bytes) {
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // writes: a 32-byte key needs 44 + 1. The resize below drops the NUL.
    std::string b64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), bytes.data(), int(bytes.size()));
    b64.resize(size_t(n));
    std::string out = std::string("-----BEGIN RYX ") + label + "-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    out += std::string("-----END RYX ") + label + "-----\n";
    return out;
}

// The first begin line of the label decides: if its block is damaged, -1 follows without a look at
// later blocks. out is replaced only on success.
int armour_decode(const char* label, const std::string& text, std::vector<uint8_t>& out) {
    const std::string begin = std::string("-----BEGIN RYX ") + label + "-----";
    const std::string end = std::string("-----END RYX ") + label + "-----";
    const size_t b = text.find(begin);
    if (b == std::string::npos) return -1;
    const size_t e = text.find(end, b + begin.size());
    if (e == std::string::npos) return -1;
    std::string b64;
    for (size_t i = b + begin.size(); i < e; ++i) {
        const char ch = text[i];
        // Line breaks may fall anywhere and CRLF is accepted; any other character outside the
        // base64 alphabet fails the block.
        if (ch == '\n' || ch == '\r' || ch == ' ' || ch == '\t') continue;
        if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' ||
              ch == '/' || ch == '='))
            return -1;
        b64 += ch;
    }
    // EVP_DecodeBlock wants whole groups of four, and the padding test below reads the last two
    // characters.
    if (b64.empty() || b64.size() % 4 != 0) return -1;
    std::vector<uint8_t> raw(b64.size() / 4 * 3);
    const int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
    if (n < 0) return -1;
    // EVP_DecodeBlock counts the padding's bytes too; take them off.
    size_t len = size_t(n);
    // A 32-byte key has 44 characters ending in one '=': the decoder reports 33 bytes, and this
    // takes off the extra one.
    if (b64[b64.size() - 1] == '=') --len;
    if (b64[b64.size() - 2] == '=') --len;
    raw.resize(len);
    out = std::move(raw);
    return 0;
}

int armour_read_file(const char* path, const char* label, std::vector<uint8_t>& out) {
    // The e asks for close-on-exec, so a program started meanwhile doesn't inherit the open file.
    FILE* f = fopen(path, "re");
    if (f == nullptr) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart and
    // must be asked before fclose.
    const bool failed = ferror(f) != 0;
    fclose(f);
    // The text may be a private key. explicit_bzero is used because a plain memset of a buffer no
    // longer read may be optimised away.
    explicit_bzero(buf, sizeof buf);
    const int rc = failed ? -1 : armour_decode(label, text, out) == 0 ? 0 : -2;
    explicit_bzero(text.data(), text.size());
    return rc;
}
