// Choosing the transmit transform, and loading a key schedule file into the transforms.
#pragma once

#include "core/edge_context.h"

int pick_tx_transop(edge_context_t* eee, time_t now);
int load_keyschedule(edge_context_t* eee);

// The slot that encodes an outgoing frame at now, or -1 when the frame must be dropped. An edge
// given keys (encryption_disabled clear) never sends through the null transform: until one of its
// keys is valid every frame is dropped and counted in tx_guard, with a warning at most once a
// minute. The choice is re-run here at most once a second while that lasts.
[[nodiscard]] int transop_tx_slot(edge_context_t* eee, time_t now);
