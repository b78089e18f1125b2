/* Layout of one ring buffer record, shared by the XDP program and user space.
 *
 * Every record is reserved at full size whatever the frame's length, so the kernel
 * side needs no variable-size reservation (which the verifier would make awkward).
 * User space reads pkt_len and only the first pkt_len bytes of packet. */
#ifndef KESTROVA_CAPTURE_EVENT_H
#define KESTROVA_CAPTURE_EVENT_H

/* 65535 bytes of the largest IPv4 datagram plus the 14-byte Ethernet header. */
#define MAX_PACKET_SIZE 65549

#ifdef __cplusplus
#include <cstdint>
typedef std::uint32_t kv_u32;
typedef std::uint8_t kv_u8;
#else
typedef unsigned int kv_u32;
typedef unsigned char kv_u8;
#endif

typedef struct tcp_event_t {
    kv_u32 pkt_len;                 /* host byte order; frame bytes copied, <= MAX_PACKET_SIZE */
    kv_u8 packet[MAX_PACKET_SIZE];  /* from the first byte of the Ethernet header */
} tcp_event_t;

#endif
