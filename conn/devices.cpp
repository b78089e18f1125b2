#include "conn/devices.hpp"

#include <algorithm>
#include <map>
#include <tuple>

namespace kestrova::conn {

std::vector<DeviceFigures> deviceFigures(const std::vector<DirectionSnapshot>& directions) {
    std::vector<DeviceFigures> out;
    for (const DirectionSnapshot& d : directions) {
        if (!d.signalTable) continue;
        const SignalNames names = d.session ? d.session->names(d.dataCacheSlot) : SignalNames{};
        // Per device of this direction: its figures and the latencies of its signals.
        // Keyed by views into the metadata `names` holds, in the order of the keys,
        // so each signal costs lookups and no strings.
        std::map<std::string_view, std::pair<DeviceFigures, std::vector<int64_t>>> byDevice;
        for (const SignalFigures& s : d.signalTable->signals) {
            // A runtime ID the cache switch left behind is no signal of the device now.
            if (names.retired(s.id)) continue;
            const SignalNames::DeviceOf n = names.deviceOf(s.id);
            auto [it, fresh] = byDevice.try_emplace(n.acronym.empty() ? n.name : n.acronym);
            DeviceFigures& f = it->second.first;
            if (fresh) {
                f.device = n.name;
                f.deviceAcronym = n.acronym;
                f.publisher = d.publisher;
                f.subscriber = d.subscriber;
                f.directionId = d.id;
            }
            ++f.signals;
            if (s.stale) ++f.stale;
            f.measurements += s.measurements;
            f.missing += s.missing;
            f.flagBits |= s.flagBits;
            if (!s.timeImplausible) it->second.second.push_back(s.latencyNs);
            if (!n.phasor.empty() && std::find(f.phasors.begin(), f.phasors.end(), n.phasor) == f.phasors.end())
                f.phasors.emplace_back(n.phasor);
        }
        for (auto& [key, entry] : byDevice) {
            DeviceFigures& f = entry.first;
            std::vector<int64_t>& lat = entry.second;
            const int64_t expected = f.measurements + f.missing;
            f.missingPercent = expected > 0 ? 100.0 * static_cast<double>(f.missing) / static_cast<double>(expected) : 0;
            if (!lat.empty()) {
                std::sort(lat.begin(), lat.end());
                f.latencyKnown = true;
                f.worstLatencyNs = lat.back();
                f.medianLatencyNs = lat[(lat.size() - 1) / 2];
            }
            out.push_back(std::move(f));
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const DeviceFigures& a, const DeviceFigures& b) {
        if (a.stale != b.stale) return a.stale > b.stale;
        if (a.missingPercent != b.missingPercent) return a.missingPercent > b.missingPercent;
        if (a.latencyKnown != b.latencyKnown) return a.latencyKnown;
        if (a.worstLatencyNs != b.worstLatencyNs) return a.worstLatencyNs > b.worstLatencyNs;
        return std::tie(a.device, a.directionId) < std::tie(b.device, b.directionId);
    });
    return out;
}

}  // namespace kestrova::conn
