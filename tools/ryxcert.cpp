// ryxcert: the community CA's tool. It makes a CA, member key pairs, certificates and blocklists,
// prints and verifies them. It works on files alone and never talks to an edge. Private keys are
// written 0600, never over an existing file, and never printed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "identity/cert.h"

namespace {

// Turns one command line into one run of a single command. main looks the first word up in
// COMMANDS, parse_args sorts the rest into an args_t, and the chosen cmd_ function reads its
// options from there and returns the exit status. The bool helpers report their own errors on
// standard error, so a caller that sees false mostly just returns 1. Commands check their options
// before they load or make a private key, wipe the raw key as soon as it has been used, and create
// output files last.
constexpr uint64_t DAY = 86400;

// Options in command-line order, repeats included. Whether a repeat counts is up to the reader:
// get takes the first value and ignores later ones, while all returns each of them, as --mac,
// --net and --group need.
struct args_t {
    std::vector<std::pair<std::string, std::string>> kv;
    std::vector<std::string> flags;
    // The pointer leads into kv, so it holds only while the args_t lives and kv is not changed.
    // Null means the option was not given; an empty value is a non-null "".
    const char* get(const char* k) const {
        for (const auto& [key, v] : kv)
            if (key == k) return v.c_str();
        return nullptr;
    }
    std::vector<std::string> all(const char* k) const {
        std::vector<std::string> r;
        for (const auto& [key, v] : kv)
            if (key == k) r.push_back(v);
        return r;
    }
    bool has(const char* f) const {
        for (const auto& x : flags)
            if (x == f) return true;
        return false;
    }
};

// Options that take no value; every other --name takes the next argument.
constexpr const char* FLAG_OPTIONS[] = {"bridge", "supernode"};

// The result is always 1, so a command can end with "return fail(...)". In a bool function that 1
// would convert to true, which is why those callers write "fail(...), false".
__attribute__((format(printf, 1, 2))) int fail(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("ryxcert: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    return 1;
}

// Tries IPv4 first, then IPv6, and sets family to 4 or 6 only when the text parsed. An IPv4
// address fills just the first 4 bytes of addr, so the caller clears n beforehand.
bool inet_pton_wrap(const std::string& addr, cert_net_t& n) {
    if (inet_pton(AF_INET, addr.c_str(), n.addr.data()) == 1) return n.family = 4, true;
    if (inet_pton(AF_INET6, addr.c_str(), n.addr.data()) == 1) return n.family = 6, true;
    return false;
}

// The buffer has the IPv6 size, which is enough for both families.
std::string net_str(const cert_net_t& n) {
    char b[INET6_ADDRSTRLEN] = "";
    inet_ntop(n.family == 4 ? AF_INET : AF_INET6, n.addr.data(), b, sizeof b);
    return std::string(b) + "/" + std::to_string(n.prefix);
}

// The name loses its "--" before it is stored, so lookups use "ca-crt", not "--ca-crt". Parsing
// stops at the first error, with the message already printed.
bool parse_args(int argc, char** argv, int first, args_t& a) {
    for (int i = first; i < argc; ++i) {
        if (strncmp(argv[i], "--", 2) != 0) return fail("unexpected argument \"%s\"", argv[i]), false;
        const std::string name = argv[i] + 2;
        bool is_flag = false;
        for (const char* f : FLAG_OPTIONS) is_flag = is_flag || name == f;
        if (is_flag) {
            a.flags.push_back(name);
        } else {
            if (i + 1 >= argc) return fail("--%s needs a value", name.c_str()), false;
            // The next argument is the value whatever it looks like: in "--name --bridge" the name
            // becomes "--bridge" and no flag is set.
            a.kv.emplace_back(name, argv[++i]);
        }
    }
    return true;
}

// Only a result of 0 counts as success; -1 and -2 differ just in the message the operator sees.
bool read_armoured(const char* path, const char* label, std::vector<uint8_t>& out) {
    const int rc = armour_read_file(path, label, out);
    if (rc == -1) return fail("cannot read %s", path), false;
    if (rc == -2) fprintf(stderr, "ryxcert: %s holds no RYX %s\n", path, label);
    return rc == 0;
}

// Never replaces a file: a key or certificate already there is the operator's to remove.
bool write_file(const char* path, const std::string& text, mode_t mode) {
    // O_EXCL makes the open fail when the path exists, even as a symbolic link, so the check and
    // the creation are one step.
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        fprintf(stderr, "ryxcert: cannot create %s: %s\n", path, strerror(errno));
        return false;
    }
    // main sets umask 077, which would cut a requested 0644 down to 0600; fchmod puts the intended
    // mode back. A short write counts as a failure too.
    const bool ok = fchmod(fd, mode) == 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    if (!ok) fprintf(stderr, "ryxcert: cannot write %s\n", path);
    return ok;
}

// Copies the key out only when it is exactly 32 bytes; otherwise key keeps what it held. On
// success the caller owns the secret and has to wipe it.
bool read_key(const char* path, const char* label, std::array<uint8_t, 32>& key) {
    std::vector<uint8_t> raw;
    if (!read_armoured(path, label, raw)) return false;
    const bool ok = raw.size() == 32;
    if (ok) memcpy(key.data(), raw.data(), 32);
    // Wiped whatever the length, since a file of the wrong size may still hold key material. The
    // test for empty avoids handing over a null pointer.
    if (!raw.empty()) explicit_bzero(raw.data(), raw.size());
    if (!ok) fprintf(stderr, "ryxcert: %s: a key is 32 bytes\n", path);
    return ok;
}

// Commands that work under an existing CA start here. They go on to use ca and fp, so neither may
// be read after a false result; der keeps the decoded file bytes.
bool load_ca(const args_t& a, cert_t& ca, cert_fp_t& fp, std::vector<uint8_t>& der) {
    const char* p = a.get("ca-crt");
    if (p == nullptr) return fail("%s", "--ca-crt is required"), false;
    if (!read_armoured(p, ARMOUR_CERT, der)) return false;
    const cert_verdict v = cert_check_ca(der, ca, fp);
    if (v != cert_verdict::ok) return fail("the CA certificate is %s", cert_verdict_str(v)), false;
    return true;
}

// Two lower-case digits a byte with leading zeros kept, so {0x0a, 0xff} gives "0aff"; the third
// char of b is for the terminating zero.
std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// strtoull reports overflow only through errno, so errno is cleared first. It also accepts a minus
// sign and wraps, turning "-1" into 18446744073709551615, hence the test of the first character.
// Empty text fails because end has not moved. v is overwritten even when the result is false.
bool parse_u64(const char* text, uint64_t& v) {
    char* end = nullptr;
    errno = 0;
    v = strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

// Sets both ends of the period, counted from now in seconds: 365 days is 31536000. Without --days
// the default applies. The upper limit of 36500 days also keeps the multiplication far from
// overflow.
bool validity(const args_t& a, uint64_t default_days, cert_t& c) {
    uint64_t days = default_days;
    if (const char* d = a.get("days"); d != nullptr && (!parse_u64(d, days) || days == 0 || days > 36500))
        return fail("--days \"%s\" is not a number of days from 1 to 36500", d), false;
    c.not_before = uint64_t(time(nullptr));
    c.not_after = c.not_before + days * DAY;
    return true;
}

int cmd_ca(const args_t& a) {
    const char* comm = a.get("community");
    const char* crt = a.get("out-crt");
    const char* key = a.get("out-key");
    if (comm == nullptr || crt == nullptr || key == nullptr) return fail("%s", "ca needs --community, --out-crt and --out-key");
    cert_t c{};
    c.kind = CERT_KIND_CA;
    c.community = comm;
    c.name = a.get("name") != nullptr ? a.get("name") : std::string(comm) + " CA";
    std::array<uint8_t, 32> seed{};
    // Done before the key is made, so a bad --days leaves no secret behind to wipe.
    if (!validity(a, 3650, c)) return 1;
    if (identity_keygen_ed25519(seed, c.key) != 0) return fail("%s", "no key: the random source failed");
    std::vector<uint8_t> der;
    // The CA signs its own certificate: c.key is the public half of the same seed. The seed is
    // needed once more for the key file's text, so it can be wiped only after both steps.
    const bool signed_ok = cert_sign(c, seed, der) == 0;
    const std::string key_text = armour_encode(ARMOUR_ED25519_KEY, seed);
    explicit_bzero(seed.data(), seed.size());
    if (!signed_ok) return fail("%s", "the community name or CA name is not allowed (printable ASCII, community without spaces, at most 15)");
    // The key goes first, and && stops there if it fails, so no CA certificate is written whose
    // key was not saved.
    const bool ok = write_file(key, key_text, 0600) && write_file(crt, armour_encode(ARMOUR_CERT, der), 0644);
    return ok ? 0 : 1;
}

// Makes a member's key pair without any CA file. The public file is what sign takes as --pub, so
// the private key need not leave the member's machine.
int cmd_keygen(const args_t& a) {
    const char* key = a.get("out-key");
    const char* pub = a.get("out-pub");
    if (key == nullptr || pub == nullptr) return fail("%s", "keygen needs --out-key and --out-pub");
    std::array<uint8_t, 32> priv{}, p{};
    if (identity_keygen_x25519(priv, p) != 0) return fail("%s", "no key: the random source failed");
    std::string text = armour_encode(ARMOUR_X25519_KEY, priv);
    explicit_bzero(priv.data(), priv.size());
    const bool ok = write_file(key, text, 0600) && write_file(pub, armour_encode("X25519 PUBLIC KEY", p), 0644);
    // The armoured text is the private key in another form, so it is wiped like the raw bytes,
    // whether or not the files were written.
    explicit_bzero(text.data(), text.size());
    return ok ? 0 : 1;
}

// The extra %c catches trailing text: with anything after the sixth pair sscanf returns 7, not 6.
// The length test turns away short forms such as "1:2:3:4:5:6", which %2x alone would accept.
bool parse_mac(const std::string& s, cert_mac_t& m) {
    unsigned v[6];
    char tail;
    if (sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6) return false;
    for (int i = 0; i < 6; ++i) m[size_t(i)] = uint8_t(v[i]);
    return s.size() == 17;
}

bool parse_net(const std::string& s, cert_net_t& n) {
    const size_t slash = s.find('/');
    if (slash == std::string::npos) return false;
    const std::string addr = s.substr(0, slash);
    uint64_t prefix = 0;
    if (!parse_u64(s.c_str() + slash + 1, prefix)) return false;
    n = cert_net_t{};
    if (inet_pton_wrap(addr, n)) return prefix <= (n.family == 4 ? 32u : 128u) && (n.prefix = uint8_t(prefix), true);
    return false;
}

// The community and issuer come from the CA certificate, not from options, so a member cannot be
// signed into another community by a typing mistake.
int cmd_sign(const args_t& a) {
    cert_t ca;
    cert_fp_t ca_fp;
    std::vector<uint8_t> ca_der;
    if (!load_ca(a, ca, ca_fp, ca_der)) return 1;
    const char* ca_key = a.get("ca-key");
    const char* pub = a.get("pub");
    const char* name = a.get("name");
    const char* out = a.get("out-crt");
    if (ca_key == nullptr || pub == nullptr || name == nullptr || out == nullptr)
        return fail("%s", "sign needs --ca-crt, --ca-key, --pub, --name and --out-crt");
    cert_t c{};
    c.kind = a.has("supernode") ? CERT_KIND_SUPERNODE : CERT_KIND_EDGE;
    c.flags = a.has("bridge") ? CERT_FLAG_BRIDGE : 0;
    c.issuer = ca_fp;
    c.community = ca.community;
    c.name = name;
    std::vector<uint8_t> p;
    if (!read_armoured(pub, "X25519 PUBLIC KEY", p)) return 1;
    if (p.size() != 32) return fail("%s: a public key is 32 bytes", pub);
    memcpy(c.key.data(), p.data(), 32);
    for (const auto& m : a.all("mac")) {
        cert_mac_t mac;
        if (!parse_mac(m, mac)) return fail("--mac \"%s\" is not a MAC address (xx:xx:xx:xx:xx:xx)", m.c_str());
        c.macs.push_back(mac);
    }
    for (const auto& s : a.all("net")) {
        cert_net_t n;
        if (!parse_net(s, n)) return fail("--net \"%s\" is not an address/prefix", s.c_str());
        c.nets.push_back(n);
    }
    for (const auto& g : a.all("group")) c.groups.push_back(g);
    // CERT_FLAG_BRIDGE is the one flag set above, so flags == 0 means --bridge was not given. A
    // supernode certificate may go without both.
    if (c.kind == CERT_KIND_EDGE && c.macs.empty() && c.flags == 0)
        return fail("%s", "an edge certificate names its MACs (--mac) or says --bridge");
    // With a CA that has 100 days left, the default 365 days shrink to 100 in the next step.
    if (!validity(a, 365, c)) return 1;
    // The member's period ends with the CA's at the latest.
    if (c.not_after > ca.not_after) c.not_after = ca.not_after;
    // The CA's secret is read only now, after the request itself has been checked, so the earlier
    // error returns have nothing to wipe.
    std::array<uint8_t, 32> seed{};
    if (!read_key(ca_key, ARMOUR_ED25519_KEY, seed)) return 1;
    std::array<uint8_t, 32> derived{};
    // Derives the public key from the seed and compares it with the one in the CA certificate.
    // Without this, the key of another CA would yield a certificate that names this CA but carries
    // a signature its key does not match.
    if (identity_ed25519_public(seed, derived) != 0 || derived != ca.key) {
        explicit_bzero(seed.data(), seed.size());
        return fail("%s is not the key of this CA", ca_key);
    }
    std::vector<uint8_t> der;
    const bool ok = cert_sign(c, seed, der) == 0;
    explicit_bzero(seed.data(), seed.size());
    if (!ok) return fail("%s", "the certificate breaks a rule of the format (name, groups: printable ASCII; size)");
    return write_file(out, armour_encode(ARMOUR_CERT, der), 0644) ? 0 : 1;
}

// Takes the encoded bytes as well as the decoded fields because the fingerprint is computed over
// the encoding.
void print_cert(const std::vector<uint8_t>& der, const cert_t& c) {
    cert_fp_t fp;
    cert_fingerprint(der, fp);
    constexpr const char* KINDS[] = {"?", "CA", "edge", "supernode"};
    // KINDS is indexed by the kind number, so its order must follow the CERT_KIND_ values. A
    // number above 3 prints as "?" instead of reading past the array.
    printf("kind: %s\n", KINDS[c.kind <= 3 ? c.kind : 0]);
    printf("name: %s\ncommunity: %s\n", c.name.c_str(), c.community.c_str());
    printf("fingerprint: %s\n", hex(fp.data(), fp.size()).c_str());
    printf("public key: %s\n", hex(c.key.data(), c.key.size()).c_str());
    if (c.kind != CERT_KIND_CA) printf("issuer: %s\n", hex(c.issuer.data(), c.issuer.size()).c_str());
    printf("not before: %" PRIu64 "\nnot after: %" PRIu64 "\n", c.not_before, c.not_after);
    if ((c.flags & CERT_FLAG_BRIDGE) != 0) printf("bridge: any source MAC\n");
    for (const auto& m : c.macs)
        printf("mac: %02x:%02x:%02x:%02x:%02x:%02x\n", m[0], m[1], m[2], m[3], m[4], m[5]);
    for (const auto& n : c.nets) printf("net: %s\n", net_str(n).c_str());
    for (const auto& g : c.groups) printf("group: %s\n", g.c_str());
}

// Only decodes: no CA is involved and neither signature nor dates are checked, so printed output
// says nothing about validity. That is verify's job.
int cmd_print(const args_t& a) {
    const char* p = a.get("crt");
    if (p == nullptr) return fail("%s", "print needs --crt");
    std::vector<uint8_t> der;
    if (!read_armoured(p, ARMOUR_CERT, der)) return 1;
    cert_t c;
    if (cert_decode(der, c) != 0) return fail("%s is not a well-formed certificate", p);
    print_cert(der, c);
    return 0;
}

// The exit status separates two outcomes: 2 means the check ran and the verdict was not ok, 1
// means it could not run, for instance because a file was unreadable. The verdict goes to standard
// output in either case.
int cmd_verify(const args_t& a) {
    cert_t ca;
    cert_fp_t ca_fp;
    std::vector<uint8_t> ca_der, der;
    if (!load_ca(a, ca, ca_fp, ca_der)) return 1;
    const char* p = a.get("crt");
    if (p == nullptr) return fail("%s", "verify needs --crt");
    if (!read_armoured(p, ARMOUR_CERT, der)) return 1;
    blocklist_t bl;
    const blocklist_t* blp = nullptr;
    if (const char* b = a.get("blocklist")) {
        std::vector<uint8_t> raw;
        if (!read_armoured(b, ARMOUR_BLOCKLIST, raw)) return 1;
        // The list has to verify against the same CA before it is used; a list that does not ends
        // the command instead of being ignored.
        if (blocklist_decode_verified(raw, ca, ca_fp, bl) != 0) return fail("%s is not a blocklist of this CA", b);
        blp = &bl;
    }
    cert_t c;
    if (cert_decode(der, c) != 0) return fail("%s is not a well-formed certificate", p);
    // The kind passed in is the certificate's own, since the command has no option for an expected
    // one; that is why c is decoded first. blp stays null without --blocklist.
    const cert_verdict v = cert_check(der, ca, ca_fp, c.kind, uint64_t(time(nullptr)), blp, nullptr);
    printf("%s: %s\n", p, cert_verdict_str(v));
    return v == cert_verdict::ok ? 0 : 2;
}

// Exactly 64 hex digits, two for each of the 32 bytes, with no separators.
bool parse_fp(const std::string& s, cert_fp_t& fp) {
    if (s.size() != 64) return false;
    for (size_t i = 0; i < 32; ++i) {
        unsigned v;
        // %2x alone would also take a blank or a sign, as in " a" or "+a", so both characters are
        // tested as digits too.
        if (sscanf(s.c_str() + 2 * i, "%2x", &v) != 1 || !isxdigit(s[2 * i]) || !isxdigit(s[2 * i + 1])) return false;
        fp[i] = uint8_t(v);
    }
    return true;
}

// Builds the whole list from this command line and the files it names. No earlier blocklist is
// read, so entries that should stay revoked must be given again each time.
int cmd_blocklist(const args_t& a) {
    cert_t ca;
    cert_fp_t ca_fp;
    std::vector<uint8_t> ca_der;
    if (!load_ca(a, ca, ca_fp, ca_der)) return 1;
    const char* ca_key = a.get("ca-key");
    const char* serial = a.get("serial");
    const char* out = a.get("out");
    if (ca_key == nullptr || serial == nullptr || out == nullptr)
        return fail("%s", "blocklist needs --ca-crt, --ca-key, --serial and --out");
    // The 0 is a placeholder for the serial, which the next line parses into place; the third
    // value is the time of issue.
    blocklist_t bl{ca_fp, 0, uint64_t(time(nullptr)), {}};
    if (!parse_u64(serial, bl.serial)) return fail("--serial \"%s\" is not a number", serial);
    // --revoke-list FILE: one fingerprint or certificate file a line (blank lines and # comments
    // skipped), for lists too long for a command line.
    std::vector<std::string> revoke = a.all("revoke");
    for (const auto& path : a.all("revoke-list")) {
        FILE* f = fopen(path.c_str(), "re");
        if (f == nullptr) return fail("--revoke-list \"%s\": %s", path.c_str(), strerror(errno));
        char line[4096];
        while (fgets(line, sizeof line, f) != nullptr) {
            std::string l(line);
            while (!l.empty() && isspace(static_cast<unsigned char>(l.back()))) l.pop_back();
            size_t start = 0;
            while (start < l.size() && isspace(static_cast<unsigned char>(l[start]))) ++start;
            l.erase(0, start);
            // A # starts a comment only as the first non-blank character; later in a line it
            // belongs to the path.
            if (!l.empty() && l[0] != '#') revoke.push_back(l);
        }
        // The error flag has to be read before fclose, after which the stream may not be touched.
        // fgets returns null for an error as well as for the end, and a list cut short by an error
        // must not be signed.
        const bool bad = ferror(f) != 0;
        fclose(f);
        if (bad) return fail("--revoke-list \"%s\": read error", path.c_str());
    }
    // The fingerprint form is tried first, so 64 hex digits are never taken as a file name. One
    // entry that is neither ends the command before anything is signed, so no partial list is
    // written.
    for (const auto& f : revoke) {
        cert_fp_t fp;
        if (!parse_fp(f, fp)) {
            std::vector<uint8_t> der;
            if (!read_armoured(f.c_str(), ARMOUR_CERT, der)) return fail("--revoke \"%s\": neither a fingerprint nor a certificate", f.c_str());
            cert_fingerprint(der, fp);
        }
        bl.revoked.push_back(fp);
    }
    std::array<uint8_t, 32> seed{};
    if (!read_key(ca_key, ARMOUR_ED25519_KEY, seed)) return 1;
    std::vector<uint8_t> der;
    const bool ok = blocklist_sign(bl, seed, der) == 0;
    explicit_bzero(seed.data(), seed.size());
    if (!ok) return fail("%s", "signing failed");
    return write_file(out, armour_encode(ARMOUR_BLOCKLIST, der), 0644) ? 0 : 1;
}

constexpr const char USAGE[] =
    "usage: ryxcert COMMAND [--option value]...\n"
    "  ca         --community NAME --out-crt FILE --out-key FILE [--name TEXT] [--days N]\n"
    "  keygen     --out-key FILE --out-pub FILE\n"
    "  sign       --ca-crt FILE --ca-key FILE --pub FILE --name TEXT --out-crt FILE\n"
    "             [--mac MAC]... [--bridge] [--net ADDR/PREFIX]... [--group NAME]... [--supernode] [--days N]\n"
    "  print      --crt FILE\n"
    "  verify     --ca-crt FILE --crt FILE [--blocklist FILE]\n"
    "  blocklist  --ca-crt FILE --ca-key FILE --serial N --out FILE [--revoke FINGERPRINT|CERT-FILE]...\n"
    "             [--revoke-list FILE]...\n";

// run gets the parsed options and returns the process's exit status.
struct command_t {
    const char* name;
    int (*run)(const args_t&);
};
// A new command needs a row here and its lines in USAGE, and any option of it that takes no value
// must be in FLAG_OPTIONS, or parse_args will swallow the next argument.
constexpr command_t COMMANDS[] = {
    {"ca", cmd_ca}, {"keygen", cmd_keygen}, {"sign", cmd_sign}, {"print", cmd_print},
    {"verify", cmd_verify}, {"blocklist", cmd_blocklist},
};

}  // namespace

int main(int argc, char** argv) {
    // Set before any file is created, so even between open and fchmod a new file is closed to
    // group and others.
    umask(077);
    if (argc < 2 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
        // Help that was asked for goes to standard output with status 0; a missing command gets
        // the same text on standard error with status 1.
        fputs(USAGE, argc < 2 ? stderr : stdout);
        return argc < 2 ? 1 : 0;
    }
    for (const auto& c : COMMANDS) {
        if (strcmp(argv[1], c.name) != 0) continue;
        args_t a;
        // Parsing starts at index 2, behind the program name and the command word.
        if (!parse_args(argc, argv, 2, a)) return 1;
        return c.run(a);
    }
    fail("unknown command \"%s\" (ryxcert -h lists them)", argv[1]);
    return 1;
}
