// The edge's side of member identities: reads RYX_IDENTITY (the path of an identity file) once at
// start-up, or takes the identity a key-schedule entry of transform 5 named, and hands the
// identity transform a send function that carries its messages in PACKETs of transform 5,
// addressed like frames (a known peer's socket, else the supernode). Without either nothing here
// runs and every byte the edge sends stays as it was.
#pragma once

#include <cstdint>
#include <ctime>

#include "context/edge_context.h"

// 0 when no identity is configured or it loaded; -1 with the reason logged (the edge must not
// start half-configured). Called once the TAP device, and so the edge's MAC, exists.
[[nodiscard]] int identity_edge_setup(edge_context_t* eee);
// True when the edge holds an identity.
bool identity_edge_active(const edge_context_t* eee);
// True while the identity file's migration window lets community-key transforms through.
bool identity_edge_migrating(const edge_context_t* eee, time_t now);

// True when peers' sockets are learnt only from datagrams a member proved under its own key: an
// identity is held and its migration window (if any) is over. Bare REGISTERs and REGISTER_ACKs
// then never make a peer known nor move it.
bool identity_edge_proves_peers(const edge_context_t* eee, time_t now);
// Checks a path to the member owning mac at sock with an authenticated keepalive under the
// session with it; the member learns us there from it and answers in kind. False (nothing sent)
// without a session with that member.
bool identity_edge_probe(edge_context_t* eee, const uint8_t* mac, const ryx_sock_t* sock);

// Admission by a supernode whose community has a CA (ryx-identity(5), ADMISSION).
// The proof answering the challenge of len bytes at msg, for the registration reg would have made:
// its length in out, or -1 (logged) when the challenge is not for reg or no proof can be made.
[[nodiscard]] int identity_edge_prove(edge_context_t* eee, const uint8_t* msg, size_t len,
                                      const ryx_REGISTER_SUPER_t* reg, uint8_t* out, size_t cap);
// A PEER_CERT or BLOCKLIST datagram from the current supernode, whole.
void identity_edge_take_peer_cert(edge_context_t* eee, const uint8_t* msg, size_t len);
void identity_edge_take_blocklist(edge_context_t* eee, const uint8_t* msg, size_t len);
// Called by the event loop each turn, after the turn's frames are all coded (no transform call in
// flight): once a second the identity looks at its blocklist file and runs its session timers, so
// a revocation ends sessions within a second of the file's change. Nothing without an identity.
void identity_edge_tick(edge_context_t* eee, time_t now);
// The current supernode at sn acknowledged a registration: a first one, or one by another
// supernode than before, lets the sessions look for members once more (id_admitted).
void identity_edge_registered(edge_context_t* eee, const ryx_sock_t* sn);
// The longest the event loop may sleep: a second with an identity, else `longest`.
time_t identity_edge_wait(const edge_context_t* eee, time_t longest);
// The sessions' counters, for the edge's counter table; all 0 without an identity.
struct identity_counts_t {
    uint64_t handshakes_done, handshakes_refused, handshakes_shed;
    uint64_t replayed, failed_open, no_session;
};
identity_counts_t identity_edge_counts(const edge_context_t* eee);
