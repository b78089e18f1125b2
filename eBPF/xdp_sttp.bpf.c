// SPDX-License-Identifier: (MIT OR GPL-2.0-only)
/* Kernel half of the capture: copy every received TCP frame (IPv4 or IPv6, untagged,
 * with one 802.1Q tag, or with an 802.1ad or 0x9100 service tag over an 802.1Q tag)
 * whose source or destination port is one of the watched ports into the sttp_events
 * ring buffer, and let every frame go on unchanged. The monitor is passive, so each
 * path returns XDP_PASS. */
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
        if (p[l3 + 9] != 6) /* IPPROTO_TCP */
            return XDP_PASS;
        /* Only the IHL is read. A value below 5 puts the "TCP header" inside the IPv4
         * header; such a frame may be captured and user space's decoder rejects it. */
        l4 = l3 + (p[l3] & 0x0f) * 4;
    } else if (ether_type == 0x86dd) {
        l4 = ipv6_tcp_offset(p, data_end, l3);
        if (!l4)
            return XDP_PASS;
    } else {
        return XDP_PASS;
    }
    /* Bounded for the verifier: no header chain reaches this far into a frame. */
    if (l4 > 2048)
        return XDP_PASS;
    unsigned char *tcp = p + l4;
    if ((void *)(tcp + 20) > data_end)
        return XDP_PASS;

    __u32 key = 0;
    __u16 sport = ((__u16)tcp[0] << 8) | tcp[1];
    __u16 dport = ((__u16)tcp[2] << 8) | tcp[3];
    if (!port_watched(sport) && !port_watched(dport))
        return XDP_PASS;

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
