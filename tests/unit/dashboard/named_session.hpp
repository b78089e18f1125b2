// Sessions that name signals, for the tests of the views that show names: a signal
// index cache of given runtime IDs (keys PPA:<id>) and metadata rows for some of them.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "conn/session.hpp"
#include "metadata/metadata.hpp"
#include "sttp/guid.hpp"
#include "sttp/signal_cache.hpp"

namespace kestrova::test {

inline Guid signalGuid(uint32_t id) {
    Guid g;
    g.bytes[0] = 0x5A;
    g.bytes[14] = static_cast<uint8_t>(id >> 8);
    g.bytes[15] = static_cast<uint8_t>(id);
    return g;
}

inline std::shared_ptr<const SignalCache> cacheOf(std::vector<uint32_t> ids, int slot = 0) {
    auto c = std::make_shared<SignalCache>();
    c->slot = slot;
    for (uint32_t id : ids) c->entries.push_back({static_cast<int32_t>(id), signalGuid(id), "PPA", id});
    c->index();
    return c;
}

// One metadata row: runtime ID `id`'s signal, named `tag` (empty: no point tag),
// of device `device` (its name "<device> PMU" unless `deviceName` is given),
// phasor `phasor` of that device (0: none, else labelled "<device> phasor <n>").
struct MetaRow {
    uint32_t id;
    std::string tag, kind, device;
    int phasor = 0;
    std::string deviceName = "";
};

inline std::shared_ptr<const meta::Metadata> metadataOf(const std::vector<MetaRow>& rows) {
    auto m = std::make_shared<meta::Metadata>();
    std::set<std::string> devices;
    std::set<std::pair<std::string, int>> phasors;
    for (const MetaRow& r : rows) {
        meta::Measurement x;
        x.signalId = signalGuid(r.id);
        x.id = "PPA:" + std::to_string(r.id);
        x.pointTag = r.tag;
        x.signalAcronym = r.kind;
        x.deviceAcronym = r.device;
        x.phasorSourceIndex = r.phasor;
        m->measurements.push_back(x);
        if (!r.device.empty() && devices.insert(r.device).second)
            m->devices.push_back({r.device, r.deviceName.empty() ? r.device + " PMU" : r.deviceName});
        if (r.phasor > 0 && phasors.insert({r.device, r.phasor}).second)
            m->phasors.push_back({r.device, r.device + " phasor " + std::to_string(r.phasor), "V", "+", r.phasor});
    }
    m->index();
    return m;
}

// A session with a cache of `cached` and, unless `rows` is null, that metadata.
inline std::shared_ptr<conn::Session> namedSession(std::vector<uint32_t> cached, const std::vector<MetaRow>* rows) {
    auto s = std::make_shared<conn::Session>();
    if (!cached.empty()) s->setCache(cacheOf(std::move(cached)));
    if (rows) s->setMetadata(metadataOf(*rows), conn::MetadataSource::Session);
    return s;
}

}  // namespace kestrova::test
