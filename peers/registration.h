// Supernode registration: resolving "host:port" texts, REGISTER_SUPER with fast retry and failover
// between up to two supernodes, the acknowledgement's cookie check, and the announced local socket.
#pragma once

#include "core/edge_context.h"

void resolve_supernode(ryx_sock_t* sn, const char* addr);
int send_supernode_register(edge_context_t* eee, const ryx_sock_t* supernode);
void update_supernode_reg(edge_context_t* eee, time_t nowTime);
void handle_REGISTER_SUPER_ACK(RYX_HANDLER_ARGS);
int apply_local_ip(edge_context_t* eee);
