// Choosing the transmit transform, and loading a key schedule file into the transforms.
#pragma once

#include "core/edge_context.h"

int pick_tx_transop(edge_context_t* eee, time_t now);
int load_keyschedule(edge_context_t* eee);
