// Message types of the admission of certified edges (layouts in identity/admission.h and
// ryx-identity(5)), apart from their codec so that every edge's dispatch can name them, even one
// built without libcrypto. An edge that holds no identity ignores them all, and a supernode
// without a CA for the community never sends them.
#pragma once

#include <cstdint>

constexpr uint8_t MSG_TYPE_REGISTER_CHALLENGE = 25;   // supernode -> edge
constexpr uint8_t MSG_TYPE_REGISTER_PROOF = 26;       // edge -> supernode
constexpr uint8_t MSG_TYPE_PEER_CERT = 27;            // supernode -> admitted edge
constexpr uint8_t MSG_TYPE_BLOCKLIST = 28;            // supernode -> admitted edge
constexpr uint8_t MSG_TYPE_BLOCKLIST_PART = 29;       // supernode -> admitted edge that takes parts
