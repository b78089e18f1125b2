// SPDX-License-Identifier: (MIT OR GPL-2.0-only)
/* Kernel half of the capture: copy every received IPv4/TCP frame whose source or
 * destination port is the watched port into the sttp_events ring buffer, and let
 * every frame go on unchanged. The monitor is passive, so each path returns
 * XDP_PASS. */
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_endian.h>

#include "capture_event.h"

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u16); /* watched port, host byte order */
} filter_port SEC(".maps");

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
#define IPV4_MIN_END (ETH_HDR_LEN + 20)

SEC("xdp")
int xdp_sttp_capture(struct xdp_md *ctx)
{
    void *data = (void *)(long)ctx->data;
    void *data_end = (void *)(long)ctx->data_end;
    unsigned char *p = data;

    if (data + ETH_HDR_LEN > data_end)
        return XDP_PASS;
    if (p[12] != 0x08 || p[13] != 0x00) /* EtherType IPv4, network order */
        return XDP_PASS;
    if (data + IPV4_MIN_END > data_end)
        return XDP_PASS;
    if (p[ETH_HDR_LEN + 9] != 6) /* IPPROTO_TCP */
        return XDP_PASS;

    /* Only the IHL is read. A value below 5 puts the "TCP header" inside the IPv4
     * header; such a frame may be captured and user space's decoder rejects it. */
    __u32 ihl_bytes = (p[ETH_HDR_LEN] & 0x0f) * 4;
    unsigned char *tcp = p + ETH_HDR_LEN + ihl_bytes;
    if ((void *)(tcp + 20) > data_end)
        return XDP_PASS;

    __u32 key = 0;
    __u16 *port = bpf_map_lookup_elem(&filter_port, &key);
    if (!port)
        return XDP_PASS;

    __u16 sport = ((__u16)tcp[0] << 8) | tcp[1];
    __u16 dport = ((__u16)tcp[2] << 8) | tcp[3];
    if (sport != *port && dport != *port)
        return XDP_PASS;

    tcp_event_t *ev = bpf_ringbuf_reserve(&sttp_events, sizeof(tcp_event_t), 0);
    if (!ev) {
        __u64 *drops = bpf_map_lookup_elem(&drop_count, &key);
        if (drops)
            __sync_fetch_and_add(drops, 1);
        return XDP_PASS;
    }

    __u64 len = (__u64)(data_end - data);
    if (len > MAX_PACKET_SIZE)
        len = MAX_PACKET_SIZE;
    ev->pkt_len = (__u32)len;
    /* In generic mode the whole linear frame lies at data; a failing copy still
     * submits the record with the length above, as the reader expects. */
    bpf_probe_read_kernel(ev->packet, (__u32)len, data);
    bpf_ringbuf_submit(ev, 0);
    return XDP_PASS;
}

char LICENSE[] SEC("license") = "Dual MIT/GPL";
