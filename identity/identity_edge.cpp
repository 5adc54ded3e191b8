// Wires the identity transform into the edge: configuration from the environment and the send
// function its handshakes and broadcast copies leave through.
#include "identity/identity_edge.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "forwarding/doors.h"
#include "host/clock.h"
#include "host/trace.h"
#include "peers/discovery.h"
#include "transforms/transform_identity.h"
#include "transforms/transop_select.h"
#include "wire/codec.h"

static constexpr char TRACE_UNIT[] = "edge";

namespace {

constexpr size_t PACKET_HEADER_SIZE = RYX_COMMON_SIZE + 2 + 14;

void send_via_edge(void* owner, const uint8_t* route_mac, const uint8_t* eth, const uint8_t* msg, size_t len) {
    auto* eee = static_cast<edge_context_t*>(owner);
    std::array<uint8_t, 2048> out;
    if (PACKET_HEADER_SIZE + len > out.size()) return;
    ryx_common_t cmn{};
    cmn.ttl = RYX_DEFAULT_TTL;
    cmn.msg_type = MSG_TYPE_PACKET;
    memcpy(cmn.community, eee->community, sizeof(cmn.community));
    const ryx_PACKET_t packet{.transform = TRANSFORM_ID_IDENTITY};
    size_t idx = 0;
    encode_PACKET(out.data(), idx, &cmn, &packet);
    memcpy(out.data() + idx, eth, 14);
    idx += 14;
    memcpy(out.data() + idx, msg, len);
    idx += len;
    ryx_sock_t dest{};
    int direct = 0;
    find_peer_address(eee, route_mac, ryx_now(), &dest, &direct);
    (void)edge_send(eee, out.data(), idx, &dest);
}

}  // namespace

int identity_edge_setup(edge_context_t* eee) {
    const char* path = getenv("RYX_IDENTITY");
    transop_t* op = &eee->transops[TRANSOP_SLOT_IDENTITY];
    if (path == nullptr || path[0] == '\0') {
        // Without the variable, an entry of transform 5 in the key schedule may have named one.
        if (!transop_identity_ready(op)) return 0;
    } else if (transop_identity_init(op) != 0 || transop_identity_configure(op, path, ryx_now()) != 0) {
        TRACE(TRACE_ERROR, "RYX_IDENTITY=%s: the identity could not be loaded (reason above)", path);
        if (op->deinit != nullptr) op->deinit(op);
        *op = transop_t{};
        return -1;
    }
    transop_identity_set_link(op, eee->device.mac_addr, eee, send_via_edge);
    // Frames now go under the identity even without a community key.
    eee->encryption_disabled = 0;
    pick_tx_transop(eee, ryx_now());
    return 0;
}

bool identity_edge_active(const edge_context_t* eee) {
    return transop_identity_ready(&eee->transops[TRANSOP_SLOT_IDENTITY]);
}

identity_counts_t identity_edge_counts(const edge_context_t* eee) {
    const id_stats_t* s = transop_identity_stats(&eee->transops[TRANSOP_SLOT_IDENTITY]);
    if (s == nullptr) return identity_counts_t{};
    return identity_counts_t{s->handshakes_done, s->handshakes_refused, s->handshakes_shed,
                             s->replayed,        s->failed_open,        s->no_session};
}

bool identity_edge_migrating(const edge_context_t* eee, time_t now) {
    return now < transop_identity_migration_until(&eee->transops[TRANSOP_SLOT_IDENTITY]);
}
