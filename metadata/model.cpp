#include "metadata/metadata.hpp"

namespace kestrova::meta {

namespace {
std::size_t heapOf(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }
}  // namespace

void Metadata::index() {
    bySignalId.clear();
    byKey.clear();
    deviceByAcronym.clear();
    bySignalId.reserve(measurements.size());
    byKey.reserve(measurements.size());
    for (uint32_t i = 0; i < measurements.size(); ++i) {
        const Measurement& m = measurements[i];
        if (!m.signalId.isNull()) bySignalId.emplace(m.signalId, i);
        if (!m.id.empty()) byKey.emplace(m.id, i);
    }
    deviceByAcronym.reserve(devices.size());
    for (uint32_t i = 0; i < devices.size(); ++i)
        if (!devices[i].acronym.empty()) deviceByAcronym.emplace(devices[i].acronym, i);
    phasorsByDevice.clear();
    for (uint32_t i = 0; i < phasors.size(); ++i) phasorsByDevice[phasors[i].deviceAcronym].push_back(i);
}

const Measurement* Metadata::bySignal(const Guid& g) const {
    auto it = bySignalId.find(g);
    return it == bySignalId.end() ? nullptr : &measurements[it->second];
}

const Measurement* Metadata::byIdKey(std::string_view key) const {
    auto it = byKey.find(std::string(key));
    return it == byKey.end() ? nullptr : &measurements[it->second];
}

const Device* Metadata::device(std::string_view acronym) const {
    auto it = deviceByAcronym.find(std::string(acronym));
    return it == deviceByAcronym.end() ? nullptr : &devices[it->second];
}

const Phasor* Metadata::phasor(std::string_view deviceAcronym, int sourceIndex) const {
    auto it = phasorsByDevice.find(std::string(deviceAcronym));
    if (it == phasorsByDevice.end()) return nullptr;
    // A device's phasors are few.
    for (uint32_t i : it->second)
        if (phasors[i].sourceIndex == sourceIndex) return &phasors[i];
    return nullptr;
}

std::size_t Metadata::bytes() const {
    std::size_t n = sizeof *this + measurements.capacity() * sizeof(Measurement) + devices.capacity() * sizeof(Device) +
                    phasors.capacity() * sizeof(Phasor);
    for (const Measurement& m : measurements)
        n += heapOf(m.id) + heapOf(m.pointTag) + heapOf(m.signalReference) + heapOf(m.signalAcronym) +
             heapOf(m.deviceAcronym) + heapOf(m.description);
    for (const Device& d : devices)
        n += heapOf(d.acronym) + heapOf(d.name) + heapOf(d.uniqueId) + heapOf(d.parentAcronym) + heapOf(d.vendorAcronym);
    for (const Phasor& p : phasors) n += heapOf(p.deviceAcronym) + heapOf(p.label) + heapOf(p.type) + heapOf(p.phase);
    // Index nodes: a key, a value and the node's links, per entry.
    n += bySignalId.size() * (sizeof(Guid) + 4 + 2 * sizeof(void*));
    n += byKey.size() * (sizeof(std::string) + 4 + 2 * sizeof(void*));
    for (const auto& [k, v] : byKey) n += heapOf(k);
    n += deviceByAcronym.size() * (sizeof(std::string) + 4 + 2 * sizeof(void*));
    for (const auto& [k, v] : phasorsByDevice)
        n += sizeof(std::string) + heapOf(k) + sizeof(v) + v.capacity() * sizeof(uint32_t) + 2 * sizeof(void*);
    return n;
}

}  // namespace kestrova::meta
