// The command line: flattening with @parameter-file expansion, splitting and option parsing, exactly
// as edge_main runs them, on a fuzzed argument vector and a fuzzed parameter file.
//
// Input: byte 0 holds flags (bit 0: RYX_KEY is set; bit 1: the harness appends "-k <secret>");
// then up to 64 words separated by NUL bytes, ended by two NULs; whatever follows is the parameter
// file. A word "@" names that file; any other "@..." names a file that does not exist.
//
// Errors on the command line end the process. This target links with --wrap=exit, so those exits
// come back here by longjmp instead. Because the real process would end there, what edge_lib had
// allocated or opened at that moment is released here: its own malloc-family calls and fopen/fclose
// are wrapped and tracked (only while a parse runs), so leak checking stays on for every path.
//
// Checked after every input: text settings are terminated, the hole-punch interval is clamped,
// at most two supernodes, never both a key and a key file, and no log line holds either secret.
#include <setjmp.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/edge.h"
#include "fuzz/fuzz_support.h"
#include "host/clock.h"
#include "host/trace.h"

extern "C" {
void* __real_malloc(size_t);
void* __real_calloc(size_t, size_t);
void* __real_realloc(void*, size_t);
void __real_free(void*);
char* __real_strdup(const char*);
char* __real_strndup(const char*, size_t);
FILE* __real_fopen(const char*, const char*);
int __real_fclose(FILE*);
[[noreturn]] void __real_exit(int);
}

namespace {

constexpr size_t MAX_TRACKED = 4096;
constexpr size_t MAX_WORDS = 64;

// Allocations and open files of the parse in flight. Fixed arrays: the wrappers must not allocate.
struct tracker_t {
    bool on = false;
    std::array<void*, MAX_TRACKED> live{};
    size_t live_n = 0;
    std::array<FILE*, 16> files{};
    size_t files_n = 0;
};
tracker_t tracker;
jmp_buf exit_jump;
bool in_parse = false;   // exit() comes back here only while edge_lib parses
int exit_status = -1;

void track(void* p) {
    if (!tracker.on || p == nullptr) return;
    FUZZ_CHECK(tracker.live_n < MAX_TRACKED);
    tracker.live[tracker.live_n++] = p;
}

void untrack(void* p) {
    if (!tracker.on || p == nullptr) return;
    for (size_t i = 0; i < tracker.live_n; ++i) {
        if (tracker.live[i] == p) {
            tracker.live[i] = tracker.live[--tracker.live_n];
            return;
        }
    }
}

// What the ended process would have given back to the system.
void release_tracked() {
    tracker.on = false;
    for (size_t i = 0; i < tracker.files_n; ++i) __real_fclose(tracker.files[i]);
    tracker.files_n = 0;
    for (size_t i = 0; i < tracker.live_n; ++i) __real_free(tracker.live[i]);
    tracker.live_n = 0;
}

}  // namespace

extern "C" {
void* __wrap_malloc(size_t n) {
    void* p = __real_malloc(n);
    track(p);
    return p;
}
void* __wrap_calloc(size_t n, size_t m) {
    void* p = __real_calloc(n, m);
    track(p);
    return p;
}
void* __wrap_realloc(void* old, size_t n) {
    void* p = __real_realloc(old, n);
    if (p != nullptr) {
        untrack(old);
        track(p);
    }
    return p;
}
void __wrap_free(void* p) {
    untrack(p);
    __real_free(p);
}
char* __wrap_strdup(const char* s) {
    char* p = __real_strdup(s);
    track(p);
    return p;
}
char* __wrap_strndup(const char* s, size_t n) {
    char* p = __real_strndup(s, n);
    track(p);
    return p;
}
FILE* __wrap_fopen(const char* path, const char* mode) {
    FILE* f = __real_fopen(path, mode);
    if (tracker.on && f != nullptr) {
        FUZZ_CHECK(tracker.files_n < tracker.files.size());
        tracker.files[tracker.files_n++] = f;
    }
    return f;
}
int __wrap_fclose(FILE* f) {
    for (size_t i = 0; i < tracker.files_n; ++i) {
        if (tracker.files[i] == f) {
            tracker.files[i] = tracker.files[--tracker.files_n];
            break;
        }
    }
    return __real_fclose(f);
}
// libFuzzer's own exit (end of the run, a crash report) must stay an exit.
[[noreturn]] void __wrap_exit(int status) {
    if (!in_parse) __real_exit(status);
    exit_status = status;
    longjmp(exit_jump, 1);
}
}

namespace {

struct harness_t {
    std::string dir;
    std::string param_path;
    std::unique_ptr<edge_context_t> pristine = std::make_unique<edge_context_t>();
    std::unique_ptr<edge_context_t> eee = std::make_unique<edge_context_t>();
};

harness_t* setup() {
    auto* h = new harness_t;
    fuzz::quiet_logging();
    ryx_clock_pin(fuzz::NOW);
    std::string dir_text = fuzz::temp_template("args");
    char* dir = dir_text.data();
    FUZZ_CHECK(mkdtemp(dir) != nullptr);
    h->dir = dir;
    h->param_path = h->dir + "/params";
    static std::string cleanup_dir = h->dir;
    static std::string cleanup_file = h->param_path;
    atexit([] {
        unlink(cleanup_file.c_str());
        rmdir(cleanup_dir.c_str());
    });
    // What edge_init leaves in the fields that parsing sets; the transforms play no part here.
    edge_context_t* p = h->pristine.get();
    *p = edge_context_t{};
    p->run_as_daemon = 1;
    p->drop_multicast = 1;
    p->holepunch_interval = HOLEPUNCH_DEFAULT;
    p->main_sock = p->mgmt_sock = p->device.fd = -1;
    return h;
}

template <size_t N>
bool terminated(const char (&s)[N]) {
    return strnlen(s, N) < N;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static harness_t* h = setup();
    if (size < 1) return 0;
    const uint8_t flags = data[0];

    // Words up to the first double NUL; the rest is the parameter file.
    std::vector<std::string> words = {"edge"};
    size_t pos = 1;
    std::string word;
    while (pos < size) {
        const char c = static_cast<char>(data[pos++]);
        if (c != '\0') {
            word += c;
            continue;
        }
        if (word.empty()) break;   // the second NUL of a pair
        words.push_back(word);
        word.clear();
        if (words.size() > MAX_WORDS) return -1;
    }
    if (!word.empty()) words.push_back(word);
    fuzz::put_file(h->param_path.c_str(), data + pos, size - pos);
    for (auto& w : words) {
        if (w[0] != '@') continue;
        w = w == "@" ? "@" + h->param_path : "@" + h->dir + "/missing";
    }
    if (flags & 2) {
        words.emplace_back("-k");
        words.emplace_back(fuzz::ARG_SECRET);
    }
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    if (flags & 1) setenv("RYX_KEY", fuzz::ENV_SECRET, 1);
    else unsetenv("RYX_KEY");

    *h->eee = *h->pristine;
    edge_context_t* e = h->eee.get();
    edge_settings s;
    fuzz::log_lines().clear();
    const int saved_level = traceLevel;
    char** args = nullptr;
    int count = 0;

    exit_status = -1;
    tracker.on = true;
    in_parse = true;
    if (setjmp(exit_jump) == 0) {
        edge_settings_defaults(&s);
        char* line = edge_flatten_args(static_cast<int>(words.size()), argv.data());
        count = edge_split_args(line, &args);
        edge_parse_args(e, &s, count, args);
        (void)edge_check_required(e, &s);

        FUZZ_CHECK(terminated(s.device_name) && terminated(s.ip_mode) && terminated(s.ip_addr_str));
        FUZZ_CHECK(terminated(s.netmask) && terminated(s.device_mac));
        FUZZ_CHECK(terminated(e->keyfile) && terminated(e->local_ip_str));
        for (const auto& sn : e->supernode_list) FUZZ_CHECK(terminated(sn));
        FUZZ_CHECK(e->supernode_count <= RYX_EDGE_NUM_SUPERNODES);
        FUZZ_CHECK(e->holepunch_interval >= HOLEPUNCH_MIN && e->holepunch_interval <= HOLEPUNCH_MAX);
        FUZZ_CHECK(s.encrypt_key == nullptr || e->keyfile[0] == '\0');

        edge_free_args(count, args);
        edge_settings_release(&s);
        tracker.on = false;
        FUZZ_CHECK(tracker.live_n == 0 && tracker.files_n == 0);   // a clean parse returns all it took
    } else {
        // Only the statuses the command line may end with.
        FUZZ_CHECK(exit_status == 0 || exit_status == 1);
        release_tracked();
    }
    tracker.on = false;
    in_parse = false;
    traceLevel = saved_level;

    // Words are contiguous runs of the input, so a secret can reach a log line only through the
    // edge itself, unless the input spells it out (the fuzzer learns it from these very checks).
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (const std::string_view secret : {std::string_view(fuzz::ENV_SECRET), std::string_view(fuzz::ARG_SECRET)}) {
        if (input.find(secret) == std::string_view::npos) FUZZ_CHECK(!fuzz::logs_contain(secret));
    }
    return 0;
}
