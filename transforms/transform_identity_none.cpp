// The identity slot of an edge built without libcrypto (a target whose distribution has none): it
// holds no identity and takes none, so an identity named in the environment or the key schedule
// stops the start with the reason.
#include <cstdlib>

#include "host/trace.h"
#include "identity/identity_edge.h"
#include "transforms/transop.h"

static constexpr char TRACE_UNIT[] = "transform_identity";

static int none_deinit(transop_t* /*arg*/) { return 0; }

static int none_addspec(transop_t* /*arg*/, const cipher_spec_t* /*cspec*/) {
    TRACE(TRACE_ERROR, "this edge was built without libcrypto, so without member identities.");
    return 1;
}

static transop_status_t none_tick(transop_t* /*arg*/, time_t /*now*/) { return transop_status_t{}; }

static int none_code(transop_t* /*arg*/, uint8_t* /*outbuf*/, uint32_t /*out_len*/, const uint8_t* /*inbuf*/,
                     uint32_t /*in_len*/) {
    return -1;
}

int transop_identity_init(transop_t* op) {
    *op = transop_t{.priv = nullptr, .transform_id = TRANSFORM_ID_IDENTITY, .tx_cnt = 0, .rx_cnt = 0,
                    .deinit = none_deinit, .addspec = none_addspec, .tick = none_tick,
                    .encode = none_code, .decode = none_code, .encode_ad = nullptr, .decode_ad = nullptr,
                    .encode_many = nullptr, .any_thread = 0, .decode_open = nullptr, .decode_accept = nullptr};
    return 0;
}

bool transop_identity_ready(const transop_t* /*op*/) { return false; }
int64_t transop_identity_migration_until(const transop_t* /*op*/) { return 0; }

int identity_edge_setup(edge_context_t* /*eee*/) {
    const char* path = getenv("RYX_IDENTITY");
    if (path == nullptr || path[0] == '\0') return 0;
    TRACE(TRACE_ERROR, "RYX_IDENTITY: this edge was built without libcrypto, so without member identities.");
    return -1;
}
bool identity_edge_active(const edge_context_t* /*eee*/) { return false; }
bool identity_edge_migrating(const edge_context_t* /*eee*/, time_t /*now*/) { return false; }
bool identity_edge_proves_peers(const edge_context_t* /*eee*/, time_t /*now*/) { return false; }
bool identity_edge_probe(edge_context_t* /*eee*/, const uint8_t* /*mac*/, const ryx_sock_t* /*sock*/) {
    return false;
}
int identity_edge_prove(edge_context_t* /*eee*/, const uint8_t* /*msg*/, size_t /*len*/,
                        const ryx_REGISTER_SUPER_t* /*reg*/, uint8_t* /*out*/, size_t /*cap*/) {
    return -1;
}
void identity_edge_take_peer_cert(edge_context_t* /*eee*/, const uint8_t* /*msg*/, size_t /*len*/) {}
void identity_edge_take_blocklist(edge_context_t* /*eee*/, const uint8_t* /*msg*/, size_t /*len*/) {}
void identity_edge_tick(edge_context_t* /*eee*/, time_t /*now*/) {}
time_t identity_edge_wait(const edge_context_t* /*eee*/, time_t longest) { return longest; }
identity_counts_t identity_edge_counts(const edge_context_t* /*eee*/) { return identity_counts_t{}; }
