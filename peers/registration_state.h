// Registration state beyond the fields every edge context names: the last good address of each
// configured supernode, the host-name lookup in flight (resolved off the event loop), and every
// REGISTER_SUPER still unanswered, so an acknowledgement is matched to the request it answers.
// Kept by peers/registration only.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>

#include "context/limits.h"
#include "host/resolver.h"
#include "wire/codec.h"

constexpr uint32_t SN_UNANSWERED_KEPT = 4;   // one turn on a supernode sends at most four

struct sn_request_t {
    uint8_t cookie[4];
    ryx_sock_t dest;   // where it went: an address lookup may have moved on since
};

struct sn_registration_t {
    // Last good address of each supernode_list text; family 0 until one is known.
    std::array<ryx_sock_t, RYX_EDGE_NUM_SUPERNODES> known;
    // REGISTER_SUPERs sent since the last acknowledgement (or the last move), oldest first.
    std::array<sn_request_t, SN_UNANSWERED_KEPT> unanswered;
    uint32_t unanswered_count;
    resolver_t lookup;     // owns the lookup in flight; abandoned at shutdown
    uint32_t lookup_idx;   // the supernode_list slot it is for
    uint16_t lookup_port;  // that text's port, applied with the answer
    uint8_t no_address;    // the current supernode has no address yet: nothing can be sent to it
    uint8_t unsent;        // an attempt was skipped for want of an address: send once one resolves
    // Rounds of attempts that ended without an acknowledgement since the last one. While each
    // supernode has had at most one such round, a missed acknowledgement is probed again after a
    // second and the edge moves on after two seconds more; after that the slower schedule holds.
    uint8_t rounds_failed;
    // While registered with another than the first supernode, each regular registration also asks
    // the first one; its acknowledgement brings the edge back there.
    sn_request_t probe;
    uint8_t probe_out;
    time_t last_check;   // when a SUPERNODE_CHECK last brought a registration forward
    uint8_t checked;     // the registration under way was brought forward by one: no retry
};
