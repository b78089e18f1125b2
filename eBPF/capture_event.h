/* Layout of one ring buffer record, shared by the XDP program and user space.
 *
 * The structure describes the largest record. Each record in the ring is reserved
 * with only the frame it carries: the 4-byte pkt_len and pkt_len bytes of packet
 * (TCP_EVENT_HEADER_SIZE + pkt_len, which the ring rounds up to 8 bytes after its
 * own 8-byte header). User space reads pkt_len and never looks past the record. */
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

/* Bytes of a record before the frame: pkt_len. */
#define TCP_EVENT_HEADER_SIZE 4

typedef struct tcp_event_t {
    kv_u32 pkt_len;                 /* host byte order; frame bytes copied, <= MAX_PACKET_SIZE */
    kv_u8 packet[MAX_PACKET_SIZE];  /* from the first byte of the Ethernet header */
} tcp_event_t;

#endif
