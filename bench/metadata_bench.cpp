// Reading a large publisher's metadata: 100,000 measurements of 10,000 devices (ten
// signals each, a status word among them) and 10,000 phasors, with the columns and
// indentation a data-set writer gives them, plain and GZip, UTF-8 and UTF-16LE. Reports
// the time of one parse, the size of the document, what the result holds
// (Metadata::bytes) and the peak of the C++ heap during the parse (a counting operator
// new: the rows, their strings and the indexes; expat's and zlib's own buffers, a few
// hundred KiB, come from malloc and are not in it).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "metadata/metadata.hpp"

namespace {

std::atomic<std::size_t> heapNow{0};
std::atomic<std::size_t> heapPeak{0};

void noteAlloc(void* p) {
    const std::size_t now = heapNow.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
    std::size_t peak = heapPeak.load(std::memory_order_relaxed);
    while (now > peak && !heapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    noteAlloc(p);
    return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
// The pointers came from malloc above: free is their match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    if (!p) return;
    heapNow.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}
#pragma GCC diagnostic pop
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace kestrova;
constexpr int kDevices = 10000;
constexpr int kPerDevice = 10;
constexpr const char* kKinds[kPerDevice] = {"FREQ", "DFDT", "FLAG", "STAT", "VPHM", "VPHA", "DIGI", "ALOG", "ALOG", "CALC"};

std::string guidText(uint32_t a, uint32_t b) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8%03x-%012x", a, b & 0xFFFF, (a >> 4) & 0xFFF, b & 0xFFF, a * 2654435761u);
    return buf;
}

std::string document() {
    std::string d;
    d.reserve(80u << 20);
    d += "<?xml version=\"1.0\" standalone=\"yes\"?>\n<DataSet>\n";
    d += "  <xs:schema id=\"DataSet\" xmlns=\"\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">\n";
    for (int i = 0; i < 200; ++i)
        d += "    <xs:element name=\"Column" + std::to_string(i) + "\" type=\"xs:string\" minOccurs=\"0\" />\n";
    d += "  </xs:schema>\n";
    for (int dev = 0; dev < kDevices; ++dev) {
        const std::string acr = "SUB" + std::to_string(dev) + "_PMU";
        d += "  <DeviceDetail>\n    <NodeID>e7a5235d-fb6d-4595-9b4a-0a1f0f5f0b33</NodeID>\n    <UniqueID>" +
             guidText(static_cast<uint32_t>(dev), 7) + "</UniqueID>\n    <OriginalSource>" + acr +
             "</OriginalSource>\n    <IsConcentrator>false</IsConcentrator>\n    <Acronym>" + acr +
             "</Acronym>\n    <Name>Substation " + std::to_string(dev) +
             " Phasor Measurement Unit</Name>\n    <AccessID>" + std::to_string(dev) +
             "</AccessID>\n    <ParentAcronym>PDC" + std::to_string(dev / 100) +
             "</ParentAcronym>\n    <ProtocolName>IEEE C37.118.2-2011</ProtocolName>\n    <FramesPerSecond>30</FramesPerSecond>\n"
             "    <CompanyAcronym>GPA</CompanyAcronym>\n    <VendorAcronym>SEL</VendorAcronym>\n"
             "    <VendorDeviceName>SEL-421</VendorDeviceName>\n    <Longitude>-89.9</Longitude>\n    <Latitude>35.1</Latitude>\n"
             "    <Enabled>true</Enabled>\n    <UpdatedOn>2026-03-01T12:00:00-05:00</UpdatedOn>\n  </DeviceDetail>\n";
    }
    for (int dev = 0; dev < kDevices; ++dev) {
        const std::string acr = "SUB" + std::to_string(dev) + "_PMU";
        for (int k = 0; k < kPerDevice; ++k) {
            const int n = dev * kPerDevice + k + 1;
            const bool phasor = k == 4 || k == 5;
            d += "  <MeasurementDetail>\n    <DeviceAcronym>" + acr + "</DeviceAcronym>\n    <ID>PPA:" + std::to_string(n) +
                 "</ID>\n    <SignalID>" + guidText(static_cast<uint32_t>(n), 1) + "</SignalID>\n    <PointTag>GPA_" + acr +
                 ":" + kKinds[k] + std::to_string(k) + "</PointTag>\n    <SignalReference>" + acr + "-" + kKinds[k] +
                 std::to_string(k) + "</SignalReference>\n";
            if (phasor) d += "    <PhasorSourceIndex>1</PhasorSourceIndex>\n";
            d += "    <SignalAcronym>" + std::string(kKinds[k]) + "</SignalAcronym>\n    <Description>Substation " +
                 std::to_string(dev) + " " + kKinds[k] +
                 " measurement</Description>\n    <Internal>true</Internal>\n    <Subscribed>false</Subscribed>\n"
                 "    <Enabled>true</Enabled>\n    <UpdatedOn>2026-03-01T12:00:00-05:00</UpdatedOn>\n  </MeasurementDetail>\n";
        }
    }
    for (int dev = 0; dev < kDevices; ++dev) {
        d += "  <PhasorDetail>\n    <ID>" + std::to_string(dev + 1) + "</ID>\n    <DeviceAcronym>SUB" + std::to_string(dev) +
             "_PMU</DeviceAcronym>\n    <Label>Bus 1 Positive Sequence Voltage</Label>\n    <Type>V</Type>\n"
             "    <Phase>+</Phase>\n    <DestinationPhasorID>1</DestinationPhasorID>\n    <SourceIndex>1</SourceIndex>\n"
             "    <UpdatedOn>2026-03-01T12:00:00-05:00</UpdatedOn>\n  </PhasorDetail>\n";
    }
    d += "  <SchemaVersion>\n    <VersionNumber>14</VersionNumber>\n  </SchemaVersion>\n</DataSet>\n";
    return d;
}

std::vector<uint8_t> widened(const std::string& s) {  // the document is ASCII
    std::vector<uint8_t> out;
    out.reserve(2 * s.size() + 2);
    out.push_back(0xFF);
    out.push_back(0xFE);
    for (char c : s) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

std::vector<uint8_t> gzipped(const std::vector<uint8_t>& in) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(deflateBound(&z, in.size()) + 32);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The four payloads, made once.
const std::vector<uint8_t>& payload(int form) {
    static const std::vector<std::vector<uint8_t>> all = [] {
        const std::string d = document();
        std::vector<std::vector<uint8_t>> v;
        v.emplace_back(d.begin(), d.end());
        v.push_back(gzipped(v[0]));
        v.push_back(widened(d));
        v.push_back(gzipped(v[2]));
        return v;
    }();
    return all[static_cast<std::size_t>(form)];
}

// Arg: 0 UTF-8 plain, 1 UTF-8 GZip, 2 UTF-16LE plain, 3 UTF-16LE GZip.
void BM_ParseMetadata(benchmark::State& state) {
    const int form = static_cast<int>(state.range(0));
    const std::vector<uint8_t>& p = payload(form);
    const TextEncoding enc = form < 2 ? TextEncoding::Utf8 : TextEncoding::Utf16LE;
    std::size_t peak = 0, held = 0;
    for (auto _ : state) {
        const std::size_t base = heapNow.load();
        heapPeak.store(base);
        meta::MetadataResult r = meta::parseMetadata(p, enc);
        peak = std::max(peak, heapPeak.load() - base);
        if (!r.metadata) {
            state.SkipWithError(("not read: " + r.note).c_str());
            break;
        }
        const meta::Metadata& m = *r.metadata;
        if (m.measurements.size() != kDevices * kPerDevice || m.devices.size() != kDevices ||
            m.phasors.size() != kDevices || m.bySignalId.size() != m.measurements.size() || m.schemaVersion != "14") {
            state.SkipWithError("rows missing");
            break;
        }
        const meta::Measurement* last = m.byIdKey("PPA:" + std::to_string(kDevices * kPerDevice));
        if (!last || m.bySignal(last->signalId) != last || !m.device(last->deviceAcronym) ||
            !m.phasor("SUB9999_PMU", 1) || m.compressed != (form % 2 == 1) || m.encoding != enc) {
            state.SkipWithError("lookups failed");
            break;
        }
        held = m.bytes();
    }
    state.counters["payload_MB"] = static_cast<double>(p.size()) / 1e6;
    state.counters["metadata_MB"] = static_cast<double>(held) / 1e6;
    state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(form < 2 ? payload(0).size() : payload(2).size()));
}
BENCHMARK(BM_ParseMetadata)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
