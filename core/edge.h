// The edge's main routine and what surrounds it: the service wrapper, context initialisation,
// start-up settings and command line, the event loop with its dispatch, and the console.
// edge_main owns the one edge_context_t from edge_init to shutdown; everything here works on it
// through the pointer it is handed.
#pragma once

#include <cstdio>

#include "context/edge_context.h"
#include "forwarding/dataplane_settings.h"
#include "forwarding/doors.h"

// "-m random": no MAC is set and the kernel picks a random one, instead of the address derived
// from the machine, community and interface name.
constexpr char EDGE_RANDOM_MAC[] = "random";

// Start-up settings: only start-up needs them; the context keeps everything that lives longer.
struct edge_settings {
    char device_name[16];
    char ip_mode[16];
    char ip_addr_str[16];
    char ip6_addr_str[64];   // an -a that is IPv6 ("fd00::1" or "fd00::1/64"), beside the IPv4 one
    char netmask[16];
    char device_mac[18];
    int mtu;
    int mgmt_port;
    int local_port;
    int local_port_given;   // -p was given (even -p 0, which keeps the system's choice)
    int derived_port;       // without -p: the port derived like the MAC, 0 when there is none
    int uid;
    int gid;
    int netmask_given;
    char* encrypt_key;   // heap copy of RYX_KEY or -k; cleared and freed once the key is set up
    // The local control socket, from the environment: its path (RYX_CONSOLE_SOCKET; null for the
    // default, "off" for none) and the group that may use it besides root (RYX_CONSOLE_GROUP).
    const char* ctl_socket_env;
    const char* ctl_group_env;
    // Where the Prometheus endpoint listens (RYX_METRICS); null or empty: no endpoint.
    const char* metrics_env;
    dataplane_settings_t dataplane;   // read once from the environment by edge_main
    // The first value parsing found unusable, as one line naming the option and the reason; empty
    // when every value can work. Start-up refuses to go on with it (never holds key text).
    char refusal[256];
};

struct scm_service_t {
    const char* name;
    const char* description;
    int state;
    int reserved1;
    int reserved2;
    int (*init_hook)(int argc, char* argv[]);
    int (*main_hook)(int argc, char* argv[]);
    int (*stop_hook)();
};

extern scm_service_t edge_service;
// Runs main_hook; returns -1 when init_hook or main_hook fails, so that main exits with status 1.
int SCM_Start(scm_service_t* svc, int argc, char* argv[]);
int edge_main(int argc, char* argv[]);   // 0 after an orderly stop, -1 when start-up failed
int edge_stop_hook();                    // async-signal-safe: only clears keep_running

void edge_init(edge_context_t* eee);     // a failed transform init ends the process
void edge_settings_defaults(edge_settings* s);
void edge_settings_release(edge_settings* s);   // wipes and frees encrypt_key
void edge_shutdown(edge_context_t* eee);        // closes whatever is open; safe on a half-started edge

// SIGTERM/SIGINT call edge_service.stop_hook; SIGHUP only raises a flag the loop takes each turn.
void edge_install_signals();
[[nodiscard]] int edge_take_reload_request();   // 1 once per SIGHUP received, else 0
// Sends one state line ("READY=1", "STOPPING=1") to $NOTIFY_SOCKET; a no-op returning 0 when it
// is not set, -1 when it cannot be used.
int edge_notify(const char* state);
// The service manager's status line: whether the edge is registered and with which supernode.
// Returns a code that differs exactly when the text does (never 0).
int edge_status_text(const edge_context_t* eee, time_t now, char* buf, size_t size);
// Sends "STATUS=<text>" when the text has changed since the last one sent (once per loop turn).
void edge_report_status(const edge_context_t* eee, struct edge_loop_state* ls, time_t now);

// Command line: flatten (expanding @files), split, parse. Errors end the process.
char* edge_flatten_args(int argc, char* argv[]);
// Blanks the key text of -k in the process's own argument vector once it has been flattened, so
// the command line that other local users can read (/proc/PID/cmdline, ps) no longer holds it.
void edge_hide_key_args(int argc, char* argv[]);
int edge_split_args(char* line, char*** argv_out);   // consumes line; returns the word count
void edge_free_args(int argc, char** argv);          // wipes each word first: -k puts a key there
void edge_parse_args(edge_context_t* eee, edge_settings* s, int argc, char* argv[]);
// 0 when the interface name, community and address are all set, else -1.
[[nodiscard]] int edge_check_required(const edge_context_t* eee, const edge_settings* s);
// Writes "Error: <text>" as one line on standard error, with the journal's error prefix when
// standard error is the journal's stream.
void edge_print_refusal(const char* text);
// The option a missing required setting belongs to ("-c <community>"), or null when none is missing.
const char* edge_missing_option(const edge_context_t* eee, const edge_settings* s);
void edge_print_usage(FILE* out);   // banner and usage text
[[noreturn]] void help();           // banner and usage text on stdout, exit status 0
void print_ryx_version();

// Event loop and receive dispatch.
struct edge_loop_state {
    time_t last_transop_choice;
    time_t last_dhcp_check;
    time_t last_rate_update;
    int status_shown;   // edge_status_text's code of the last STATUS= sent; 0: none yet
};
void run_loop(edge_context_t* eee, const dataplane_settings_t& settings);
void edge_pick_transop_due(edge_context_t* eee, edge_loop_state* ls, time_t now);
void edge_periodic(edge_context_t* eee, edge_loop_state* ls, time_t now);
void readFromIPSocket(edge_context_t* eee);
// The receive dispatch (edge_dispatch) and the doors are in forwarding/doors.h, included above.

// Console.
void readFromMgmtSocket(edge_context_t* eee);
// The same console on the local control socket (ctl_sock), when there is one.
void readFromControlSocket(edge_context_t* eee);
// Re-reads keyfile into the transforms (console "reload" and SIGHUP); 0 on success.
int edge_reload_keys(edge_context_t* eee);
