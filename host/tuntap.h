// The TAP device: opens a Linux TAP interface through /dev/net/tun, configures it through
// rtnetlink (no program is run) and moves whole Ethernet frames. Owns the device descriptor until
// tuntap_close.
#pragma once

#include <cstdint>

struct tuntap_dev {
    int fd;
    uint8_t mac_addr[6];
    uint32_t ip_addr;       // network order
    uint32_t device_mask;   // network order
    char dev_name[16];
    int want_offloads;      // set by the caller before tuntap_open: ask for the offloads below
    int vnet_hdr;           // every frame on fd carries a virtio-net header (see want_offloads)
    unsigned offloads;      // the TUN_F_* flags the kernel accepted
    int want_queues;        // set by the caller before tuntap_open: above 1, a multi-queue device
    int multi_queue;        // the device was made with IFF_MULTI_QUEUE (tuntap_open_queue works)
};

// UDP segmentation offloads, as in newer <linux/if_tun.h> (TUN_F_USO4, TUN_F_USO6).
constexpr unsigned TAP_F_USO4 = 0x20;
constexpr unsigned TAP_F_USO6 = 0x40;

// want_offloads asks tuntap_open for a virtio-net header and the checksum, TCP and UDP
// segmentation offloads, each kept only where the kernel accepts it. Off by default; tuntap_read
// and tuntap_write still move plain frames either way.
// Turns the offloads off again (the header stays): for a loop that reads one frame at a time.
void tuntap_drop_offloads(tuntap_dev* tuntap);

[[nodiscard]] int tuntap_open(tuntap_dev* device, const char* dev, const char* address_mode,
                              const char* device_ip, const char* device_mask, const char* device_mac,
                              int mtu);
// Why tuntap_open failed, in words an operator can act on, from the errno it left and the
// interface name it was given ("needs root or CAP_NET_ADMIN", "in use by another process").
const char* tuntap_open_failure(int err, const char* dev);
// Lanes: one more queue of a device tuntap_open made multi-queue (want_queues above 1), as a
// descriptor of its own with the same virtio-net header and offloads as device->fd. The kernel
// hands each flow's frames to one queue (by its flow hash), so a lane reading one queue sees every
// frame of its flows in order; a frame written to any queue enters the host's stack the same way.
// The caller owns the descriptor. The descriptor, or -1 (logged) when the kernel refused it or the
// device has one queue only.
[[nodiscard]] int tuntap_open_queue(const tuntap_dev* device);
int tuntap_read(tuntap_dev* tuntap, unsigned char* buf, int len);
int tuntap_write(tuntap_dev* tuntap, const unsigned char* buf, int len);
int tuntap_close(tuntap_dev* tuntap);
uint32_t tuntap_get_address(tuntap_dev* tuntap);
