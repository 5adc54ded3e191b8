// The member-identity transform. Encode is in two halves: the reserve, on the thread that fills
// the batch, picks the session by the frame's destination MAC and takes its counter (and does the
// rare work: handshakes, broadcast copies, frames kept or relayed); the seal then runs on any
// thread. Decode opens a data message in decode_open on any thread (index look-up in the sessions
// published to the data path, AEAD, source MAC against the certificate) and takes its counter in
// decode_accept. Handshake messages whose mac1 holds wait in a small ring, behind a lock taken
// only for them, until decode_accept runs them in arrival order. Keys live in the identity record;
// nothing here formats them.
#include "transforms/transform_identity.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "host/trace.h"
#include "identity/admission.h"
#include "wire/codec.h"

static constexpr char TRACE_UNIT[] = "transform_identity";

namespace {

// The slot is the sequence number modulo 64, so messages 1 and 65 share slot 1. When 64 newer
// messages arrive before an old one is accepted, the old one is overwritten and lost.
constexpr uint32_t RING_SLOTS = 64;
// The two kinds of note decode_open hands out. decode_accept reads the kind from the flags to know
// whether the counter is a data message's own or a place in the ring.
constexpr uint32_t NOTE_DATA = 1;
constexpr uint32_t NOTE_CONTROL = 2;

// One handshake message waiting for decode_accept. It holds its own copies of the bytes and
// addresses, so it does not depend on the buffers of the decode_open call that stored it.
struct pending_t {
    uint64_t seq;
    std::array<uint8_t, 6> src;
    // False when the caller gave no sender address; decode_accept then passes on an address of
    // zero length.
    bool has_from;
    ryx_sock_t from;
    std::vector<uint8_t> msg;
};

// A sender's address as the cookie binds it: family, port, then the address's own bytes.
size_t encode_from(const ryx_sock_t& s, uint8_t* out) {
    // The result is 3 + 4 = 7 bytes for IPv4 and 3 + 16 = 19 for IPv6, so out must have room for
    // 19.
    const size_t alen = s.family == AF_INET6 ? 16 : 4;
    out[0] = s.family;
    out[1] = uint8_t(s.port >> 8);
    out[2] = uint8_t(s.port);
    memcpy(out + 3, s.addr, alen);
    return 3 + alen;
}

struct id_priv_t {
    // False until transop_identity_configure has installed an identity. Until then encoding and
    // decoding fail and the tick reports that nothing can be sent.
    bool ready;
    struct timespec blocklist_mtime;   // of the file last read; a change makes the tick read it again
    off_t blocklist_size;
    time_t last_periodic;              // second of the last periodic run
    identity_file_t file;
    // The table points into this object without owning it, so the table has to be cleared before
    // the identity is replaced or freed.
    std::unique_ptr<identity_t> id;
    id_table_t table;
    std::mutex ring_lock;   // the ring and ring_seq: decode_open may fill it on any thread
    std::array<pending_t, RING_SLOTS> ring;
    // Raised before use, so the first message gets 1 and the 0 of a slot never filled matches no
    // note.
    uint64_t ring_seq;
    std::vector<uint8_t> scratch;   // room for the reserve's own seals (the control thread's)
    adm_assembly_t parts;           // a blocklist in BLOCKLIST_PARTs being put together (control thread)
};

id_priv_t* priv_of(transop_t* op) { return static_cast<id_priv_t*>(op->priv); }
const id_priv_t* priv_of(const transop_t* op) { return static_cast<const id_priv_t*>(op->priv); }

bool read_all(const char* path, std::string& out) {
    // The "e" in the mode closes the descriptor on exec, so a child process does not inherit it.
    FILE* f = fopen(path, "re");
    if (f == nullptr) {
        TRACE(TRACE_ERROR, "cannot read '%s': %s", path, strerror(errno));
        return false;
    }
    char buf[4096];
    size_t n;
    out.clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    // The buffer has held file contents on the stack. explicit_bzero is used because a plain
    // memset of a buffer about to go out of scope may be optimised away.
    explicit_bzero(buf, sizeof buf);
    return true;
}

// Returns true only when the file was read and held a block with this label. Both failures are
// traced here, so callers need not report them again.
bool read_armoured(const char* path, const char* label, std::vector<uint8_t>& out) {
    const int rc = armour_read_file(path, label, out);
    if (rc == -1) TRACE(TRACE_ERROR, "cannot read '%s': %s", path, strerror(errno));
    if (rc == -2) TRACE(TRACE_ERROR, "'%s' holds no RYX %s", path, label);
    return rc == 0;
}

// Builds the associated data, which must be byte for byte the same on both ends or the message
// does not open. Bytes 0 to 15 are the community, 16 the message type, 17 and 18 the transform
// number with the high byte first (5 gives 0, 5), and the 14-byte Ethernet header follows at
// ID_AD_BASE_SIZE.
void make_ad(const id_priv_t* p, const transop_ad_t* ad, std::array<uint8_t, ID_AD_SIZE>& out) {
    memcpy(out.data(), ad->community, 16);
    out[16] = ad->msg_type;
    out[17] = uint8_t(ad->transform_id >> 8);
    out[18] = uint8_t(ad->transform_id);
    memcpy(out.data() + ID_AD_BASE_SIZE, ad->eth_hdr, 14);
    (void)p;
}

int id_deinit(transop_t* op) {
    id_priv_t* p = priv_of(op);
    if (p != nullptr) {
        // The table is emptied while the identity it points to still exists; the delete then frees
        // both.
        id_clear(p->table);
        delete p;
    }
    op->priv = nullptr;
    return 0;
}

// A key-schedule entry of transform 5 names an identity file.
int id_addspec(transop_t* op, const cipher_spec_t* spec) {
    // The entry's data need not end in a zero byte, so the length is bounded both by data_len and
    // by the size of the array.
    std::string path(spec->data, strnlen(spec->data, std::min<size_t>(spec->data_len, CIPHER_SPEC_DATA_SIZE)));
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    return transop_identity_configure(op, path.c_str(), time(nullptr));
}

// A blocklist file whose time or size changed since it was last read is read again.
void check_blocklist_file(transop_t* op, id_priv_t* p) {
    if (p->file.blocklist[0] == '\0') return;
    struct stat sb{};
    // A file that cannot be looked at is passed over quietly, and the blocklist already taken
    // stays in force.
    if (stat(p->file.blocklist, &sb) == 0 &&
        (sb.st_mtim.tv_sec != p->blocklist_mtime.tv_sec || sb.st_mtim.tv_nsec != p->blocklist_mtime.tv_nsec ||
         sb.st_size != p->blocklist_size))
        (void)transop_identity_reload_blocklist(op);
}

// Without a loaded identity the zeroed status is returned, so can_tx is false.
transop_status_t id_tick(transop_t* op, time_t now) {
    id_priv_t* p = priv_of(op);
    transop_status_t st{};
    if (p == nullptr || !p->ready) return st;
    check_blocklist_file(op, p);
    // This is the overload that takes the session table, not a call back into this function.
    id_tick(p->table, now);
    const cert_t& c = p->id->cert;
    // Both ends count as valid: a certificate running from 100 to 200 can send at 100 and at 200,
    // but not at 201.
    st.can_tx = now >= time_t(c.not_before) && now <= time_t(c.not_after);
    st.tx_spec.transform = TRANSFORM_ID_IDENTITY;
    return st;
}

// Only a result of 1 fills the note, and id_encode_reserved then has to seal the frame with it.
// Other results of id_seal_reserve are passed back with the note untouched. Fails until
// transop_identity_set_link has given the table a way to send.
int id_encode_reserve(transop_t* op, const transop_ad_t* ad, uint32_t out_len, const uint8_t* in, uint32_t in_len,
                      transop_tx_note_t* note) {
    id_priv_t* p = priv_of(op);
    if (p == nullptr || !p->ready || p->table.send == nullptr) return -1;
    std::array<uint8_t, ID_AD_SIZE> adb;
    make_ad(p, ad, adb);
    // Large enough for one sealed copy of this frame, which the table may need to produce itself
    // during the reserve. It is shared state, so reserves must not run at the same time.
    p->scratch.resize(size_t(in_len) + HS_DATA_OVERHEAD);
    uint32_t index = 0;
    uint64_t counter = 0;
    const int go = id_seal_reserve(p->table, std::span<const uint8_t, 6>(ad->eth_hdr, 6), adb, {in, in_len},
                                   p->scratch.data(), p->scratch.size(), time(nullptr), &index, &counter);
    if (go == 1) {
        // The output size is checked before the note is handed out, so a frame that cannot fit is
        // refused here and not on the sealing thread.
        if (out_len < in_len + HS_DATA_OVERHEAD) return -1;
        *note = transop_tx_note_t{.counter = counter, .sa = index, .flags = 0};
    }
    return go;
}

// Works from the note and a local copy of the associated data, without touching the scratch
// buffer, so several threads can seal at once. The ad must describe the same header and message
// type as the one given to the reserve.
int id_encode_reserved(transop_t* op, const transop_ad_t* ad, const transop_tx_note_t* note, uint8_t* out,
                       uint32_t out_len, const uint8_t* in, uint32_t in_len) {
    const id_priv_t* p = priv_of(op);
    if (p == nullptr || !p->ready) return -1;
    std::array<uint8_t, ID_AD_SIZE> adb;
    make_ad(p, ad, adb);
    return id_seal_reserved(p->table, note->sa, note->counter, adb, {in, in_len}, out, out_len);
}

// Returns the plaintext length for a data message, 0 for a handshake message put in the ring and
// -1 for anything refused. In the first two cases the note must still go through id_decode_accept.
int id_decode_open(transop_t* op, const transop_ad_t* ad, uint8_t* out, uint32_t out_len, const uint8_t* in,
                   uint32_t in_len, transop_rx_note_t* note) {
    id_priv_t* p = priv_of(op);
    // The empty case must be refused before in[0] is read below.
    if (p == nullptr || !p->ready || in_len == 0) return -1;
    // The Ethernet header starts with the destination MAC; the source is bytes 6 to 11.
    const std::span<const uint8_t, 6> src(ad->eth_hdr + 6, 6);
    if (in[0] != HS_MSG_DATA) {
        // This also bounds what the ring can hold, since each slot keeps a whole copy of its
        // message.
        if (in_len > HS_MSG_MAX) return -1;
        // Junk fails mac1 here, on whichever thread opened it, before it takes the lock. A cookie
        // reply carries no mac1; it is matched against an initiation in flight later.
        if (in[0] != HS_MSG_COOKIE &&
            hs_check_macs(*p->id, {in, in_len}, {}, false, 0) != hs_macs_t::ok) {
            ++p->table.stats.failed_open;
            return -1;
        }
        // Kept for decode_accept, which runs it in arrival order; the sequence number tells it
        // whether a later message took the slot meanwhile.
        const std::lock_guard<std::mutex> hold(p->ring_lock);
        // Number and slot are taken under one hold of the lock, so two threads cannot be given the
        // same number.
        const uint64_t seq = ++p->ring_seq;
        pending_t& slot = p->ring[seq % RING_SLOTS];
        slot.seq = seq;
        memcpy(slot.src.data(), src.data(), 6);
        slot.has_from = ad->from != nullptr;
        if (slot.has_from) slot.from = *ad->from;
        slot.msg.assign(in, in + in_len);
        *note = transop_rx_note_t{.sender = 0, .counter = seq, .sa = 0, .flags = NOTE_CONTROL};
        return 0;
    }
    std::array<uint8_t, ID_AD_SIZE> adb;
    make_ad(p, ad, adb);
    uint32_t index = 0;
    uint64_t counter = 0;
    const int n = id_open(p->table, {in, in_len}, adb, src, out, out_len, &index, &counter, time(nullptr));
    if (n < 0) {
        ++p->table.stats.failed_open;
        return -1;
    }
    // Packs the MAC into the low 48 bits, first byte highest: 02:00:00:00:00:05 becomes
    // 0x020000000005. id_decode_accept unpacks it in the same order.
    uint64_t mac = 0;
    for (uint8_t b : src) mac = mac << 8 | b;
    *note = transop_rx_note_t{.sender = mac, .counter = counter, .sa = index, .flags = NOTE_DATA};
    return n;
}

// Second half of decoding, for both kinds of note. Returns -1 when the message is to be dropped,
// TRANSOP_ACCEPT_PROVEN when id_accept reports the sender proven, and otherwise 0.
int id_decode_accept(transop_t* op, const transop_rx_note_t* note) {
    id_priv_t* p = priv_of(op);
    if (p == nullptr || !p->ready) return -1;
    const time_t now = time(nullptr);
    if (note->flags == NOTE_CONTROL) {
        std::vector<uint8_t> msg;
        std::array<uint8_t, 6> src;
        bool has_from = false;
        ryx_sock_t from{};
        {
            const std::lock_guard<std::mutex> hold(p->ring_lock);
            pending_t& slot = p->ring[note->counter % RING_SLOTS];
            // A later message has taken the slot: a note for message 1 finds 65 there. The newer
            // message is left alone for its own note.
            if (slot.seq != note->counter) return -1;
            // The bytes are moved out so that id_control can run after the lock is released, and
            // threads in decode_open do not wait for handshake work.
            msg.swap(slot.msg);
            src = slot.src;
            has_from = slot.has_from;
            from = slot.from;
        }
        // Room for the longest form encode_from writes: one byte of family, two of port and 16 of
        // IPv6 address.
        uint8_t addr[19];
        const id_source_t source{.addr = {addr, has_from ? encode_from(from, addr) : 0}, .reply_to = &from};
        const int rc = id_control(p->table, msg, src, now, source);
        // No frame either way: a handshake message is never written to the TAP device.
        return rc == 0 ? 0 : -1;
    }
    std::array<uint8_t, 6> mac;
    // Shifts run 40, 32, 24, 16, 8, 0, which gives back the bytes in the order they were packed.
    for (int i = 0; i < 6; ++i) mac[size_t(i)] = uint8_t(note->sender >> (40 - 8 * i));
    bool proven = false;
    if (id_accept(p->table, note->sa, note->counter, mac, now, &proven) != 0) return -1;
    return proven ? TRANSOP_ACCEPT_PROVEN : 0;
}

// Stands in for the plain encode and decode entries. Those carry no associated data, so there is
// no MAC to find a session by, and they always fail.
int id_plain(transop_t*, uint8_t*, uint32_t, const uint8_t*, uint32_t) { return -1; }

// Stores one setting, and returns false for an unknown key or a bad value. A key given twice keeps
// the later value.
bool parse_line(identity_file_t* f, const std::string& key, const std::string& value) {
    struct path_key_t {
        const char* name;
        char* dst;
    };
    const path_key_t paths[] = {{"key", f->key}, {"cert", f->cert}, {"ca", f->ca}, {"blocklist", f->blocklist}};
    for (const auto& pk : paths) {
        if (key != pk.name) continue;
        // The path must leave room for its terminating zero, which the copy below includes by
        // taking size() + 1 bytes.
        if (value.empty() || value.size() >= sizeof(f->key)) return false;
        memcpy(pk.dst, value.c_str(), value.size() + 1);
        return true;
    }
    if (key == "aead") {
        if (value == "chachapoly") return f->aead = noise_aead_t::chachapoly, true;
        if (value == "aesgcm") return f->aead = noise_aead_t::aesgcm, true;
        return false;
    }
    if (key == "migration-until") {
        char* end = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so an older error would
        // otherwise make a good number fail.
        errno = 0;
        const long long v = strtoll(value.c_str(), &end, 10);
        // The whole value has to be a number: "12x" stops at the x and is refused, as are an empty
        // value, an overflow and a negative number.
        if (errno != 0 || end == value.c_str() || *end != '\0' || v < 0) return false;
        f->migration_until = v;
        return true;
    }
    return false;
}

}  // namespace

// Parses into a local record and copies it to out only at the end, so a failure leaves the
// caller's settings as they were.
int identity_file_read(const char* path, identity_file_t* out) {
    std::string text;
    if (!read_all(path, text)) return -1;
    identity_file_t f{};
    // The cipher used when the file has no aead line.
    f.aead = noise_aead_t::chachapoly;
    unsigned line_no = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a newline ends at the end of the text; pos then passes the size and
        // the loop stops.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        // A '#' starts a comment wherever it stands, so no value, paths included, can contain one.
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        const size_t a = line.find_first_not_of(" \t\r");
        if (a == std::string::npos) continue;
        // The key ends at the first blank and the value is the rest with its outer blanks removed.
        // "key  /etc/a b  # x" gives the key "key" and the value "/etc/a b", so a path may have
        // spaces inside it.
        const size_t b = line.find_first_of(" \t", a);
        const std::string key = line.substr(a, b == std::string::npos ? std::string::npos : b - a);
        std::string value;
        if (b != std::string::npos) {
            const size_t c = line.find_first_not_of(" \t", b);
            if (c != std::string::npos) value = line.substr(c);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
        }
        if (!parse_line(&f, key, value)) {
            TRACE(TRACE_ERROR, "'%s' line %u: not a setting of an identity file", path, line_no);
            return -1;
        }
    }
    // These three are required. The blocklist, aead and migration-until settings may be left out.
    if (f.key[0] == '\0' || f.cert[0] == '\0' || f.ca[0] == '\0') {
        TRACE(TRACE_ERROR, "'%s' names no key, cert or ca file", path);
        return -1;
    }
    *out = f;
    return 0;
}

// Reads op->deinit first, so op must be zeroed or hold a working transform, which is released. The
// new one has no identity yet: transop_identity_configure has to succeed before it carries
// traffic.
int transop_identity_init(transop_t* op) {
    if (op->deinit != nullptr) op->deinit(op);
    auto* p = new (std::nothrow) id_priv_t{};
    if (p == nullptr) return -1;
    *op = transop_t{.priv = p, .transform_id = TRANSFORM_ID_IDENTITY, .tx_cnt = 0, .rx_cnt = 0,
                    .deinit = id_deinit, .addspec = id_addspec, .tick = id_tick, .encode = id_plain,
                    .decode = id_plain, .encode_ad = nullptr, .decode_ad = nullptr, .encode_many = nullptr,
                    .any_thread = TRANSOP_ANY_THREAD_ENCODE | TRANSOP_ANY_THREAD_DECODE,
                    .decode_open = id_decode_open, .decode_accept = id_decode_accept, .encode_reserve = nullptr,
                    .encode_reserved = id_encode_reserved, .encode_reserve_ad = id_encode_reserve};
    return 0;
}

// Everything is read and checked in local variables before the running state is touched, so a bad
// settings file, key or certificate leaves an identity loaded earlier in place. Only a failure of
// the blocklist at the end takes the transform out of use.
int transop_identity_configure(transop_t* op, const char* identity_path, time_t now) {
    id_priv_t* p = priv_of(op);
    if (p == nullptr) return -1;
    identity_file_t f;
    if (identity_file_read(identity_path, &f) != 0) return -1;
    std::vector<uint8_t> key, cert, ca;
    const bool loaded = read_armoured(f.key, ARMOUR_X25519_KEY, key) && read_armoured(f.cert, ARMOUR_CERT, cert) &&
                        read_armoured(f.ca, ARMOUR_CERT, ca);
    // The key is wiped on this path too, since it may have been read before a later file failed.
    // Only the wrong length is traced here; read failures were already reported.
    if (!loaded || key.size() != 32) {
        if (!key.empty()) explicit_bzero(key.data(), key.size());
        if (loaded) TRACE(TRACE_ERROR, "'%s' is not a 32-byte X25519 key", f.key);
        return -1;
    }
    auto id = std::make_unique<identity_t>();
    const char* why = nullptr;
    const int rc = identity_setup(*id, f.aead, std::span<const uint8_t, 32>(key.data(), 32), cert, ca, uint64_t(now), &why);
    explicit_bzero(key.data(), key.size());
    if (rc != 0) {
        TRACE(TRACE_ERROR, "identity '%s' refused: %s", identity_path, why);
        return -1;
    }
    // Comes before the move below, which frees the old identity while the table would still point
    // to it.
    id_clear(p->table);
    p->file = f;
    p->id = std::move(id);
    p->table.id = p->id.get();
    // Must be set before the blocklist is read: transop_identity_reload_blocklist returns 0
    // without reading anything while this is false, and the check below would take that for
    // success.
    p->ready = true;
    // AES-GCM runs in hardware where the CPU has it, as the AES-GCM transform's does: cheaper than
    // handing the frame to another thread, so it is kept where the settings keep that one.
    op->any_thread = TRANSOP_ANY_THREAD_ENCODE | TRANSOP_ANY_THREAD_DECODE |
                     (f.aead == noise_aead_t::aesgcm ? TRANSOP_CHEAP : 0);
    // A configured blocklist that cannot be read or verified refuses the whole identity. A result
    // of 0 is no failure here.
    if (f.blocklist[0] != '\0' && transop_identity_reload_blocklist(op) < 0) {
        p->ready = false;
        return -1;
    }
    TRACE(TRACE_NORMAL, "identity \"%s\" of community \"%s\" loaded (%s)", p->id->cert.name.c_str(),
          p->id->cert.community.c_str(), noise_protocol_name(f.aead));
    return 0;
}

void transop_identity_set_reply(transop_t* op, id_reply_f reply) {
    id_priv_t* p = priv_of(op);
    if (p != nullptr) p->table.reply = reply;
}

// Call after transop_identity_init, which makes the table this fills. The associated data stored
// here has no Ethernet header, because that differs from frame to frame.
void transop_identity_set_link(transop_t* op, const uint8_t* own_mac, const uint8_t* community, uint8_t msg_type,
                               void* owner, id_send_f send) {
    id_priv_t* p = priv_of(op);
    if (p == nullptr) return;
    memcpy(p->table.own_mac.data(), own_mac, 6);
    // As make_ad lays out a received PACKET's.
    memcpy(p->table.ad_base.data(), community, 16);
    p->table.ad_base[16] = msg_type;
    p->table.ad_base[17] = uint8_t(TRANSFORM_ID_IDENTITY >> 8);
    p->table.ad_base[18] = uint8_t(TRANSFORM_ID_IDENTITY);
    p->table.owner = owner;
    p->table.send = send;
}

// Returns 1 when a list was taken, 0 when there was nothing to do or the table did not take it,
// and -1 when the file could not be read or verified.
int transop_identity_reload_blocklist(transop_t* op) {
    id_priv_t* p = priv_of(op);
    if (p == nullptr || !p->ready || p->file.blocklist[0] == '\0') return 0;
    std::vector<uint8_t> raw;
    blocklist_t bl;
    struct stat sb{};
    // Time and size are noted before the file is read. If it is replaced in between, the next
    // check sees a difference and reads it again; a file that fails below is not retried on every
    // tick until it changes.
    if (stat(p->file.blocklist, &sb) == 0) {
        p->blocklist_mtime = sb.st_mtim;
        p->blocklist_size = sb.st_size;
    }
    if (!read_armoured(p->file.blocklist, ARMOUR_BLOCKLIST, raw)) return -1;
    if (blocklist_decode_verified(raw, p->id->ca, p->id->ca_fp, bl) != 0) {
        TRACE(TRACE_ERROR, "'%s' is not a blocklist signed by the community CA", p->file.blocklist);
        return -1;
    }
    if (id_set_blocklist(p->table, bl) != 0) return 0;
    TRACE(TRACE_NORMAL, "blocklist serial %" PRIu64 " taken: %zu certificates revoked", bl.serial, bl.revoked.size());
    return 1;
}

// The pointer leads into the transform's private state, so it must not be kept past its deinit.
adm_assembly_t* transop_identity_parts(transop_t* op) {
    id_priv_t* p = priv_of(op);
    return p != nullptr && p->ready ? &p->parts : nullptr;
}

// The bytes come from another node, so they pass the same check against the community CA as the
// local file, with the same meaning of the results.
int transop_identity_take_blocklist(transop_t* op, std::span<const uint8_t> bytes) {
    id_priv_t* p = priv_of(op);
    if (p == nullptr || !p->ready) return 0;
    blocklist_t bl;
    if (blocklist_decode_verified(bytes, p->id->ca, p->id->ca_fp, bl) != 0) {
        TRACE(TRACE_WARNING, "a blocklist not signed by the community CA was handed over: ignored");
        return -1;
    }
    if (id_set_blocklist(p->table, bl) != 0) return 0;
    TRACE(TRACE_NORMAL, "blocklist serial %" PRIu64 " taken from the supernode: %zu certificates revoked", bl.serial,
          bl.revoked.size());
    return 1;
}

const identity_t* transop_identity_self(const transop_t* op) {
    // The op may belong to another transform, whose priv is a different type, so the number is
    // checked before the cast.
    const id_priv_t* p = op->transform_id == TRANSFORM_ID_IDENTITY ? priv_of(op) : nullptr;
    return p != nullptr && p->ready ? p->id.get() : nullptr;
}

void transop_identity_periodic(transop_t* op, time_t now) {
    id_priv_t* p = priv_of(op);
    // Runs at most once for each value of now, however often it is called within a second. The
    // test is for equality, so a clock set back does not stop the work.
    if (p == nullptr || !p->ready || now == p->last_periodic) return;
    p->last_periodic = now;
    check_blocklist_file(op, p);
    id_tick(p->table, now);
    id_reclaim(p->table);
}

void transop_identity_admitted(transop_t* op, uint64_t sn) {
    id_priv_t* p = priv_of(op);
    if (p != nullptr && p->ready) id_admitted(p->table, sn);
}

int transop_identity_name_cert(transop_t* op, const uint8_t* mac, const cert_fp_t& fp) {
    id_priv_t* p = priv_of(op);
    // Zero here means that there was no identity to work with, and the table was not consulted.
    if (p == nullptr || !p->ready) return 0;
    return id_name_cert(p->table, std::span<const uint8_t, 6>(mac, 6), fp);
}

int transop_identity_keepalive(transop_t* op, const uint8_t* mac, uint8_t* eth, uint8_t* out, size_t cap, time_t now) {
    id_priv_t* p = priv_of(op);
    if (p == nullptr || !p->ready) return 0;
    return id_keepalive_to(p->table, std::span<const uint8_t, 6>(mac, 6), eth, out, cap, now);
}

bool transop_identity_ready(const transop_t* op) {
    const id_priv_t* p = op->transform_id == TRANSFORM_ID_IDENTITY ? priv_of(op) : nullptr;
    return p != nullptr && p->ready;
}

// Returns 0 both when nothing is configured and when the file has no migration-until line. The
// transform number is not checked, so op must be an identity transform.
int64_t transop_identity_migration_until(const transop_t* op) {
    const id_priv_t* p = priv_of(op);
    return p != nullptr ? p->file.migration_until : 0;
}

// Points at the live counters, not a copy, and is available before an identity is loaded.
const id_stats_t* transop_identity_stats(const transop_t* op) {
    const id_priv_t* p = priv_of(op);
    return p != nullptr ? &p->table.stats : nullptr;
}

// Given out even before an identity is loaded, when the table's id is not yet set;
// transop_identity_ready tells the two states apart.
id_table_t* transop_identity_table(transop_t* op) {
    id_priv_t* p = priv_of(op);
    return p != nullptr ? &p->table : nullptr;
}
