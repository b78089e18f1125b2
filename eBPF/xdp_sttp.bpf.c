// SPDX-License-Identifier: (MIT OR GPL-2.0-only)
/* Kernel half of the capture: copy every received TCP frame (IPv4 or IPv6, untagged,
 * with one 802.1Q tag, or with an 802.1ad or 0x9100 service tag over an 802.1Q tag)
 * whose source or destination port is one of the watched ports into the sttp_events
 * ring buffer, and let every frame go on unchanged. The monitor is passive, so each
 * path returns XDP_PASS.
 *
 * UDP datagrams (a subscriber's data channel) are copied the same way when a port of
 * theirs is in udp_ports, and so are the IP fragments of such datagrams: only the
 * first fragment carries the ports, so its (addresses, IP id) are remembered for a
 * short while and the later fragments of that id follow it into the ring. */
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_endian.h>

#include "record/capture_event.h"

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, MAX_WATCHED_PORTS);
    __type(key, __u16);  /* watched port, host byte order */
    __type(value, __u8); /* present means watched; the value is not looked at */
} filter_ports SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, MAX_WATCHED_PORTS);
    __type(key, __u16);  /* watched UDP port, host byte order */
    __type(value, __u8); /* present means watched; the value is not looked at */
} udp_ports SEC(".maps");

/* One fragmented datagram or one direction between two hosts. IPv4 addresses take
 * the first 4 bytes of each array and leave the rest zero. */
struct frag_key {
    __u8 src[16];
    __u8 dst[16];
    __u32 id;     /* IPv4 identification or IPv6 fragment id; 0 in a frag_pairs key */
    __u8 family;  /* 4 or 6 */
    __u8 proto;   /* 17 */
    __u8 pad[2];
};

/* Datagrams whose first fragment was copied: later fragments of the same id follow
 * it. An LRU map, so a first fragment whose other fragments never come only ever
 * takes a slot until newer datagrams need it. Value: the first fragment's time
 * (CLOCK_MONOTONIC ns). */
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, UDP_FRAG_IDS);
    __type(key, struct frag_key);
    __type(value, __u64);
} frag_ids SEC(".maps");

/* Directions (source, destination) that sent a watched fragmented datagram, with the
 * time of the last one: the fallback for a fragment that overtook its first (below). */
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, UDP_FRAG_PAIRS);
    __type(key, struct frag_key);
    __type(value, __u64);
} frag_pairs SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 1 << 27); /* 128 MiB */
} sttp_events SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u64); /* frames that found no room in the ring, per CPU */
} drop_count SEC(".maps");

#define ETH_HDR_LEN 14
#define VLAN_TAG_LEN 4
#define IPV6_HDR_LEN 40
/* IPv6 extension headers walked before giving up on a frame: hop-by-hop, routing and
 * destination options may each appear, and a sender rarely stacks more. */
#define IPV6_MAX_EXT 4

/* Copies the constant n bytes at src to offset off of the record's packet field. A
 * record reserved through a dynptr is written through slices of constant size. */
static __always_inline void copy_slice(struct bpf_dynptr *rec, __u32 off, const void *src, __u32 n)
{
    void *slice = bpf_dynptr_data(rec, TCP_EVENT_HEADER_SIZE + off, n);
    if (slice)
        bpf_probe_read_kernel(slice, n, src);
}

/* Copies the len frame bytes at data into the record with copies of constant size.
 * With p the largest power of two not above len, the p bytes from the start and the
 * p bytes that end at len cover the frame (len < 2p): any length costs two copies of
 * at most twice its bytes, and the size classes form a chain the verifier walks
 * once each, with no loop. In generic mode the frame, however it arrived, lies
 * linear at data, so a kernel-memory copy from data reaches all of it. A failing
 * copy leaves its bytes unwritten and the record is still submitted. */
static __always_inline void copy_frame(struct bpf_dynptr *rec, const unsigned char *data, __u32 len)
{
#define COPY_CLASS(p)                                                \
    if (len >= (p)) {                                                \
        copy_slice(rec, 0, data, (p));                               \
        copy_slice(rec, len - (p), data + (len - (p)), (p));         \
        return;                                                      \
    }
    COPY_CLASS(65536) COPY_CLASS(32768) COPY_CLASS(16384) COPY_CLASS(8192)
    COPY_CLASS(4096) COPY_CLASS(2048) COPY_CLASS(1024) COPY_CLASS(512)
    COPY_CLASS(256) COPY_CLASS(128) COPY_CLASS(64) COPY_CLASS(32)
    COPY_CLASS(16) COPY_CLASS(8) COPY_CLASS(4) COPY_CLASS(2) COPY_CLASS(1)
#undef COPY_CLASS
}

/* Offset of the network header past the Ethernet header and its VLAN tags, and the
 * EtherType found there; 0 for a frame we do not capture: a truncated tag, an outer
 * service tag not followed by an 802.1Q tag, or more than two tags. */
static __always_inline __u32 network_offset(unsigned char *p, void *data_end, __u16 *ether_type)
{
    if ((void *)(p + ETH_HDR_LEN) > data_end)
        return 0;
    __u16 type = ((__u16)p[12] << 8) | p[13];
    __u32 off = ETH_HDR_LEN;
    if (type == 0x88a8 || type == 0x9100) {
        if ((void *)(p + off + VLAN_TAG_LEN) > data_end)
            return 0;
        type = ((__u16)p[off + 2] << 8) | p[off + 3];
        off += VLAN_TAG_LEN;
        if (type != 0x8100)
            return 0;
    }
    if (type == 0x8100) {
        if ((void *)(p + off + VLAN_TAG_LEN) > data_end)
            return 0;
        type = ((__u16)p[off + 2] << 8) | p[off + 3];
        off += VLAN_TAG_LEN;
    }
    *ether_type = type;
    return off;
}

/* Offset of the TCP header of an IPv6 packet at l3, past the extension headers that
 * may precede it; 0 when there is none within IPV6_MAX_EXT of them (another protocol,
 * a fragment, a header cut short). A fragment is skipped like IPv4 fragments are: only
 * the first carries the ports and reassembly is not this monitor's business. */
static __always_inline __u32 ipv6_tcp_offset(unsigned char *p, void *data_end, __u32 l3)
{
    if ((void *)(p + l3 + IPV6_HDR_LEN) > data_end)
        return 0;
    __u8 next = p[l3 + 6];
    __u32 off = l3 + IPV6_HDR_LEN;
#pragma unroll
    for (int i = 0; i < IPV6_MAX_EXT; i++) {
        if (next == 6) /* IPPROTO_TCP */
            return off;
        if (next != 0 && next != 43 && next != 60) /* hop-by-hop, routing, destination */
            return 0;
        /* Checked and read through one pointer: the verifier tracks the bound on
         * that pointer, not on the offset it was made from. */
        unsigned char *ext = p + off;
        if ((void *)(ext + 2) > data_end)
            return 0;
        next = ext[0];
        off += ((__u32)ext[1] + 1) * 8;
    }
    return next == 6 ? off : 0;
}

static __always_inline int port_watched(__u16 port)
{
    return bpf_map_lookup_elem(&filter_ports, &port) != NULL;
}

static __always_inline int udp_port_watched(__u16 port)
{
    return bpf_map_lookup_elem(&udp_ports, &port) != NULL;
}

#define IPPROTO_UDP_ 17
#define IPV6_FRAGMENT_HDR 44
/* A later fragment is taken for its datagram's only while the first is this recent:
 * a datagram's fragments leave the sender back to back, and an IPv4 id (16 bits)
 * is not reused between two hosts that soon even at line rate. */
#define FRAG_FOLLOW_NS 2000000000ULL
/* A direction counts as carrying watched datagrams for this long after its last one. */
#define FRAG_PAIR_NS 1000000000ULL

/* What the UDP path found in a frame's network header. */
struct udp_view {
    __u32 l4;     /* offset of the UDP header (first fragment or whole datagram); 0: none */
    __u32 id;     /* fragment id */
    __u8 frag;    /* 0: not a fragment, 1: the first fragment, 2: a later one */
};

/* Decides for a UDP frame (or a fragment of a UDP datagram) whether it is copied.
 * The key's addresses and family are set by the caller.
 *
 * A whole datagram or a first fragment is copied when a port of it is watched; a
 * first fragment is then remembered by (addresses, id, protocol) and its direction
 * marked. A later fragment is copied when its id is remembered and recent. A later
 * fragment that overtook its first (a reordering link, or a sender that sends the
 * last fragment first) finds no id yet: it is copied when its direction sent a
 * watched fragmented datagram within the last second. That costs nothing on
 * directions that never carried one (one map lookup per non-first UDP fragment) and
 * at most the other fragmented UDP traffic between the very hosts of a data channel
 * where it does, which user space drops as incomplete after its timeout; the price
 * is that the first datagram of a direction loses the fragments that overtook its
 * first one. Copying every non-first fragment toward a watched host would cost more
 * on a busy host and gain only that first datagram. */
static __always_inline int udp_wanted(unsigned char *p, void *data_end, struct udp_view *v, struct frag_key *k)
{
    __u64 now = bpf_ktime_get_ns();
    if (v->frag == 2) {
        __u64 *first = bpf_map_lookup_elem(&frag_ids, k);
        if (first && now - *first < FRAG_FOLLOW_NS)
            return 1;
        __u32 id = k->id;
        k->id = 0;
        __u64 *last = bpf_map_lookup_elem(&frag_pairs, k);
        k->id = id;
        return last && now - *last < FRAG_PAIR_NS;
    }
    if (v->l4 > 2048)
        return 0;
    unsigned char *udp = p + v->l4;
    if ((void *)(udp + 8) > data_end)
        return 0;
    __u16 sport = ((__u16)udp[0] << 8) | udp[1];
    __u16 dport = ((__u16)udp[2] << 8) | udp[3];
    if (!udp_port_watched(sport) && !udp_port_watched(dport))
        return 0;
    if (v->frag == 1) {
        bpf_map_update_elem(&frag_ids, k, &now, BPF_ANY);
        __u32 id = k->id;
        k->id = 0;
        bpf_map_update_elem(&frag_pairs, k, &now, BPF_ANY);
        k->id = id;
    }
    return 1;
}

/* The UDP header offset or fragment of an IPv6 packet at l3, past the extension
 * headers (a fragment header among them) that may precede it, within IPV6_MAX_EXT;
 * 0 for anything else. Sets the key's id for a fragment. */
static __always_inline int ipv6_udp(unsigned char *p, void *data_end, __u32 l3, struct udp_view *v, struct frag_key *k)
{
    if ((void *)(p + l3 + IPV6_HDR_LEN) > data_end)
        return 0;
    __u8 next = p[l3 + 6];
    __u32 off = l3 + IPV6_HDR_LEN;
    /* A bounded loop rather than an unrolled one: the early ends stop the unroller. */
    for (int i = 0; i < IPV6_MAX_EXT; i++) {
        if (next == IPPROTO_UDP_)
            break;
        if (off > 2048)
            return 0;
        unsigned char *ext = p + off;
        if (next == IPV6_FRAGMENT_HDR) {
            if ((void *)(ext + 8) > data_end)
                return 0;
            if (ext[0] != IPPROTO_UDP_)
                return 0;
            __u16 off_more = ((__u16)ext[2] << 8) | ext[3];
            k->id = ((__u32)ext[4] << 24) | ((__u32)ext[5] << 16) | ((__u32)ext[6] << 8) | ext[7];
            if (off_more & 0xfff8) {
                v->frag = 2;
                return 1;
            }
            if (off_more & 1)
                v->frag = 1;
            v->l4 = off + 8;
            return 1;
        }
        if (next != 0 && next != 43 && next != 60)
            return 0;
        if ((void *)(ext + 2) > data_end)
            return 0;
        next = ext[0];
        off += ((__u32)ext[1] + 1) * 8;
    }
    if (next != IPPROTO_UDP_)
        return 0;
    v->l4 = off;
    return 1;
}

/* Copies the 4- or 16-byte addresses at a into the key. */
static __always_inline void key_addrs(struct frag_key *k, const unsigned char *a, int n)
{
#pragma unroll
    for (int i = 0; i < 16; i++) {
        if (i < n) {
            k->src[i] = a[i];
            k->dst[i] = a[n + i];
        }
    }
}

/* An IPv4 packet at l3 (its fixed header present) whose protocol is UDP. */
static __noinline int capture_udp4(unsigned char *p, void *data_end, __u32 l3)
{
    if ((void *)(p + l3 + 20) > data_end)
        return 0;
    struct frag_key k = {};
    struct udp_view v = {};
    key_addrs(&k, p + l3 + 12, 4);
    k.family = 4;
    k.proto = IPPROTO_UDP_;
    __u16 frag = ((__u16)p[l3 + 6] << 8) | p[l3 + 7];
    if (frag & 0x1fff) {
        v.frag = 2;
    } else {
        if (frag & 0x2000)
            v.frag = 1;
        v.l4 = l3 + (p[l3] & 0x0f) * 4;
    }
    k.id = ((__u32)p[l3 + 4] << 8) | p[l3 + 5];
    return udp_wanted(p, data_end, &v, &k);
}

/* An IPv6 packet at l3 that carries no TCP header: a UDP datagram or a fragment of
 * one, or something this program leaves alone. */
static __noinline int capture_udp6(unsigned char *p, void *data_end, __u32 l3)
{
    if ((void *)(p + l3 + IPV6_HDR_LEN) > data_end)
        return 0;
    struct frag_key k = {};
    struct udp_view v = {};
    key_addrs(&k, p + l3 + 8, 16);
    k.family = 6;
    k.proto = IPPROTO_UDP_;
    if (!ipv6_udp(p, data_end, l3, &v, &k))
        return 0;
    return udp_wanted(p, data_end, &v, &k);
}

SEC("xdp")
int xdp_sttp_capture(struct xdp_md *ctx)
{
    void *data = (void *)(long)ctx->data;
    void *data_end = (void *)(long)ctx->data_end;
    unsigned char *p = data;

    __u16 ether_type = 0;
    __u32 l3 = network_offset(p, data_end, &ether_type);
    if (!l3)
        return XDP_PASS;

    __u32 l4;
    if (ether_type == 0x0800) {
        if ((void *)(p + l3 + 20) > data_end)
            return XDP_PASS;
        if (p[l3 + 9] == IPPROTO_UDP_) {
            if (!capture_udp4(p, data_end, l3))
                return XDP_PASS;
            goto record;
        }
        if (p[l3 + 9] != 6) /* IPPROTO_TCP */
            return XDP_PASS;
        /* Only the IHL is read. A value below 5 puts the "TCP header" inside the IPv4
         * header; such a frame may be captured and user space's decoder rejects it. */
        l4 = l3 + (p[l3] & 0x0f) * 4;
    } else if (ether_type == 0x86dd) {
        l4 = ipv6_tcp_offset(p, data_end, l3);
        if (!l4) {
            if (!capture_udp6(p, data_end, l3))
                return XDP_PASS;
            goto record;
        }
    } else {
        return XDP_PASS;
    }
    {
        /* Bounded for the verifier: no header chain reaches this far into a frame. */
        if (l4 > 2048)
            return XDP_PASS;
        unsigned char *tcp = p + l4;
        if ((void *)(tcp + 20) > data_end)
            return XDP_PASS;

        __u16 sport = ((__u16)tcp[0] << 8) | tcp[1];
        __u16 dport = ((__u16)tcp[2] << 8) | tcp[3];
        if (!port_watched(sport) && !port_watched(dport))
            return XDP_PASS;
    }

record:;
    __u32 key = 0;

    /* The wire time: when the frame reached the hook, not when user space gets to
     * read it. Latency is measured from here, so whatever the monitor itself spends
     * (a queue, a stop, a busy CPU) never adds to it. CLOCK_TAI because it is the
     * wall clock plus a whole-second offset that user space subtracts (see
     * record/capture_event.h); the helper is there for every program type from 6.1 on. */
    __u64 wire = bpf_ktime_get_tai_ns();

    __u64 len = (__u64)(data_end - data);
    if (len > MAX_PACKET_SIZE)
        len = MAX_PACKET_SIZE;

    /* The record takes what this frame needs and no more: its header (with the wire
     * time) and len frame bytes (the ring adds its 8-byte header and rounds up to 8
     * bytes). A 200-byte frame then costs the ring 224 bytes instead of a slot sized
     * for the largest frame, so a consumer held off the CPU for a while finds its
     * frames still there. A reservation of variable size needs a dynptr, and the
     * kernel wants that dynptr released even when the reservation failed. */
    struct bpf_dynptr rec;
    if (bpf_ringbuf_reserve_dynptr(&sttp_events, (__u32)(TCP_EVENT_HEADER_SIZE + len), 0, &rec)) {
        bpf_ringbuf_discard_dynptr(&rec, 0);
        __u64 *drops = bpf_map_lookup_elem(&drop_count, &key);
        if (drops)
            __sync_fetch_and_add(drops, 1);
        return XDP_PASS;
    }

    struct tcp_event_hdr *hdr = bpf_dynptr_data(&rec, 0, sizeof(*hdr));
    if (!hdr) { /* cannot happen: every record has room for its header */
        bpf_ringbuf_discard_dynptr(&rec, 0);
        return XDP_PASS;
    }
    hdr->pkt_len = (__u32)len;
    hdr->ifindex = ctx->ingress_ifindex;
    hdr->wire_tai_ns = wire;
    copy_frame(&rec, p, (__u32)len);
    bpf_ringbuf_submit_dynptr(&rec, 0);
    return XDP_PASS;
}

char LICENSE[] SEC("license") = "Dual MIT/GPL";
