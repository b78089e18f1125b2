// Makers of the bodies a session reader is fed: commands, responses, end markers, and
// the payloads inside them (modes, Subscribe, signal index caches, metadata), in
// either text encoding.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "conn/connection.hpp"
#include "core/types.hpp"
#include "sttp/guid.hpp"
#include "sttp/session.hpp"

namespace kestrova::session::test {

using Bytes = std::vector<uint8_t>;

inline void put32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put64(Bytes& b, uint64_t v) {
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// ASCII text in the session encoding (UTF-8 or UTF-16LE).
inline Bytes text(const std::string& s, TextEncoding enc) {
    Bytes b;
    for (char c : s) {
        b.push_back(static_cast<uint8_t>(c));
        if (enc == TextEncoding::Utf16LE) b.push_back(0);
    }
    return b;
}

inline ConnRef direction(uint64_t id, const std::string& from, const std::string& to, const std::string& vlan = "") {
    auto c = std::make_shared<conn::Connection>();
    c->id = id;
    c->publisher = from;
    c->subscriber = to;
    c->vlan = vlan;
    return c;
}

// Both directions of one connection: the publisher's (responses) and the subscriber's
// (commands), with ids id and id+1.
struct Link {
    ConnRef pub, cmd;
};
inline Link link(uint64_t id, const std::string& publisher, const std::string& subscriber, const std::string& vlan = "") {
    return {direction(id, publisher, subscriber, vlan), direction(id + 1, subscriber, publisher, vlan)};
}

constexpr int64_t kWhen = 1740837909000000000;  // 2025-03-01 14:05:09 UTC

inline FrameBody command(const ConnRef& c, uint8_t code, const Bytes& payload = {}, int64_t when = kWhen) {
    Bytes b{code};
    append(b, payload);
    FrameBody f = FrameBody::fromBytes(std::move(b));
    f.conn = c;
    f.command = true;
    f.arrivalNs = when;
    return f;
}
inline FrameBody response(const ConnRef& c, uint8_t code, uint8_t answered, const Bytes& payload = {}) {
    Bytes b{code, answered};
    put32(b, static_cast<uint32_t>(payload.size()));
    append(b, payload);
    FrameBody f = FrameBody::fromBytes(std::move(b));
    f.conn = c;
    f.arrivalNs = kWhen;
    return f;
}
inline FrameBody raw(const ConnRef& c, Bytes b, bool isCommand) {
    FrameBody f = FrameBody::fromBytes(std::move(b));
    f.conn = c;
    f.command = isCommand;
    return f;
}
inline FrameBody endOf(const ConnRef& c) {
    FrameBody f;
    f.conn = c;
    f.end = true;
    return f;
}

inline Bytes modes(uint32_t word) {
    Bytes b;
    put32(b, word);
    return b;
}
inline Bytes lengthText(const std::string& s, TextEncoding enc) {
    Bytes t = text(s, enc), b;
    put32(b, static_cast<uint32_t>(t.size()));
    append(b, t);
    return b;
}
inline Bytes subscribe(uint8_t flags, const std::string& connectionString, TextEncoding enc) {
    Bytes b{flags};
    append(b, lengthText(connectionString, enc));
    return b;
}

inline Guid guid(int n) {
    Guid g;
    for (int i = 0; i < 16; ++i) g.bytes[i] = static_cast<uint8_t>(0x10 + i);
    g.bytes[15] = static_cast<uint8_t>(n);
    return g;
}

struct CacheRow {
    int32_t runtimeId;
    int signal;  // guid(signal)
    std::string source;
    uint64_t point;
};
// An UpdateSignalIndexCache payload: slot byte (when `slot` >= 0), then the image.
inline Bytes cache(int slot, const std::vector<CacheRow>& rows, TextEncoding enc) {
    const Guid subscriberId = guid(0xEE);
    Bytes img(subscriberId.bytes.begin(), subscriberId.bytes.end());
    put32(img, static_cast<uint32_t>(rows.size()));
    for (const CacheRow& r : rows) {
        put32(img, static_cast<uint32_t>(r.runtimeId));
        const Guid g = guid(r.signal);
        append(img, Bytes(g.bytes.begin(), g.bytes.end()));
        append(img, lengthText(r.source, enc));
        put64(img, r.point);
    }
    put32(img, 0);  // no unauthorized signals
    Bytes b;
    if (slot >= 0) b.push_back(static_cast<uint8_t>(slot));
    put32(b, static_cast<uint32_t>(img.size() + 4));
    append(b, img);
    return b;
}

struct MetaRow {
    int signal;
    std::string id, tag, acronym, device;
};
inline std::string metadataXml(const std::vector<MetaRow>& rows, const std::string& deviceName) {
    std::string x = "<DataSet>";
    for (const MetaRow& r : rows)
        x += "<MeasurementDetail><SignalID>" + guid(r.signal).text() + "</SignalID><ID>" + r.id + "</ID><PointTag>" +
             r.tag + "</PointTag><SignalAcronym>" + r.acronym + "</SignalAcronym><DeviceAcronym>" + r.device +
             "</DeviceAcronym></MeasurementDetail>";
    if (!rows.empty())
        x += "<DeviceDetail><Acronym>" + rows.front().device + "</Acronym><Name>" + deviceName + "</Name></DeviceDetail>";
    return x + "</DataSet>";
}

// Two signals of device DEV1 on source PPA, points 1 and 2.
inline std::vector<MetaRow> twoSignals() {
    return {{1, "PPA:1", "DEV1:FREQ", "FREQ", "DEV1"}, {2, "PPA:2", "DEV1:VPHM", "VPHM", "DEV1"}};
}
inline Bytes twoSignalMetadata(TextEncoding enc) { return text(metadataXml(twoSignals(), "Device One"), enc); }
inline Bytes twoSignalCache(int slot, int32_t firstId, TextEncoding enc) {
    return cache(slot, {{firstId, 1, "PPA", 1}, {firstId + 1, 2, "PPA", 2}}, enc);
}

}  // namespace kestrova::session::test
