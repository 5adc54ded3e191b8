// Supernode registration: resolving "host:port" texts, REGISTER_SUPER with fast retry and failover
// between up to two supernodes, the acknowledgement's cookie check, and the announced local socket.
#pragma once

#include "context/edge_context.h"

// Synchronous, for start-up: fills sn from the text and returns 0, or logs why not and returns -1
// with sn unchanged (a name that does not resolve never becomes an address).
int resolve_supernode(ryx_sock_t* sn, const char* addr);
int send_supernode_register(edge_context_t* eee, const ryx_sock_t* supernode);
void update_supernode_reg(edge_context_t* eee, time_t nowTime);
// Seconds from now until update_supernode_reg has something to send (0: due now), so that the
// loop wakes for a retry instead of sleeping through it.
time_t registration_due_in(const edge_context_t* eee, time_t now);
void handle_REGISTER_SUPER_ACK(RYX_HANDLER_ARGS);
// A supernode of the cluster says the edge's own supernode has gone silent: common header of this
// type, then the 6 bytes of the edge's MAC. Anyone may send it, so all it does is bring the next
// registration forward (at most once per SN_CHECK_SPACING): a supernode that answers keeps the
// edge, one that does not is left two whole seconds later. Edges that do not know it ignore it.
constexpr uint8_t MSG_TYPE_SUPERNODE_CHECK = 24;
constexpr time_t SN_CHECK_SPACING = 5;
void handle_SUPERNODE_CHECK(RYX_HANDLER_ARGS);
// Admission to a community with a CA (identity/admission.h): the challenge is answered with the
// proof of the edge's certificate; the peer fingerprints and blocklists only admitted edges get.
// An edge without an identity answers nothing.
void handle_REGISTER_CHALLENGE(RYX_HANDLER_ARGS);
void handle_PEER_CERT(RYX_HANDLER_ARGS);
void handle_BLOCKLIST(RYX_HANDLER_ARGS);
int apply_local_ip(edge_context_t* eee);
// Lets go of the host-name lookup in flight; its worker finishes on its own.
void registration_shutdown(edge_context_t* eee);
// Readable when a host-name lookup has finished, so the loop wakes and the next step takes it;
// -1 when none runs.
int registration_wake_fd(const edge_context_t* eee);
