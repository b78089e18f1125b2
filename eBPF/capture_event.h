/* Layout of one ring buffer record, shared by the XDP program and user space.
 *
 * The structure describes the largest record. Each record in the ring is reserved
 * with only the frame it carries: the 8-byte wire time, the 4-byte pkt_len and
 * pkt_len bytes of packet (TCP_EVENT_HEADER_SIZE + pkt_len, which the ring rounds up
 * to 8 bytes after its own 8-byte header). User space reads pkt_len and never looks
 * past the record.
 *
 * The wire time comes first so that both header fields sit at their natural
 * alignment in a ring record (records start on 8 bytes) without a hole: the frame
 * follows at byte 12. */
#ifndef KESTROVA_CAPTURE_EVENT_H
#define KESTROVA_CAPTURE_EVENT_H

/* 65535 bytes of the largest IPv4 datagram plus the 14-byte Ethernet header. */
#define MAX_PACKET_SIZE 65549

#ifdef __cplusplus
#include <cstdint>
typedef std::uint64_t kv_u64;
typedef std::uint32_t kv_u32;
typedef std::uint8_t kv_u8;
#else
typedef unsigned long long kv_u64;
typedef unsigned int kv_u32;
typedef unsigned char kv_u8;
#endif

/* Bytes of a record before the frame: wire_tai_ns and pkt_len. */
#define TCP_EVENT_HEADER_SIZE 12
/* Where pkt_len sits in a record. */
#define TCP_EVENT_PKT_LEN_OFFSET 8

typedef struct tcp_event_t {
    /* The kernel's CLOCK_TAI in nanoseconds when the XDP hook saw the frame
     * (bpf_ktime_get_tai_ns). CLOCK_TAI is the real-time clock plus the kernel's
     * TAI-UTC offset (adjtimex's `tai`, a whole number of seconds, 0 while no time
     * daemon has set it): it follows every step and slew of the wall clock, so user
     * space maps it to UTC by subtracting that offset, with no drift between the
     * stamp and the mapping. Host byte order. */
    kv_u64 wire_tai_ns;
    kv_u32 pkt_len;                 /* host byte order; frame bytes copied, <= MAX_PACKET_SIZE */
    kv_u8 packet[MAX_PACKET_SIZE];  /* from the first byte of the Ethernet header */
} tcp_event_t;

#endif
