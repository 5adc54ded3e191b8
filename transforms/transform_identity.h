// The member-identity transform (identifier 5): frames travel in data messages of a Noise session
// per pair of members, and the handshakes that make the sessions travel in PACKETs of the same
// transform. Its settings come from an identity file (ryx-identity(5)) named by a key-schedule
// entry of transform 5 or by the environment. The control thread alone calls everything here and the
// record's operations, except those the thread contract of transop.h lets the data path run on any
// thread (the seal of encode, decode_open).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "identity/session.h"
#include "transforms/transop.h"

// What an identity file says, read once.
struct identity_file_t {
    char key[256], cert[256], ca[256], blocklist[256];   // paths; blocklist may be empty
    noise_aead_t aead;
    int64_t migration_until;   // community-key transforms still taken and sent until then; 0: never
};
// Lines "key PATH", "cert PATH", "ca PATH", "blocklist PATH", "aead chachapoly|aesgcm",
// "migration-until SECONDS"; '#' starts a comment. -1 with a one-line reason logged.
[[nodiscard]] int identity_file_read(const char* path, identity_file_t* out);

// Loads the files an identity file names; until this succeeds the record sends and takes nothing.
[[nodiscard]] int transop_identity_configure(transop_t* op, const char* identity_path, time_t now);
// Where handshake messages and broadcast copies go out, the MAC they come from, and the clear
// parts of the PACKETs that carry them (the 16 bytes of the community, the message type), which
// the messages the sessions seal themselves (keepalives) bind as frames do.
void transop_identity_set_link(transop_t* op, const uint8_t* own_mac, const uint8_t* community, uint8_t msg_type,
                               void* owner, id_send_f send);
// Where a cookie reply goes under load: back to the socket the initiation came from (the
// ryx_sock_t the data path gave with it). Without one, initiations past the rate cap are dropped.
void transop_identity_set_reply(transop_t* op, id_reply_f reply);
// Reads the blocklist file again; a newer list ends the sessions of the certificates it names.
// 1 when a newer list was taken, 0 when none was newer, -1 on a bad file.
int transop_identity_reload_blocklist(transop_t* op);
// A blocklist as the CA signed it (handed on by a supernode): taken when the CA signed it and it is
// newer than the one held, which ends the sessions of the certificates it names. 1 when taken, 0
// when not newer, -1 when not signed by the community CA.
int transop_identity_take_blocklist(transop_t* op, std::span<const uint8_t> bytes);
// The blocklist in parts the identity is putting together (null without an identity).
struct adm_assembly_t;
adm_assembly_t* transop_identity_parts(transop_t* op);
// The member's identity once configured (its key pair, certificate, CA and blocklist); else null.
const identity_t* transop_identity_self(const transop_t* op);
// The identity's timers, where no data-path call is in flight (as for tick): at most once per
// second of now, a changed blocklist file is read (and a newer list ends its sessions at once),
// and the sessions' timers run (rekeys, retries, ends).
void transop_identity_periodic(transop_t* op, time_t now);
// The supernode with the key sn (not 0, stable for one socket) registered the edge: the sessions'
// id_admitted. The discovery it may make goes out in the next periodic call.
void transop_identity_admitted(transop_t* op, uint64_t sn);
// The certificate a supernode's PEER_CERT names for mac (id_name_cert): how many members' sessions
// it ended for holding mac under another one.
int transop_identity_name_cert(transop_t* op, const uint8_t* mac, const cert_fp_t& fp);
// A keepalive to the member owning mac under its current session, as id_keepalive_to makes it:
// its length in out (eth: the clear Ethernet header to send it behind), or 0 without a session.
int transop_identity_keepalive(transop_t* op, const uint8_t* mac, uint8_t* eth, uint8_t* out, size_t cap, time_t now);
// True once configured; migration_until as the identity file gave it.
const id_stats_t* transop_identity_stats(const transop_t* op);
id_table_t* transop_identity_table(transop_t* op);   // tests
