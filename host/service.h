// The service manager's side channel: state lines such as "READY=1", "STOPPING=1" or
// "STATUS=registered with supernode ..." sent to the socket $NOTIFY_SOCKET names. With libsystemd
// this is sd_notify; without it the same datagram is sent by hand.
#pragma once

// A no-op returning 0 when NOTIFY_SOCKET is not set, 0 once the line is sent, -1 (after a warning)
// when the socket cannot be used.
int service_notify(const char* state);
