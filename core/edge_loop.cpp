// The event loop: one select over the main socket, the console socket and the TAP device, each
// served at most once per turn in that order, then the periodic tasks. The receive dispatch and the
// edge's doors are forwarding/'s (doors.h). The loop
// allocates nothing: it reads into buffers on its own stack. No error inside a turn ends the loop;
// only keep_running does.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/edge.h"
#include "core/edge_metrics.h"
#include "forwarding/fast_path.h"
#include "forwarding/forwarding.h"
#include "forwarding/lane_path.h"
#include "host/clock.h"
#include "host/sockets.h"
#include "host/trace.h"
#include "identity/identity_edge.h"
#include "peers/discovery.h"
#include "peers/registration.h"
#include "transforms/transop_select.h"

static constexpr char TRACE_UNIT[] = "edge";

namespace {

void update_rate(path_stats_t* ps, time_t elapsed) {
    ps->byte_rate = ps->window_bytes / static_cast<uint32_t>(elapsed);
    ps->window_bytes = 0;
}

// The longest a turn may wait for a descriptor: the time until the next registration step is due,
// at most SELECT_TIMEOUT, and a second while pending peers have retries due within seconds.
time_t idle_wait(const edge_context_t* eee) {
    const time_t wait = identity_edge_wait(eee, discovery_has_pending(eee) ? 1 : SELECT_TIMEOUT);
    return std::min(wait, registration_due_in(eee, ryx_now()));
}

void add_fd(int fd, fd_set* set, int* max_fd) {
    if (fd < 0) return;
    FD_SET(fd, set);
    if (fd > *max_fd) *max_fd = fd;
}

}  // namespace

void edge_pick_transop_due(edge_context_t* eee, edge_loop_state* ls, time_t now) {
    // Signed difference: a clock that steps back just delays the choice.
    if (now - ls->last_transop_choice > TRANSOP_PICK_PERIOD) {
        pick_tx_transop(eee, now);
        ls->last_transop_choice = now;
    }
}

void edge_periodic(edge_context_t* eee, edge_loop_state* ls, time_t now) {
    update_supernode_reg(eee, now);
    discovery_tick(eee, now);

    if (now - eee->last_purge > PURGE_PERIOD) {
        size_t removed = hashed_purge_expired_registrations(&eee->known_peers);
        removed += hashed_purge_expired_registrations(&eee->pending_peers);
        eee->last_purge = now;
        if (removed > 0)
            TRACE(TRACE_NORMAL, "Peer removed: pending=%u, operational=%u",
                  hashed_peer_list_t_size(&eee->pending_peers), hashed_peer_list_t_size(&eee->known_peers));
    }

    if (eee->dhcp_mode && now - ls->last_dhcp_check > DHCP_CHECK_PERIOD) {
        TRACE(TRACE_NORMAL, "Re-checking dynamic IP address.");
        tuntap_get_address(&eee->device);
        ls->last_dhcp_check = now;
    }

    const time_t elapsed = now - ls->last_rate_update;
    if (elapsed >= RATE_WINDOW) {
        ls->last_rate_update = now;
        update_rate(&eee->p2p_tx, elapsed);
        update_rate(&eee->super_tx, elapsed);
        update_rate(&eee->p2p_rx, elapsed);
        update_rate(&eee->super_rx, elapsed);
    }

    identity_edge_tick(eee, now);
    edge_report_status(eee, ls, now);
    edge_metrics_tick(eee, now);
}

void readFromIPSocket(edge_context_t* eee) {
    std::array<uint8_t, RYX_PKT_BUF_SIZE> buf;
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    const ssize_t n = recvfrom(eee->main_sock, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                               &from_len);
    if (n < 0) {
        TRACE(TRACE_ERROR, "recvfrom failed with %s", strerror(errno));
        return;
    }

    // A sender of a family the overlay has no record for cannot be answered or learnt; the socket
    // only ever receives IPv4 and IPv6, so this is never seen in practice.
    ryx_sock_t sender;
    if (sock_from_sockaddr(&sender, &from, from_len) != 0) return;

    edge_dispatch(eee, buf.data(), static_cast<size_t>(n), &sender);
}

namespace {

void take_reload_request(edge_context_t* eee) {
    if (!edge_take_reload_request()) return;
    if (eee->keyfile[0] != '\0') {
        TRACE(TRACE_NORMAL, "SIGHUP: re-reading the key schedule");
        edge_reload_keys(eee);
    } else {
        TRACE(TRACE_NORMAL, "SIGHUP ignored: no key schedule file");
    }
}

void run_plain_loop(edge_context_t* eee) {
    edge_loop_state ls = {0, 0, 0, 0};

    while (keep_running) {
        take_reload_request(eee);

        fd_set readers;
        FD_ZERO(&readers);
        int max_fd = -1;
        add_fd(eee->main_sock, &readers, &max_fd);
        add_fd(eee->mgmt_sock, &readers, &max_fd);
        add_fd(eee->ctl_sock, &readers, &max_fd);
        add_fd(eee->device.fd, &readers, &max_fd);
        add_fd(registration_wake_fd(eee), &readers, &max_fd);   // a supernode lookup has finished
        timeval wait = {idle_wait(eee), 0};
        // A signal interrupts the wait with EINTR; like a time-out it serves nothing this turn.
        const int ready = select(max_fd + 1, &readers, nullptr, nullptr, &wait);

        const time_t now = ryx_now();
        edge_pick_transop_due(eee, &ls, now);

        if (ready > 0) {
            if (eee->main_sock >= 0 && FD_ISSET(eee->main_sock, &readers)) readFromIPSocket(eee);
            if (eee->mgmt_sock >= 0 && FD_ISSET(eee->mgmt_sock, &readers)) readFromMgmtSocket(eee);
            if (eee->ctl_sock >= 0 && FD_ISSET(eee->ctl_sock, &readers)) readFromControlSocket(eee);
            if (eee->device.fd >= 0 && FD_ISSET(eee->device.fd, &readers)) send_frame_to_net(eee);
        }

        edge_periodic(eee, &ls, now);
    }
}

// A batched turn can carry hundreds of datagrams from the main socket; the console gets a share
// of its own, so that a flood of the tunnel does not starve it. It stops at the first empty read
// and after a "stop".
constexpr int MGMT_READS_PER_TURN = 32;

void serve_console(edge_context_t* eee) {
    for (int i = 0; i < MGMT_READS_PER_TURN && keep_running; ++i) {
        readFromMgmtSocket(eee);
        pollfd more = {eee->mgmt_sock, POLLIN, 0};
        if (poll(&more, 1, 0) != 1 || !(more.revents & POLLIN)) return;
    }
}

// The same turn with batches: each ready descriptor is served up to a bounded amount of work, so
// the console and the timers come round at least once per batch however full the tunnel is.
void run_batched_loop(edge_context_t* eee, fast_path_t* fp) {
    edge_loop_state ls = {0, 0, 0, 0};

    while (keep_running) {
        take_reload_request(eee);

        pollfd fds[4] = {{eee->main_sock, POLLIN, 0}, {eee->mgmt_sock, POLLIN, 0}, {eee->device.fd, POLLIN, 0},
                         {eee->ctl_sock, POLLIN, 0}};   // a negative descriptor is skipped by poll
        const int ready = poll(fds, 4, static_cast<int>(idle_wait(eee) * 1000));

        const time_t now = ryx_now();
        edge_pick_transop_due(eee, &ls, now);

        if (ready > 0) {
            if (fds[0].revents & (POLLIN | POLLERR)) fast_net_to_tap(fp);
            if (fds[1].revents & POLLIN) serve_console(eee);
            if (fds[2].revents & (POLLIN | POLLERR)) fast_tap_to_net(fp);
            if (fds[3].revents & POLLIN) readFromControlSocket(eee);
        }

        edge_periodic(eee, &ls, now);
        fast_path_flush(fp);
    }
}

// With lanes the control thread carries no frames: it sleeps on the console, the control socket
// and the lanes' wake-up, and takes what they hand over. The wake-up is armed before what waits
// is served, so anything a lane posts after that wakes the poll.
void run_lanes_loop(edge_context_t* eee, fast_path_t* fp, lane_path_t* lp) {
    edge_loop_state ls = {0, 0, 0, 0};

    while (keep_running) {
        take_reload_request(eee);

        const int wake = lane_path_wake_fd(lp);
        if (lane_path_serve(lp) > 0) fast_path_publish(fp, ryx_now());   // what the decisions changed
        pollfd fds[3] = {{eee->mgmt_sock, POLLIN, 0}, {eee->ctl_sock, POLLIN, 0}, {wake, POLLIN, 0}};
        const int ready = poll(fds, 3, static_cast<int>(idle_wait(eee) * 1000));

        const time_t now = ryx_now();
        edge_pick_transop_due(eee, &ls, now);
        (void)lane_path_serve(lp);   // the counters too, before the console reads them

        if (ready > 0) {
            if (fds[0].revents & POLLIN) serve_console(eee);
            if (fds[1].revents & POLLIN) readFromControlSocket(eee);
        }

        edge_periodic(eee, &ls, now);
        fast_path_flush(fp);
        fast_path_publish(fp, now);
    }
}

// Lets go of the lanes' own queues and sockets, so that the kernel hands every flow to lane 0.
void close_lanes(edge_context_t* eee) {
    for (int i = 1; i < RYX_LANES_MAX; ++i) {
        if (eee->lane_sock[i] >= 0) close(eee->lane_sock[i]);
        if (eee->lane_tap[i] >= 0) close(eee->lane_tap[i]);
        eee->lane_sock[i] = eee->lane_tap[i] = -1;
    }
    eee->lanes = 1;
}

}  // namespace

void run_loop(edge_context_t* eee, const dataplane_settings_t& settings) {
    if (!settings.plain_path && eee->lanes > 1) {
        dataplane_settings_t one = settings;
        one.workers = 1;   // the lanes are the threads that code
        fast_path_t fp;
        lane_path_t lp;
        if (fast_path_init(&fp, eee, one) == 0) {
            fast_path_publish(&fp, ryx_now());
            if (lane_path_start(&lp, eee, &fp) == 0) {
                run_lanes_loop(eee, &fp, &lp);
                lane_path_stop(&lp);   // first: no lane reads or sends after this
                fast_path_release(&fp);
                return;
            }
            lane_path_stop(&lp);
        }
        fast_path_release(&fp);
        TRACE(TRACE_NORMAL, "Lanes not available: one lane");
    }
    if (eee->lanes > 1) close_lanes(eee);
    if (!settings.plain_path) {
        fast_path_t fp;
        if (fast_path_init(&fp, eee, settings) == 0) {
            run_batched_loop(eee, &fp);
            fast_path_release(&fp);
            return;
        }
        fast_path_release(&fp);
        tuntap_drop_offloads(&eee->device);
        TRACE(TRACE_NORMAL, "Batched data path not available: one frame per system call");
    }
    run_plain_loop(eee);
}
