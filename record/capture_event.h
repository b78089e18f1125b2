/* Layout of one ring buffer record: the one definition the XDP program and user space
 * both build on.
 *
 * A record is a fixed header (struct tcp_event_hdr: pkt_len, ifindex, wire_tai_ns)
 * followed by pkt_len bytes of the frame. Each record in the ring is reserved with
 * only the frame it carries (TCP_EVENT_HEADER_SIZE + pkt_len, which the ring rounds
 * up to 8 bytes after its own 8-byte header). User space reads pkt_len and never
 * looks past the record. Every header field sits at its natural alignment in a ring
 * record (records start on 8 bytes). All fields are in host byte order. */
#ifndef KESTROVA_CAPTURE_EVENT_H
#define KESTROVA_CAPTURE_EVENT_H

/* The largest IPv6 packet (a 40-byte header and a 65535-byte payload) behind the
 * 14-byte Ethernet header and two VLAN tags; an IPv4 datagram is smaller. */
#define MAX_PACKET_SIZE 65597

/* Ports the kernel program filters on at once (TCP and, apart, UDP). */
#define MAX_WATCHED_PORTS 16

/* Fragmented UDP datagrams the kernel program remembers at once (their later
 * fragments follow the first into the ring), and directions it remembers as
 * carrying them. */
#define UDP_FRAG_IDS 4096
#define UDP_FRAG_PAIRS 256

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
typedef std::uint64_t kv_u64;
typedef std::uint32_t kv_u32;
typedef std::uint8_t kv_u8;
#else
typedef unsigned long long kv_u64;
typedef unsigned int kv_u32;
typedef unsigned char kv_u8;
#endif

typedef struct tcp_event_hdr {
    kv_u32 pkt_len; /* frame bytes copied after the header, <= MAX_PACKET_SIZE */
    kv_u32 ifindex; /* interface the frame arrived on */
    /* The kernel's CLOCK_TAI in nanoseconds when the XDP hook saw the frame
     * (bpf_ktime_get_tai_ns); 0: no stamp. CLOCK_TAI is the real-time clock plus the
     * kernel's TAI-UTC offset (adjtimex's `tai`, a whole number of seconds, 0 while no
     * time daemon has set it): it follows every step and slew of the wall clock, so
     * user space maps it to UTC by subtracting that offset, with no drift between the
     * stamp and the mapping. */
    kv_u64 wire_tai_ns;
} tcp_event_hdr;

/* The largest record: the header and the largest frame. */
typedef struct tcp_event_t {
    tcp_event_hdr hdr;
    kv_u8 packet[MAX_PACKET_SIZE]; /* from the first byte of the Ethernet header */
} tcp_event_t;

/* Bytes of a record before the frame. */
#define TCP_EVENT_HEADER_SIZE 16

#ifdef __cplusplus
static_assert(sizeof(tcp_event_hdr) == TCP_EVENT_HEADER_SIZE);
static_assert(offsetof(tcp_event_t, packet) == TCP_EVENT_HEADER_SIZE);
static_assert(offsetof(tcp_event_hdr, wire_tai_ns) % 8 == 0);
#else
_Static_assert(sizeof(tcp_event_hdr) == TCP_EVENT_HEADER_SIZE, "record header size");
#endif

#endif
