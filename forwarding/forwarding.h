// The two frame paths: TAP to network (one frame per call, wrapped in one PACKET) and network to TAP.
#pragma once

#include "core/edge_context.h"

void send_frame_to_net(edge_context_t* eee);
void handle_PACKET(RYX_HANDLER_ARGS);
