// Writes the seed corpora of the fuzz targets: small, valid inputs for each, built with the codec
// and the transforms themselves so they stay in step with the wire layout. Run it from the fuzz
// build with the corpus directory as its argument; the files it writes are kept in the repository.
//   fuzz_make_seeds <repo>/fuzz/corpus
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "context/limits.h"
#include "fuzz/fuzz_support.h"
#include "transforms/transop.h"

namespace {

using fuzz::sock4;

using bytes = std::vector<uint8_t>;
// Set once by main before the first seed is written; write_seed builds each path from it.
std::string root;
constexpr uint8_t BCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Writes one corpus file, root/target/name, replacing a file of that name. If it cannot be opened
// the whole run ends with status 1, leaving the seeds written so far in place.
void write_seed(const std::string& target, const std::string& name, const bytes& b) {
    const std::string dir = root + "/" + target;
    // The result is ignored because from a target's second seed on the directory already exists.
    // Any other failure shows up at the fopen below. mkdir makes one level only, so root has to
    // exist by now.
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        perror(path.c_str());
        exit(1);
    }
    // An empty vector may hand out a null data pointer, so fwrite is skipped; the file is still
    // created with length zero, as for the "stats" seed of mgmt.
    if (!b.empty()) fwrite(b.data(), 1, b.size(), f);
    fclose(f);
}

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// Fields not set here stay zero. The copy stops at the community's terminator or at the field
// size, so a shorter name is padded with zeros and a longer one is cut.
ryx_common_t common(uint8_t type, const char* community = fuzz::COMMUNITY, uint16_t flags = 0) {
    ryx_common_t c{};
    c.ttl = RYX_DEFAULT_TTL;
    c.msg_type = type;
    c.flags = flags;
    memcpy(c.community, community, strnlen(community, RYX_COMMUNITY_SIZE));
    return c;
}

// 2001:db8::7, from the IPv6 range reserved for documentation, so the seeds name no real host.
ryx_sock_t sock6(uint16_t port) {
    ryx_sock_t s{};
    s.family = AF_RYX_INET6;
    s.port = port;
    s.addr[0] = 0x20;
    s.addr[1] = 0x01;
    s.addr[2] = 0x0d;
    s.addr[3] = 0xb8;
    s.addr[15] = 7;
    return s;
}

// One wrapper for the codec's encode functions, whose record types differ. The encoder moves idx
// forward as it writes, so afterwards idx is the encoded length and only that much of buf is
// returned.
template <typename Rec, typename Enc>
bytes encoded(Enc enc, const ryx_common_t& c, const Rec& rec) {
    uint8_t buf[RYX_PKT_BUF_SIZE];
    size_t idx = 0;
    enc(buf, idx, &c, &rec);
    return bytes(buf, buf + idx);
}

// Puts the target's selector byte (sender, decoder or output room) in front of the input proper.
bytes with_prefix(uint8_t first, const bytes& rest) {
    bytes b{first};
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

// A frame from `src` to `dst` with `payload_len` bytes after its Ethernet header.
bytes frame(const uint8_t* dst, const uint8_t* src, size_t payload_len) {
    // Destination comes before source, as on the wire, although the seeds are usually described as
    // going from source to destination. The result is 14 + payload_len bytes long.
    bytes f(dst, dst + 6);
    f.insert(f.end(), src, src + 6);
    f.push_back(0x08);
    f.push_back(0x00);
    // A fixed pattern, so the payload is the same on every run: 7, 38, 69 and so on, wrapping from
    // 255 at i = 8 to 30 at i = 9. As 31 is odd, no value repeats within 256 bytes.
    for (size_t i = 0; i < payload_len; ++i) f.push_back(static_cast<uint8_t>(i * 31 + 7));
    return f;
}

// encode_PACKET writes only the headers, so the frame is appended by hand and must already be in
// the form that `transform` names. An empty frame gives the bare headers, which decoder_seeds
// uses.
bytes packet(const ryx_common_t& c, uint16_t transform, const bytes& eth_and_payload) {
    ryx_PACKET_t p{transform};
    bytes b = encoded(encode_PACKET, c, p);
    b.insert(b.end(), eth_and_payload.begin(), eth_and_payload.end());
    return b;
}

// The frame's payload encoded by the Twofish transform with the targets' key; header in clear.
bytes twofish_packet(transop_t* tf, const ryx_common_t& c, const bytes& fr) {
    // fr must hold at least a full Ethernet header, or the payload length below would wrap around;
    // frame() guarantees that.
    uint8_t out[RYX_PKT_BUF_SIZE];
    const int n = tf->encode(tf, out, sizeof(out), fr.data() + RYX_ETH_HDR_SIZE,
                             static_cast<uint32_t>(fr.size() - RYX_ETH_HDR_SIZE));
    if (n <= 0) exit(1);
    bytes body(fr.begin(), fr.begin() + RYX_ETH_HDR_SIZE);
    body.insert(body.end(), out, out + n);
    return packet(c, TRANSFORM_ID_TWOFISH, body);
}

// Each seed is a sender selector followed by a whole datagram, common header included. The MACs
// and the selector together choose the case: the same kind of message is sent for known, pending
// and new peers, and from matching or unexpected senders.
void dispatch_seeds(transop_t* tf) {
    const auto reg = [] {
        ryx_REGISTER_t r{};
        // Four raw bytes, without the literal's terminator. The acknowledgement below carries the
        // same cookie.
        memcpy(r.cookie, "\x07\x5b\xcd\x15", 4);
        memcpy(r.srcMac, fuzz::PENDING_MAC, 6);
        memcpy(r.dstMac, fuzz::OWN_MAC, 6);
        return encoded(encode_REGISTER, common(MSG_TYPE_REGISTER), r);
    }();
    write_seed("dispatch", "register_from_pending", with_prefix(fuzz::FROM_PEER, reg));

    ryx_REGISTER_ACK_t ack{};
    memcpy(ack.cookie, "\x07\x5b\xcd\x15", 4);
    memcpy(ack.srcMac, fuzz::PENDING_MAC, 6);
    memcpy(ack.dstMac, fuzz::OWN_MAC, 6);
    write_seed("dispatch", "register_ack_pending",
               with_prefix(fuzz::FROM_PEER, encoded(encode_REGISTER_ACK, common(MSG_TYPE_REGISTER_ACK), ack)));

    ryx_REGISTER_SUPER_ACK_t sa{};
    memcpy(sa.cookie, fuzz::SUPER_COOKIE, 4);
    memcpy(sa.edgeMac, fuzz::OWN_MAC, 6);
    sa.lifetime = 60;
    sa.sock = sock4(192, 0, 2, 9, 40000);
    write_seed("dispatch", "register_super_ack",
               with_prefix(fuzz::FROM_SUPERNODE,
                           encoded(encode_REGISTER_SUPER_ACK, common(MSG_TYPE_REGISTER_SUPER_ACK), sa)));
    // sa is reused, so cookie, MAC, lifetime and socket stay as in the seed before; what changes
    // is the added backup supernode and the sender, now the stranger.
    sa.backup_count = 1;
    sa.backup_sock = sock6(7654);
    write_seed("dispatch", "register_super_ack_backup",
               with_prefix(fuzz::FROM_STRANGER,
                           encoded(encode_REGISTER_SUPER_ACK, common(MSG_TYPE_REGISTER_SUPER_ACK), sa)));

    ryx_PEER_INFO_t pi{};
    pi.timeout = 120;
    memcpy(pi.mac, fuzz::BARE_MAC, 6);
    pi.sock = sock4(127, 0, 0, 1, 9);
    write_seed("dispatch", "peer_info",
               with_prefix(fuzz::FROM_SUPERNODE, encoded(encode_PEER_INFO, common(MSG_TYPE_PEER_INFO), pi)));
    // The flag announces the local socket, so the two are set together. Timeout and public socket
    // carry over from the previous seed.
    pi.flags = RYX_BODY_FLAG_LOCAL_SOCK;
    pi.local_sock = sock4(10, 0, 0, 2, 50000);
    memcpy(pi.mac, fuzz::PENDING_MAC, 6);
    write_seed("dispatch", "peer_info_local",
               with_prefix(fuzz::FROM_SUPERNODE, encoded(encode_PEER_INFO, common(MSG_TYPE_PEER_INFO), pi)));

    const bytes f = frame(fuzz::OWN_MAC, fuzz::KNOWN_MAC, 64);
    write_seed("dispatch", "packet_null", with_prefix(fuzz::FROM_PEER, packet(common(MSG_TYPE_PACKET), 1, f)));
    write_seed("dispatch", "packet_twofish",
               with_prefix(fuzz::FROM_PEER, twofish_packet(tf, common(MSG_TYPE_PACKET), f)));
    // The source MAC is in neither peer table and the frame comes through the supernode with the
    // matching flag set.
    const bytes relayed = frame(fuzz::OWN_MAC, fuzz::NEW_MAC, 40);
    write_seed("dispatch", "packet_relayed_new_mac",
               with_prefix(fuzz::FROM_SUPERNODE,
                           twofish_packet(tf, common(MSG_TYPE_PACKET, fuzz::COMMUNITY, FLAG_FROM_SUPERNODE), relayed)));
    // This MAC is known at the stranger's socket, but the datagram arrives from the peer's, so the
    // sender differs from the recorded address.
    const bytes moved = frame(BCAST, fuzz::KNOWN_FAR_MAC, 30);
    write_seed("dispatch", "packet_known_moved", with_prefix(fuzz::FROM_PEER, packet(common(MSG_TYPE_PACKET), 1, moved)));
    // Same frame, sender and transform as packet_null, so the community is the only difference
    // between the two.
    write_seed("dispatch", "packet_other_community",
               with_prefix(fuzz::FROM_PEER, packet(common(MSG_TYPE_PACKET, fuzz::OTHER_COMMUNITY), 1, f)));

    ryx_QUERY_PEER_t q{};
    memcpy(q.srcMac, fuzz::KNOWN_MAC, 6);
    memcpy(q.targetMac, fuzz::OWN_MAC, 6);
    write_seed("dispatch", "query_peer",
               with_prefix(fuzz::FROM_PEER, encoded(encode_QUERY_PEER, common(MSG_TYPE_QUERY_PEER), q)));
}

void decoder_seeds() {
    // Bodies only: each seed is the selector byte and what follows the common header.
    const auto body = [](const bytes& whole) { return bytes(whole.begin() + RYX_COMMON_SIZE, whole.end()); };
    const auto put = [](fuzz::decoder_sel sel, const char* name, const bytes& b) {
        write_seed("decoders", name, with_prefix(sel, b));
    };

    ryx_REGISTER_t r{};
    memcpy(r.srcMac, fuzz::KNOWN_MAC, 6);
    memcpy(r.dstMac, fuzz::OWN_MAC, 6);
    const bytes reg = encoded(encode_REGISTER, common(MSG_TYPE_REGISTER), r);
    // The one seed that keeps the common header, and nothing else; the next one takes the rest of
    // the same encoding.
    put(fuzz::DEC_COMMON, "common", bytes(reg.begin(), reg.begin() + RYX_COMMON_SIZE));
    put(fuzz::DEC_REGISTER, "register", body(reg));
    ryx_REGISTER_ACK_t a{};
    memcpy(a.srcMac, fuzz::OWN_MAC, 6);
    put(fuzz::DEC_REGISTER_ACK, "register_ack", body(encoded(encode_REGISTER_ACK, common(MSG_TYPE_REGISTER_ACK), a)));
    put(fuzz::DEC_PACKET, "packet", body(packet(common(MSG_TYPE_PACKET), 2, {})));

    ryx_REGISTER_SUPER_t rs{};
    rs.reg_interval = 25;
    memcpy(rs.edgeMac, fuzz::OWN_MAC, 6);
    // The message type given to common() does not matter here or in the calls below with a plain
    // number: body() cuts the header off before the seed is written.
    put(fuzz::DEC_REGISTER_SUPER, "register_super", body(encoded(encode_REGISTER_SUPER, common(5), rs)));
    rs.flags = RYX_BODY_FLAG_LOCAL_SOCK;
    rs.local_sock = sock6(5000);
    put(fuzz::DEC_REGISTER_SUPER, "register_super_local6", body(encoded(encode_REGISTER_SUPER, common(5), rs)));
    // A token, which only other supernode clients send: size 4 and its bytes.
    bytes tok = body(encoded(encode_REGISTER_SUPER, common(5), ryx_REGISTER_SUPER_t{}));
    // Offsets count from the start of the body. Two 16-bit values are patched in, high byte first:
    // 1 at 14 and 4 at 16. The 4 must equal the number of bytes appended below, and a change to
    // the record's layout moves these offsets.
    tok[14] = 0;
    tok[15] = 1;
    tok[16] = 0;
    tok[17] = 4;
    tok.insert(tok.end(), {'a', 'b', 'c', 'd'});
    put(fuzz::DEC_REGISTER_SUPER, "register_super_token", tok);

    ryx_REGISTER_SUPER_ACK_t ra{};
    ra.sock = sock4(192, 0, 2, 1, 7654);
    ra.backup_count = 1;
    ra.backup_sock = sock4(192, 0, 2, 2, 7654);
    put(fuzz::DEC_REGISTER_SUPER_ACK, "register_super_ack", body(encoded(encode_REGISTER_SUPER_ACK, common(6), ra)));
    ryx_QUERY_PEER_t q{};
    put(fuzz::DEC_QUERY_PEER, "query_peer", body(encoded(encode_QUERY_PEER, common(10), q)));
    ryx_PEER_INFO_t pi{};
    pi.flags = RYX_BODY_FLAG_LOCAL_SOCK;
    pi.sock = sock6(1);
    pi.local_sock = sock4(10, 1, 1, 1, 2);
    put(fuzz::DEC_PEER_INFO, "peer_info", body(encoded(encode_PEER_INFO, common(9), pi)));
    uint8_t s[20];
    size_t idx = 0;
    const ryx_sock_t v6 = sock6(443);
    encode_sock(s, idx, &v6);
    put(fuzz::DEC_SOCK, "sock6", bytes(s, s + idx));
}

void mgmt_seeds() {
    // Pairs of seed name and command text, written without a selector byte. The MACs in the two
    // mangle_peer commands are those of PENDING_MAC and BARE_MAC.
    const char* commands[][2] = {
        {"stats", ""},
        {"newline", "\n"},
        {"stop", "stop"},
        {"help", "help"},
        {"verb_up", "+verb"},
        {"verb_down", "-verb"},
        {"peers", "peers"},
        {"reload", "reload"},
        {"mangle_peer", "mangle_peer 02:f0:00:00:00:04 127.0.0.1 4100"},
        {"mangle_peer_noport", "mangle_peer 02:f0:00:00:00:05 10.0.0.9"},
        {"localip_show", "localip"},
        {"localip_set", "localip 10.20.30.40\n"},
        {"localip_auto", "localip auto"},
    };
    for (const auto& c : commands) write_seed("mgmt", c[0], text(c[1]));
}

void keyfile_seeds() {
    write_seed("keyfile", "schedule", text(fuzz::SCHEDULE));
    // Against fuzz::NOW (1700000000) the first line has run out, the second is current and the
    // third starts 5000000 seconds later, overlapping the second's end.
    write_seed("keyfile", "expired_and_current",
               text("1500000000 1600000000 2 1_00112233445566778899aabbccddeeff\n"
                    "1690000000 1710000000 2 2_ffeeddccbbaa99887766554433221100\n"
                    "1705000000 1800000000 2 3_0f1e2d3c4b5a69788796a5b4c3d2e1f0\n"));
    write_seed("keyfile", "tabs_crlf_no_final_newline",
               text("1600000000\t1900000000\t2\t4_0011223344556677\r\n1600000000 1900000000 2 5_8899aabb"));
    write_seed("keyfile", "aes_entry", text("1600000000 1900000000 3 1_00112233445566778899aabbccddeeff\n"));
    write_seed("keyfile", "bad_lines", text("garbage\n\n1600000000 1900000000\n1600000000 1900000000 2 nounderscore\n"));
}

// Words separated by NUL, two NULs, then the parameter file.
bytes args_input(uint8_t flags, const std::vector<std::string>& words, const std::string& file) {
    // For flags 0, the single word "-h" and no file, the result is 0, '-', 'h', 0, 0. Words must
    // not be empty: an empty one would put two NULs in a row and look like the end of the list.
    bytes b{flags};
    for (const auto& w : words) {
        b.insert(b.end(), w.begin(), w.end());
        b.push_back(0);
    }
    b.push_back(0);
    b.insert(b.end(), file.begin(), file.end());
    return b;
}

void args_seeds() {
    write_seed("args", "typical",
               args_input(0, {"-d", "edge0", "-a", "10.1.2.3", "-c", "mynet", "-k", "secret", "-l", "192.0.2.1:7654",
                              "-f", "-m", "02:00:00:00:00:01", "-i", "30", "-M", "1300"},
                          ""));
    // The parameter text mixes a comment, leading and trailing blanks, several options on a line
    // and options without a value.
    write_seed("args", "param_file",
               args_input(1, {"-f", "@"}, "-d edge1 # the device\n  -a dhcp:0.0.0.0  \n-c net -l sn.example:1\n-r -E -v\n"));
    write_seed("args", "keyfile_and_local",
               args_input(0, {"-K", "/etc/ryx/keys", "-L", "auto", "-b", "-p", "5000", "-t", "5999", "-u", "65534", "-g",
                              "65534", "--community=c", "--supernode-list", "a:1", "--supernode-list", "b:2"},
                          ""));
    write_seed("args", "conflict", args_input(1, {"-K", "keys"}, ""));
    write_seed("args", "help", args_input(0, {"-h"}, ""));
    write_seed("args", "nested_at", args_input(0, {"@"}, "-c x @other\n"));
    write_seed("args", "missing_file", args_input(0, {"@nope"}, ""));
    write_seed("args", "three_supernodes", args_input(2, {"-l", "a:1", "-l", "b:2", "-l", "c:3"}, ""));
}

void twofish_seeds(transop_t* tf) {
    // The lengths sit around the block edges. A block is 16 bytes and 12 bytes of payload fill the
    // first, so 0, 1 and 11 are padded, 12 fits exactly, 13 needs a second block and 28 fills two.
    // 2044 is more than the 2034 bytes of room the target offers.
    for (const size_t len : {0, 1, 11, 12, 13, 28, 100, 1486, 2044}) {
        bytes plain(len);
        for (size_t i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>(i ^ 0x5a);
        // Must hold the longest encoding: 2044 bytes of payload become 2048 of ciphertext, with 5
        // bytes in front, 2053 in all.
        uint8_t out[RYX_PKT_BUF_SIZE + 8];
        const int n = tf->encode(tf, out, sizeof(out), plain.data(), static_cast<uint32_t>(len));
        if (n <= 0) exit(1);
        // 0xff selects the receive path's full room in the target. The payload was encoded with
        // the key and SA the target itself sets up, so it gets past the key lookup.
        write_seed("twofish", "len" + std::to_string(len), with_prefix(0xff, bytes(out, out + n)));
    }
    // Version and SA number with no ciphertext; the target expects any payload that decodes to
    // have at least 9 bytes.
    write_seed("twofish", "header_only", with_prefix(0xff, bytes{1, 0, 0, 0, 0}));
    // Names SA 9, while the target has a key for SA 0 only.
    write_seed("twofish", "unknown_sa", with_prefix(0xff, bytes{1, 0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

// Clear parts (community, type, transform, Ethernet header) and a payload sealed with SA 5. The
// sender identifier is drawn afresh on every run, so these seeds differ from run to run; any
// identifier opens with the shared key.
void gcm_seeds() {
    transop_t gcm{};
    if (transop_gcm_init(&gcm) != 0) exit(1);
    cipher_spec_t e{};
    e.transform = TRANSFORM_ID_GCM;
    // Lies 300000000 seconds after fuzz::NOW, so the key is still current at the tick below.
    e.valid_until = 2'000'000'000;
    memcpy(e.data, fuzz::GCM_ENTRY, sizeof(fuzz::GCM_ENTRY));
    // The order matters: the entry is added first, then the tick at the pinned time has to report
    // that sending is possible before anything is sealed. If adding fails, the tick is not run.
    if (gcm.addspec(&gcm, &e) != 0 || gcm.tick(&gcm, fuzz::NOW).can_tx != 1) exit(1);
    // 33 = 16 community + 1 type + 2 transform + 14 Ethernet header, at offsets 0, 16, 17 and 19.
    // The zero fill also pads the community name.
    bytes clear(33, 0);
    memcpy(clear.data(), fuzz::COMMUNITY, sizeof(fuzz::COMMUNITY));
    clear[16] = MSG_TYPE_PACKET;
    memcpy(clear.data() + 17, &TRANSFORM_ID_GCM, 2);   // as the target reads it
    const bytes eth = frame(fuzz::OWN_MAC, fuzz::KNOWN_MAC, 14);
    // Only the header of the generated frame is used; its 14 payload bytes are dropped, since each
    // seed seals its own plaintext.
    memcpy(clear.data() + 19, eth.data(), 14);
    uint16_t transform = 0;
    memcpy(&transform, clear.data() + 17, 2);
    // Points into clear instead of copying it, so clear must neither change nor be resized while
    // ad is in use. The authenticated bytes are then exactly those at the front of each seed; a
    // difference would make the tag check fail.
    const transop_ad_t ad{.community = clear.data(), .msg_type = clear[16], .transform_id = transform,
                          .eth_hdr = clear.data() + 19};
    for (const size_t len : {1, 46, 1400}) {
        bytes plain(len);
        for (size_t i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>(i ^ 0x3c);
        uint8_t out[RYX_PKT_BUF_SIZE];
        const int n = transop_encode(&gcm, &ad, out, sizeof(out), plain.data(), static_cast<uint32_t>(len));
        if (n <= 0) exit(1);
        bytes seed = clear;
        seed.insert(seed.end(), out, out + n);
        write_seed("gcm", "sealed" + std::to_string(len), with_prefix(0xff, seed));
    }
    bytes header_only = clear;
    // Written by hand and never passed through the transform, so nothing here is sealed. The 5 is
    // the SA number of GCM_ENTRY.
    header_only.insert(header_only.end(), {1, 0, 5, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0});
    write_seed("gcm", "header_only", with_prefix(0xff, header_only));
    gcm.deinit(&gcm);
}

// One datagram for the supernode target: sender, step, 16-bit length with the high byte first,
// then the bytes. 300 bytes give a length of 1, 44. The length lets records be joined into one
// input; a datagram must stay below 65536 bytes.
bytes sn_record(uint8_t sender, uint8_t step, const bytes& dgram) {
    bytes b{sender, step, static_cast<uint8_t>(dgram.size() >> 8), static_cast<uint8_t>(dgram.size())};
    b.insert(b.end(), dgram.begin(), dgram.end());
    return b;
}

void supernode_seeds() {
    ryx_REGISTER_SUPER_t rs{};
    rs.reg_interval = 20;
    memcpy(rs.edgeMac, fuzz::NEW_MAC, 6);
    rs.flags = RYX_BODY_FLAG_LOCAL_SOCK;
    rs.local_sock = sock4(10, 0, 0, 5, 6000);
    const bytes reg = encoded(encode_REGISTER_SUPER, common(MSG_TYPE_REGISTER_SUPER), rs);
    ryx_QUERY_PEER_t q{};
    memcpy(q.srcMac, fuzz::NEW_MAC, 6);
    memcpy(q.targetMac, fuzz::KNOWN_MAC, 6);
    const bytes query = encoded(encode_QUERY_PEER, common(MSG_TYPE_QUERY_PEER), q);
    const bytes unicast = packet(common(MSG_TYPE_PACKET), 1, frame(fuzz::KNOWN_MAC, fuzz::NEW_MAC, 20));
    const bytes bcast = packet(common(MSG_TYPE_PACKET), 1, frame(BCAST, fuzz::KNOWN_MAC, 20));

    // The registration has to come first: the query and the unicast frame follow from the same
    // sender, with the MAC it just registered.
    bytes seq = sn_record(3, 0, reg);
    for (const bytes& d : {query, unicast}) {
        const bytes r = sn_record(3, 1, d);
        seq.insert(seq.end(), r.begin(), r.end());
    }
    write_seed("supernode", "register_query_relay", seq);
    write_seed("supernode", "broadcast_from_known", sn_record(0, 0, bcast));
    // The same query as above, but from another sender and with no registration before it.
    write_seed("supernode", "query_unregistered", sn_record(5, 0, query));
    const bytes expire = sn_record(0, 255, bcast);
    bytes aged;
    // The step is a single byte, so 255 is the most one record can carry; the four together come
    // to 1020.
    for (int i = 0; i < 4; ++i) aged.insert(aged.end(), expire.begin(), expire.end());
    write_seed("supernode", "expiry", aged);
    // From the other cluster member (selector 6): relayed frames of an edge of its own, a
    // broadcast and a unicast for an edge of ours.
    bytes relayed_bcast = packet(common(MSG_TYPE_PACKET), 1, frame(BCAST, fuzz::NEW_MAC, 20));
    bytes relayed_unicast = packet(common(MSG_TYPE_PACKET), 1, frame(fuzz::KNOWN_MAC, fuzz::NEW_MAC, 20));
    // Sets the flag in the encoded bytes, which relies on byte 3 of the common header holding that
    // bit. It must happen before sn_record, which copies the datagram.
    relayed_bcast[3] |= FLAG_FROM_SUPERNODE;
    relayed_unicast[3] |= FLAG_FROM_SUPERNODE;
    bytes forwarded = sn_record(6, 0, relayed_bcast);
    const bytes r = sn_record(6, 1, relayed_unicast);
    forwarded.insert(forwarded.end(), r.begin(), r.end());
    write_seed("supernode", "forwarded_by_member", forwarded);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    root = argv[1];
    // Makes the last path component only; its parent must exist. An existing corpus directory is
    // fine, as the result is not looked at.
    mkdir(root.c_str(), 0755);
    static transop_t tf{};
    const auto* key = reinterpret_cast<const uint8_t*>(fuzz::TF_KEY);
    // Same key text and SA as the Twofish target, with the terminator left out of the length; any
    // difference would leave the seeds undecodable there.
    if (transop_twofish_setup(&tf, 0, key, sizeof(fuzz::TF_KEY) - 1) != 0) return 1;
    // Must come before the first encode. The dispatch and Twofish seeds draw from one sequence, so
    // adding, removing or reordering an encode changes the bytes of the Twofish seeds after it.
    srand(1);   // the random word in each Twofish payload: the same seeds on every run
    dispatch_seeds(&tf);
    decoder_seeds();
    mgmt_seeds();
    keyfile_seeds();
    args_seeds();
    twofish_seeds(&tf);
    gcm_seeds();
    supernode_seeds();
    tf.deinit(&tf);
    return 0;
}
