// The edge's doors and the receive dispatch (see doors.h).
#include "forwarding/doors.h"

#include <cstring>

#include "forwarding/forwarding.h"
#include "host/clock.h"
#include "host/sockets.h"
#include "host/trace.h"
#include "identity/admission_wire.h"
#include "peers/discovery.h"
#include "peers/registration.h"

static constexpr char TRACE_UNIT[] = "edge";

void edge_dispatch(edge_context_t* eee, const uint8_t* buf, size_t len, const ryx_sock_t* sender) {
    edge_dispatch_with(eee, buf, len, sender, handle_PACKET);
}

void edge_dispatch_with(edge_context_t* eee, const uint8_t* buf, size_t len, const ryx_sock_t* sender,
                        packet_handler_fn packet_handler) {
    ryx_common_t cmn;
    // decode_common may fill only part of this on a short datagram, so the rest is zero rather
    // than stack contents.
    memset(&cmn, 0, sizeof(cmn));
    size_t rem = len;
    size_t idx = 0;
    // A short header decodes partially; treat it like a bad version, since no handler may see it.
    const bool whole = decode_common(&cmn, buf, rem, idx) >= static_cast<int>(RYX_COMMON_SIZE);
    // A short header goes on as null rather than returning here, so that it is traced and dropped
    // in the same place as for callers that decode the header themselves.
    edge_dispatch_decoded(eee, whole ? &cmn : nullptr, buf, len, rem, idx, sender, packet_handler);
}

// Runs its checks in order, header, community, then type, and calls at most one handler. A dropped
// datagram is only traced; the caller gets no result to tell it so.
void edge_dispatch_decoded(edge_context_t* eee, const ryx_common_t* common, const uint8_t* buf, size_t len,
                           size_t rem, size_t idx, const ryx_sock_t* sender, packet_handler_fn packet_handler) {
    sockstr_t sender_text;
    TRACE(TRACE_INFO, "### Rx RYX UDP (%d) from %s", static_cast<int>(len), sock_to_cstr(sender_text, sender));
    if (common == nullptr) {
        TRACE(TRACE_ERROR, "Failed to decode common section in RYX_UDP");
        return;
    }
    // Handlers receive the address of this copy, which ends with the call, so a handler that
    // defers work must copy what it needs from it.
    const ryx_common_t cmn = *common;

    // Read once per datagram and passed down, so a handler works with a single time throughout.
    const time_t now = ryx_now();

    // Compares the whole fixed-size field, padding after the name included, so eee->community must
    // be padded exactly as senders pad theirs.
    if (memcmp(cmn.community, eee->community, RYX_COMMUNITY_SIZE) != 0) {
        TRACE(TRACE_WARNING, "Received packet with invalid community");
        return;
    }

    switch (cmn.msg_type) {
    case MSG_TYPE_REGISTER: handle_REGISTER(eee, &cmn, buf, len, rem, idx, sender, now); break;
    // The one case the caller can replace; every other type reaches the same handler on both
    // paths.
    case MSG_TYPE_PACKET: packet_handler(eee, &cmn, buf, len, rem, idx, sender, now); break;
    case MSG_TYPE_REGISTER_ACK: handle_REGISTER_ACK(eee, &cmn, buf, len, rem, idx, sender, now); break;
    case MSG_TYPE_REGISTER_SUPER_ACK: handle_REGISTER_SUPER_ACK(eee, &cmn, buf, len, rem, idx, sender, now); break;
    case MSG_TYPE_PEER_INFO: handle_PEER_INFO(eee, &cmn, buf, len, rem, idx, sender, now); break;
    case MSG_TYPE_SUPERNODE_CHECK: handle_SUPERNODE_CHECK(eee, &cmn, buf, len, rem, idx, sender, now); break;
    case MSG_TYPE_REGISTER_CHALLENGE: handle_REGISTER_CHALLENGE(eee, &cmn, buf, len, rem, idx, sender, now); break;
    case MSG_TYPE_PEER_CERT: handle_PEER_CERT(eee, &cmn, buf, len, rem, idx, sender, now); break;
    case MSG_TYPE_BLOCKLIST:
    // Whole lists and parts share a handler, which can still tell them apart by cmn.msg_type.
    case MSG_TYPE_BLOCKLIST_PART: handle_BLOCKLIST(eee, &cmn, buf, len, rem, idx, sender, now); break;
    default: TRACE(TRACE_WARNING, "Unable to handle packet type %d: ignored", cmn.msg_type); break;
    }
}

int edge_send(edge_context_t* eee, const uint8_t* buf, size_t len, const ryx_sock_t* dest) {
    // With a hook set main_sock is not touched, and the hook's result is returned unchanged, so it
    // has to follow the convention callers expect of sendto_sock.
    if (eee->send_hook != nullptr) return eee->send_hook(eee->send_ctx, buf, len, dest);
    return sendto_sock(eee->main_sock, buf, len, dest);
}

int edge_tap_write(edge_context_t* eee, const uint8_t* frame, size_t len) {
    if (eee->tap_hook != nullptr) return eee->tap_hook(eee->tap_ctx, frame, len);
    // The length is narrowed to int here, so a frame must be no longer than INT_MAX; the hook
    // above gets the full size_t.
    return tuntap_write(&eee->device, frame, static_cast<int>(len));
}

