// Reading the key schedule file into key-schedule entries. The reader keeps nothing between calls and
// never interprets an entry's data; it only drops entries that are already over. Line buffers hold
// key text, so they are wiped after every line, and the data piece never reaches a log line.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/clock.h"
#include "host/trace.h"
#include "transforms/ryx_keyfile.h"

static constexpr char TRACE_UNIT[] = "ryx_keyfile";

constexpr size_t KEYFILE_LINE_SIZE = 256;   // one read; the rest of a longer line reads as the next line
constexpr size_t KEYFILE_MIN_LINE = 2;      // shorter lines (empty, or only their newline) are skipped
constexpr int KEYFILE_PIECES = 4;           // valid_from, valid_until, transform, data
constexpr char KEYFILE_DELIMITERS[] = " \t\n\r";

namespace {

using line_buf_t = std::array<char, KEYFILE_LINE_SIZE>;

// Owns an open file for the length of one read.
struct unique_file {
    FILE* fp;
    explicit unique_file(FILE* f) : fp(f) {}
    unique_file(const unique_file&) = delete;
    unique_file& operator=(const unique_file&) = delete;
    ~unique_file() {
        if (fp != nullptr) fclose(fp);
    }
};

// A line buffer that is wiped when it goes out of scope.
struct wiped_line {
    line_buf_t buf{};
    wiped_line() = default;
    wiped_line(const wiped_line&) = delete;
    wiped_line& operator=(const wiped_line&) = delete;
    ~wiped_line() { explicit_bzero(buf.data(), buf.size()); }
};

int32_t clamp_time(long v) {
    return static_cast<int32_t>(std::clamp<long>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

// Fills k from one line. Every single delimiter ends a piece, so two in a row give an empty piece
// and the line's own newline is followed by one more, empty, piece. Returns -1 when fewer than four
// pieces exist.
static int parse_line(const line_buf_t& line, cipher_spec_t* k) {
    wiped_line copy;
    copy.buf = line;
    copy.buf.back() = '\0';

    char* rest = copy.buf.data();
    std::array<const char*, KEYFILE_PIECES> piece{};
    for (const char*& p : piece) {
        p = strsep(&rest, KEYFILE_DELIMITERS);
        if (p == nullptr) return -1;
    }

    // An empty numeric piece reads as 0, as atol and atoi do. Times beyond the 32-bit range stay at
    // its ends, as a 32-bit atol leaves them: a far-future "until" must not wrap into the past.
    k->valid_from = clamp_time(atol(piece[0]));
    k->valid_until = clamp_time(atol(piece[1]));
    k->transform = static_cast<uint16_t>(atoi(piece[2]));
    const size_t len = strnlen(piece[3], sizeof(k->data) - 1);
    memcpy(k->data, piece[3], len);
    k->data[len] = '\0';
    k->data_len = static_cast<uint16_t>(len);
    return 0;
}

int ryx_read_keyfile(cipher_spec_t* specs, uint32_t numspecs, const char* ctrlfile_path) {
    return ryx_read_keyfile_lines(specs, nullptr, numspecs, ctrlfile_path);
}

int ryx_read_keyfile_lines(cipher_spec_t* specs, unsigned* line_numbers, uint32_t numspecs,
                           const char* ctrlfile_path, unsigned* dropped) {
    const time_t now = ryx_now();

    TRACE(TRACE_DEBUG, "Reading '%s'\n", ctrlfile_path);
    unique_file file{fopen(ctrlfile_path, "r")};
    if (file.fp == nullptr) {
        const int err = errno;
        TRACE(TRACE_ERROR, "Failed to open '%s'\n", ctrlfile_path);
        // Most often EACCES: a key file kept for root alone, read by an edge that has dropped root.
        TRACE(TRACE_ERROR, "'%s': %s", ctrlfile_path, strerror(err));
        return -1;
    }

    uint32_t count = 0;
    unsigned lineno = 0;
    unsigned over = 0;
    wiped_line line;
    // Once the array is full the rest of the file is still read, into a scratch entry, so that each
    // key that does not fit is named: a schedule cut silently would leave its later keys unused.
    struct wiped_spec {
        cipher_spec_t k{};
        ~wiped_spec() { explicit_bzero(&k, sizeof(k)); }
    } scratch;
    for (;;) {
        if (fgets(line.buf.data(), static_cast<int>(line.buf.size()), file.fp) == nullptr) break;
        ++lineno;

        if (strlen(line.buf.data()) >= KEYFILE_MIN_LINE && count >= numspecs) {
            scratch.k = cipher_spec_t{};
            if (parse_line(line.buf, &scratch.k) == 0 && scratch.k.valid_until > now) {
                ++over;
                TRACE(TRACE_WARNING, "'%s' line %u dropped: a key schedule holds at most %u entries", ctrlfile_path,
                      lineno, numspecs);
            }
        } else if (strlen(line.buf.data()) >= KEYFILE_MIN_LINE) {
            cipher_spec_t* k = &specs[count];
            *k = cipher_spec_t{};
            if (parse_line(line.buf, k) != 0) {
                TRACE(TRACE_WARNING, "Failed to decode line %u\n", lineno);
                TRACE(TRACE_WARNING, "'%s' line %u refused: fewer than four fields (valid_from valid_until "
                      "transform key)", ctrlfile_path, lineno);
                explicit_bzero(k, sizeof(*k));
            } else if (k->valid_until > now) {
                TRACE(TRACE_INFO, " --> [%u] from %lu, until %lu, transform=%hu", count,
                      static_cast<unsigned long>(k->valid_from), static_cast<unsigned long>(k->valid_until),
                      k->transform);
                if (line_numbers != nullptr) line_numbers[count] = lineno;
                ++count;
            } else {
                // Already over: the element is reused by the next line, so leave no key text in it.
                TRACE(TRACE_INFO, " --X [%u] from %lu, until %lu, transform=%hu", count,
                      static_cast<unsigned long>(k->valid_from), static_cast<unsigned long>(k->valid_until),
                      k->transform);
                TRACE(TRACE_NORMAL, "'%s' line %u skipped: its window ended at %ld", ctrlfile_path, lineno,
                      static_cast<long>(k->valid_until));
                explicit_bzero(k, sizeof(*k));
            }
        }

        // Tested after the line is handled, so a last line without a newline still counts.
        if (feof(file.fp)) break;
        explicit_bzero(line.buf.data(), line.buf.size());
    }
    if (dropped != nullptr) *dropped = over;
    return static_cast<int>(count);
}
