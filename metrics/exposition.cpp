#include "metrics/exposition.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "conn/devices.hpp"

#include "core/host_clock.hpp"
#include "core/timefmt.hpp"
#include "core/version.hpp"
#include "diag/debug.hpp"
#include "net/reassembly.hpp"

namespace kestrova::metrics {

namespace {

// The state family loops over this list and writes one sample per entry, 1 for the current state
// and 0 for the others. A state left out here would make a direction in it show 0 everywhere.
constexpr std::array<conn::DirState, 4> allStates = {conn::DirState::Open, conn::DirState::Closed,
                                                     conn::DirState::Evicted, conn::DirState::Shutdown};

// Appends text to a string the caller owns. Nothing checks the order of calls: family() has to
// come before the samples that carry its name, and samples of different families must not be
// interleaved.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    // The help text is written as it stands, without escaping, so it must hold no line break or
    // backslash; a line break would end the comment line early and leave the rest to be parsed as
    // a sample.
    void family(std::string_view name, std::string_view type, std::string_view help) {
        fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    }
    // name{labels} value; `labels` is already escaped and comma-joined (may be empty).
    template <class V>
    void sample(std::string_view name, std::string_view labels, V value) {
        // An empty pair of braces is avoided by a separate format. In the labelled one the doubled
        // braces are literal ones: name x, labels a="b" and value 3 give x{a="b"} 3.
        if (labels.empty())
            fmt::format_to(std::back_inserter(out_), "{} {}\n", name, value);
        else
            fmt::format_to(std::back_inserter(out_), "{}{{{}}} {}\n", name, labels, value);
    }

private:
    // Held by reference, so the string must outlive the writer; text already in it is kept and new
    // text goes to its end.
    std::string& out_;
};

// Makes one name="value" pair. Only the value is escaped, so the name must already be a legal
// label name. Callers join pairs with commas themselves and must not escape the result again, or
// the quotes around the value would be broken.
std::string label(std::string_view name, std::string_view value) {
    return fmt::format("{}=\"{}\"", name, escapeLabelValue(value));
}

// With no precision given, fmt writes the shortest text that reads back as the same double, so
// 0.25 becomes 0.25 without trailing digits. The le label thus stays identical from scrape to
// scrape, which keeps each bucket one series.
std::string boundText(double b) { return fmt::format("{}", b); }

// A label from a name the session gave: bounded, then escaped.
std::string nameLabel(std::string_view name, std::string_view value) { return label(name, boundedLabelValue(value)); }

// What a scrape reads of a direction's session, once per direction: its facts and the
// names its signals go by (null session: nothing read).
struct SessionView {
    bool present = false;
    conn::SessionFacts facts;
    conn::SignalNames names;
};

std::vector<SessionView> readSessions(const std::vector<const conn::DirectionSnapshot*>& shown) {
    std::vector<SessionView> out(shown.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const conn::DirectionSnapshot& d = *shown[i];
        if (d.tls || !d.session) continue;
        out[i].present = true;
        out[i].facts = d.session->facts();
        out[i].names = d.session->names(d.dataCacheSlot);
    }
    return out;
}

// Per-signal figures: per direction the aggregates, and per signal only the worst
// few of each direction, so the number of series stays bounded however many signals
// a publisher carries.
void renderSignals(Writer& w, const ProcessFigures& p, const std::vector<const conn::DirectionSnapshot*>& shown,
                   const std::vector<std::string>& keys, const std::vector<SessionView>& sessions) {
    w.family("kestrova_signals_evicted_total", "counter",
             "Signals forgotten because the signal table was full (least recently seen first).");
    w.sample("kestrova_signals_evicted_total", "", p.signalsEvicted);
    // A TLS direction carries no STTP: it has no signals and gets none of these.
    std::vector<std::size_t> sttp;
    for (std::size_t i = 0; i < shown.size(); ++i)
        if (!shown[i]->tls) sttp.push_back(i);
    if (sttp.empty()) return;
    struct Aggregate {
        std::string_view name, type, help;
        int64_t conn::DirectionSnapshot::*field;
    };
    const Aggregate aggregates[] = {
        {"kestrova_connection_signals", "gauge", "Signals (point IDs) of the connection direction tracked now.",
         &conn::DirectionSnapshot::signals},
        {"kestrova_connection_signals_stale", "gauge",
         "Its signals with no measurement for more than three of their intervals while the direction carries others.",
         &conn::DirectionSnapshot::signalsStale},
        {"kestrova_connection_measurements_missing_total", "counter",
         "Measurements missing from its signals: intervals skipped in their timestamps.",
         &conn::DirectionSnapshot::measurementsMissing},
        {"kestrova_connection_measurements_backwards_total", "counter",
         "Measurements whose timestamp went back from, or repeated, its signal's previous one.",
         &conn::DirectionSnapshot::measurementsBackwards},
        {"kestrova_connection_measurements_flagged_total", "counter", "Measurements with non-zero state flags.",
         &conn::DirectionSnapshot::measurementsFlagged},
    };
    // Runtime IDs a cache switch left behind are not counted as the direction's
    // signals, nor as stale ones: they are no signals that stopped.
    std::vector<conn::SignalNames::Retired> retired(shown.size());
    for (std::size_t i : sttp)
        if (sessions[i].present && shown[i]->signalTable) retired[i] = sessions[i].names.retiredOf(*shown[i]->signalTable);
    for (const Aggregate& a : aggregates) {
        w.family(a.name, a.type, a.help);
        for (std::size_t i : sttp) {
            int64_t v = shown[i]->*a.field;
            if (a.field == &conn::DirectionSnapshot::signals) v -= retired[i].signals;
            if (a.field == &conn::DirectionSnapshot::signalsStale) v -= retired[i].stale;
            w.sample(a.name, keys[i], std::max<int64_t>(0, v));
        }
    }
    w.family("kestrova_connection_measurements_flagged_by_bit_total", "counter",
             "Measurements with non-zero state flags, by flag bit (0 is the lowest; only bits seen).");
    for (std::size_t i : sttp)
        for (std::size_t b = 0; b < shown[i]->flaggedByBit.size(); ++b)
            if (shown[i]->flaggedByBit[b] > 0)
                w.sample("kestrova_connection_measurements_flagged_by_bit_total", keys[i] + "," + label("bit", std::to_string(b)),
                         shown[i]->flaggedByBit[b]);
    // The worst signals of each direction, picked once for both families, with their
    // labels: a direction whose session was read names each one (empty where the
    // session does not know it); signal stays last.
    std::vector<std::pair<conn::SignalFigures, std::string>> worst;
    for (std::size_t i : sttp) {
        if (!shown[i]->signalTable) continue;
        for (const conn::SignalFigures& s : worstSignals(*shown[i])) {
            std::string l = keys[i];
            if (sessions[i].present) {
                const conn::SignalName n = sessions[i].names.name(s.id);
                for (const std::string& part : {nameLabel("point_tag", n.label), nameLabel("signal_type", n.kind),
                                                nameLabel("device", n.device)})
                    l.append(",").append(part);
            }
            l.append(",").append(label("signal", std::to_string(s.id)));
            worst.emplace_back(s, std::move(l));
        }
    }
    auto perSignal = [&](std::string_view name, std::string_view help, auto value) {
        w.family(name, "gauge", help);
        for (const auto& [s, labels] : worst) w.sample(name, labels, value(s));
    };
    perSignal("kestrova_signal_latency_seconds",
              "Newest latency of one of the ten worst signals of a direction: arrival minus measurement time.",
              [](const conn::SignalFigures& s) { return nanosToSeconds(s.latencyNs); });
    perSignal("kestrova_signal_stale", "1 when one of the ten worst signals of a direction is stale.",
              [](const conn::SignalFigures& s) { return s.stale ? 1 : 0; });
}

// The STTP session of each direction whose session was read: how it is encoded,
// compressed and carried, whether it is subscribed, and what names it holds. Only
// bounded values become labels; the filter expression and the connection string,
// free text, never do.
void renderSession(Writer& w, const std::vector<const conn::DirectionSnapshot*>& shown,
                   const std::vector<std::string>& keys, const std::vector<SessionView>& sessions) {
    std::vector<std::size_t> with;
    for (std::size_t i = 0; i < shown.size(); ++i)
        if (sessions[i].present) with.push_back(i);
    if (with.empty()) return;
    w.family("kestrova_connection_session_info", "gauge",
             "1 for a connection direction whose STTP session was read: its protocol version (\"unknown\" until "
             "seen), text encoding, compression and data transport.");
    for (std::size_t i : with) {
        const conn::SessionFacts& f = sessions[i].facts;
        w.sample("kestrova_connection_session_info",
                 keys[i] + "," + label("version", f.version > 0 ? std::to_string(f.version) : "unknown") + "," +
                     label("encoding", encodingName(f.encoding)) + "," + label("compression", f.compression()) + "," +
                     label("transport", f.transport()),
                 1);
    }
    w.family("kestrova_connection_subscribed", "gauge",
             "1 while the newest Subscribe of the session was accepted and no Unsubscribe followed; 0 otherwise "
             "(absent until a Subscribe or its answer was seen).");
    for (std::size_t i : with) {
        const conn::SessionFacts& f = sessions[i].facts;
        if (!f.subscription && !f.subscribeAccepted && !f.unsubscribed) continue;
        w.sample("kestrova_connection_subscribed", keys[i], f.subscribeAccepted.value_or(false) && !f.unsubscribed ? 1 : 0);
    }
    w.family("kestrova_connection_signal_index_cache_entries", "gauge",
             "Signals the publisher's signal index cache in each slot lists (slots seen only); active is 1 for "
             "the slot data packets refer to.");
    for (std::size_t i : with) {
        const conn::SessionFacts& f = sessions[i].facts;
        for (int slot = 0; slot < 2; ++slot)
            if (f.cachePresent[slot])
                w.sample("kestrova_connection_signal_index_cache_entries",
                         keys[i] + "," + label("slot", std::to_string(slot)) + "," +
                             label("active", f.activeSlot == slot ? "1" : "0"),
                         f.cacheEntries[slot]);
    }
    // Where the names came from: the session's own metadata, the state directory's
    // copy, or the metadata file given at start.
    auto source = [](conn::MetadataSource s) -> std::string_view {
        switch (s) {
            case conn::MetadataSource::Session: return "session";
            case conn::MetadataSource::StateDirectory: return "state_directory";
            case conn::MetadataSource::File: return "file";
            case conn::MetadataSource::None: break;
        }
        return "";
    };
    w.family("kestrova_connection_metadata_measurements", "gauge",
             "Measurement rows of the metadata the session's signals are named by, and where it came from "
             "(absent while there is none).");
    for (std::size_t i : with) {
        const conn::SessionFacts& f = sessions[i].facts;
        if (f.metadataSource != conn::MetadataSource::None)
            w.sample("kestrova_connection_metadata_measurements", keys[i] + "," + label("source", source(f.metadataSource)),
                     f.metadataMeasurements);
    }
    w.family("kestrova_connection_metadata_devices", "gauge",
             "Device rows of the metadata the session's signals are named by (absent while there is none).");
    for (std::size_t i : with) {
        const conn::SessionFacts& f = sessions[i].facts;
        if (f.metadataSource != conn::MetadataSource::None)
            w.sample("kestrova_connection_metadata_devices", keys[i] + "," + label("source", source(f.metadataSource)),
                     f.metadataDevices);
    }
}

// Per device the session's metadata names: its signals grouped (conn::deviceFigures,
// worst first) for the devices of directions whose session was read. At most
// devicesShown devices get series, the worst; the rest, and a device whose name as cut
// equals another's of the same direction, are only counted, so the label set stays
// bounded whatever the metadata holds. Signals of no device are counted per direction.
void renderDevices(Writer& w, const std::vector<const conn::DirectionSnapshot*>& shown,
                   const std::vector<std::string>& keys, const std::vector<SessionView>& sessions) {
    // The directions to group, each under its index in `shown` as its id, so a device
    // finds its direction's labels. Only what the grouping reads is copied.
    std::vector<conn::DirectionSnapshot> input;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (!sessions[i].present || !shown[i]->signalTable) continue;
        conn::DirectionSnapshot d;
        d.id = i;
        d.signalTable = shown[i]->signalTable;
        d.session = shown[i]->session;
        d.dataCacheSlot = shown[i]->dataCacheSlot;
        input.push_back(std::move(d));
    }
    const std::vector<conn::DeviceFigures> devices = input.empty() ? std::vector<conn::DeviceFigures>{}
                                                                   : conn::deviceFigures(input);
    struct Shown {
        const conn::DeviceFigures* f;
        std::string labels;
    };
    std::vector<Shown> labelled;
    std::vector<std::pair<std::size_t, int64_t>> withoutDevice;  // direction, signals
    std::unordered_set<std::string> taken;
    int64_t unlabelled = 0;
    for (const conn::DeviceFigures& f : devices) {
        if (f.device.empty()) {
            withoutDevice.emplace_back(f.directionId, f.signals);
            continue;
        }
        if (labelled.size() >= devicesShown) {
            ++unlabelled;
            continue;
        }
        std::string l = keys[f.directionId] + "," + nameLabel("device", f.device) + "," +
                        nameLabel("device_acronym", f.deviceAcronym);
        if (!taken.insert(l).second) {
            ++unlabelled;
            continue;
        }
        labelled.push_back({&f, std::move(l)});
    }
    w.family("kestrova_devices_unlabelled", "gauge",
             fmt::format("Devices named by the sessions' metadata that get no series of their own: beyond the {} "
                         "worst, or named the same as another device of their direction once cut to {} bytes.",
                         devicesShown, maxNameLabelBytes));
    w.sample("kestrova_devices_unlabelled", "", unlabelled);
    if (input.empty()) return;
    w.family("kestrova_connection_signals_without_device", "gauge",
             "Signals of the connection direction that its session's names place in no device.");
    {
        std::vector<int64_t> perDirection(shown.size(), 0);
        for (const auto& [i, n] : withoutDevice) perDirection[i] += n;
        for (const conn::DirectionSnapshot& d : input) w.sample("kestrova_connection_signals_without_device", keys[d.id], perDirection[d.id]);
    }
    if (labelled.empty()) return;
    struct Family {
        std::string_view name, type, help;
        int64_t conn::DeviceFigures::*field;
    };
    const Family families[] = {
        {"kestrova_device_signals", "gauge", "Signals of the device tracked now.", &conn::DeviceFigures::signals},
        {"kestrova_device_signals_stale", "gauge",
         "Its signals with no measurement for more than three of their intervals while the direction carries others.",
         &conn::DeviceFigures::stale},
        {"kestrova_device_measurements_total", "counter", "Measurements of the device's signals tracked now.",
         &conn::DeviceFigures::measurements},
        {"kestrova_device_measurements_missing_total", "counter",
         "Measurements missing from the device's signals tracked now: intervals skipped in their timestamps.",
         &conn::DeviceFigures::missing},
    };
    for (const Family& fam : families) {
        w.family(fam.name, fam.type, fam.help);
        for (const Shown& s : labelled) w.sample(fam.name, s.labels, s.f->*fam.field);
    }
    w.family("kestrova_device_latency_seconds", "gauge",
             "Worst newest latency of the device's signals (absent while none had a plausible time).");
    for (const Shown& s : labelled)
        if (s.f->latencyKnown) w.sample("kestrova_device_latency_seconds", s.labels, nanosToSeconds(s.f->worstLatencyNs));
    w.family("kestrova_device_median_latency_seconds", "gauge",
             "Median newest latency of the device's signals (absent while none had a plausible time).");
    for (const Shown& s : labelled)
        if (s.f->latencyKnown)
            w.sample("kestrova_device_median_latency_seconds", s.labels, nanosToSeconds(s.f->medianLatencyNs));
}

// What the monitor holds on behalf of the connections it follows: the shared TSSC
// point budget is where a dead or spoofed direction's cost shows.
void renderHoldings(Writer& w, const ProcessFigures& p) {
    w.family("kestrova_tssc_points", "gauge", "TSSC points the decoders of all connections hold now.");
    w.sample("kestrova_tssc_points", "", p.tsscPointsHeld);
}

// The host clock every latency is measured against: absent until it was read, the
// error figures absent while its state cannot be read.
void renderHostClock(Writer& w, const ProcessFigures& p) {
    // Without a reading even the headers are withheld, so an unread clock can't be mistaken for an
    // unsynchronised one.
    if (!p.clockRead) return;
    w.family("kestrova_clock_synchronized", "gauge",
             "1 when the kernel reports this host's clock synchronised (adjtimex); latencies are measured against it.");
    // The conditional binds more loosely than the &&, so the value is 1 only when both flags are
    // set. A reading that failed therefore shows 0, whatever the synchronised flag holds.
    w.sample("kestrova_clock_synchronized", "", p.clockOk && p.clockSynchronised ? 1 : 0);
    if (!p.clockOk) return;
    w.family("kestrova_clock_maximum_error_seconds", "gauge",
             "The kernel's maximum error of this host's clock; latencies may be off by as much.");
    w.sample("kestrova_clock_maximum_error_seconds", "", nanosToSeconds(p.clockMaxErrorNs));
    w.family("kestrova_clock_estimated_error_seconds", "gauge", "The kernel's estimated error of this host's clock.");
    w.sample("kestrova_clock_estimated_error_seconds", "", nanosToSeconds(p.clockEstErrorNs));
}

// Per connection: the clock skew and the implausible times kept out of the latency,
// and what the monitor itself lost of the stream.
void renderTrustFigures(Writer& w, const std::vector<const conn::DirectionSnapshot*>& shown,
                        const std::vector<std::string>& keys) {
    // Directions that carry STTP only: a TLS direction has its state and the TLS
    // families.
    bool anySttp = false;
    for (const conn::DirectionSnapshot* c : shown) anySttp = anySttp || !c->tls;
    if (!anySttp) return;
    // Writes the header, then hands each STTP direction to emit, which writes its own samples or
    // none. The sample name is repeated inside each lambda and has to match the name given here,
    // since nothing ties the two together.
    auto perConnection = [&](std::string_view name, std::string_view type, std::string_view help, auto emit) {
        w.family(name, type, help);
        for (std::size_t i = 0; i < shown.size(); ++i)
            if (!shown[i]->tls) emit(*shown[i], keys[i]);
    };
    perConnection("kestrova_connection_negative_latencies_total", "counter",
                  "Data packets whose latency was below 0 (the publisher's clock ahead of this host's); kept out of "
                  "the latency histogram.",
                  [&](const conn::DirectionSnapshot& c, const std::string& k) {
                      w.sample("kestrova_connection_negative_latencies_total", k, c.negativeLatencies);
                  });
    perConnection("kestrova_connection_most_negative_latency_seconds", "gauge",
                  "The most negative latency of the last one to two minutes (absent when there was none).",
                  [&](const conn::DirectionSnapshot& c, const std::string& k) {
                      // The field is an optional, so it is tested before it is dereferenced. A
                      // direction without a negative latency gets no sample rather than a 0, which
                      // would read as a measured value; the header is written all the same.
                      if (c.mostNegativeNs)
                          w.sample("kestrova_connection_most_negative_latency_seconds", k, nanosToSeconds(*c.mostNegativeNs));
                  });
    perConnection("kestrova_connection_implausible_timestamps_total", "counter",
                  "Measurement times left out of the latency because they were zero or more than a day from the "
                  "wire time.",
                  [&](const conn::DirectionSnapshot& c, const std::string& k) {
                      w.sample("kestrova_connection_implausible_timestamps_total", k, c.implausibleTimestamps);
                  });
    perConnection("kestrova_connection_gap_bytes_total", "counter",
                  "Stream bytes the monitor never saw: skipped at gaps it gave up waiting for.",
                  [&](const conn::DirectionSnapshot& c, const std::string& k) {
                      w.sample("kestrova_connection_gap_bytes_total", k, c.gapBytes);
                  });
    perConnection("kestrova_connection_duplicate_bytes_total", "counter",
                  "Stream bytes that arrived again after they had been delivered (retransmissions, overlaps).",
                  [&](const conn::DirectionSnapshot& c, const std::string& k) {
                      w.sample("kestrova_connection_duplicate_bytes_total", k, c.duplicateBytes);
                  });
    perConnection("kestrova_connection_out_of_order_segments_total", "counter",
                  "Segments that arrived ahead of bytes still missing and were held behind a gap.",
                  [&](const conn::DirectionSnapshot& c, const std::string& k) {
                      w.sample("kestrova_connection_out_of_order_segments_total", k, c.outOfOrderSegments);
                  });
    perConnection("kestrova_connection_out_of_window_segments_total", "counter",
                  "Segments of the connection's endpoints outside the direction's window (forged, or of another "
                  "connection), ignored.",
                  [&](const conn::DirectionSnapshot& c, const std::string& k) {
                      w.sample("kestrova_connection_out_of_window_segments_total", k, c.outOfWindowSegments);
                  });
}

// Figures of the capture across interfaces.
void renderCaptureFigures(Writer& w, const ProcessFigures& p) {
    w.family("kestrova_ring_duplicate_records_total", "counter",
             "Frames read from the ring a second time (a bridge port and the bridge above it) and skipped.");
    w.sample("kestrova_ring_duplicate_records_total", "", p.duplicateRecords);
    if (!p.udpSeen) return;
    // UDP data channels: what the fragments became, and what of the datagrams could
    // not be read.
    w.family("kestrova_udp_datagrams_total", "counter",
             "UDP datagrams of watched data channels, by outcome: whole (unfragmented or made whole from "
             "fragments), reassembled (of those, made whole from fragments), incomplete (fragments given up: "
             "timed out or pushed out by the memory cap), inconsistent (overlapping or inconsistent fragments).");
    w.sample("kestrova_udp_datagrams_total", label("outcome", "whole"), p.udpDatagrams);
    w.sample("kestrova_udp_datagrams_total", label("outcome", "reassembled"), p.udpReassembled);
    w.sample("kestrova_udp_datagrams_total", label("outcome", "incomplete"), p.udpIncomplete);
    w.sample("kestrova_udp_datagrams_total", label("outcome", "inconsistent"), p.udpInconsistent);
    w.family("kestrova_udp_fragments_total", "counter", "IP fragments of UDP datagrams taken in.");
    w.sample("kestrova_udp_fragments_total", "", p.udpFragments);
    w.family("kestrova_udp_fragment_duplicates_total", "counter", "IP fragments that repeated one already held.");
    w.sample("kestrova_udp_fragment_duplicates_total", "", p.udpDuplicates);
    w.family("kestrova_udp_fragment_bytes", "gauge", "Bytes of UDP datagrams in reassembly now.");
    w.sample("kestrova_udp_fragment_bytes", "", p.udpBytesHeld);
    w.family("kestrova_udp_datagram_overruns_total", "counter",
             "UDP datagrams whose responses ran past the datagram's end (the rest of it is not read).");
    w.sample("kestrova_udp_datagram_overruns_total", "", p.udpOverruns);
    w.family("kestrova_udp_data_packets_dropped_total", "counter",
             "Data packets of UDP channels the full data packet channel did not take.");
    w.sample("kestrova_udp_data_packets_dropped_total", "", p.udpDropped);
    w.family("kestrova_udp_unattached_data_packets_total", "counter",
             "Data packets of UDP channels that belong to no STTP session seen.");
    w.sample("kestrova_udp_unattached_data_packets_total", "", p.udpUnattachedPackets);
}

// The dashboard's own losses: a terminal that is not read never holds the capture,
// but what it could not show is counted.
void renderDashboardFigures(Writer& w, const ProcessFigures& p) {
    w.family("kestrova_dashboard_updates_dropped_total", "counter",
             "Values the dashboard's panes took but never showed because the terminal was not being read.");
    w.sample("kestrova_dashboard_updates_dropped_total", "", p.dashboardUpdatesDropped);
}

// The TLS families: one info series per TLS direction, and the certificate's expiry
// on the direction that carried it.
void renderTls(Writer& w, const std::vector<const conn::DirectionSnapshot*>& shown, const std::vector<std::string>& keys) {
    // Both flags are settled in one pass before anything is written, so that neither family gets a
    // header without a sample.
    bool any = false, anyCertificate = false;
    for (const conn::DirectionSnapshot* c : shown) {
        any = any || c->tls;
        anyCertificate = anyCertificate || (c->tls && c->tlsServer && c->tlsFacts.certificate);
    }
    if (!any) return;
    w.family("kestrova_connection_tls_info", "gauge",
             "1 for a connection direction that began with a TLS handshake: the version the server chose and "
             "the server name the client asked for (each \"\" while not seen); its bytes are not read as STTP.");
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const conn::DirectionSnapshot& c = *shown[i];
        if (!c.tls) continue;
        // The version and server name go through label(), which escapes them. That matters here
        // because the server name is text sent by the client and may contain a quote, which would
        // otherwise end the label value early.
        w.sample("kestrova_connection_tls_info",
                 keys[i] + "," + label("version", c.tlsFacts.version) + "," + label("server_name", c.tlsFacts.serverName),
                 1);
    }
    if (!anyCertificate) return;
    w.family("kestrova_connection_tls_certificate_expiry_timestamp_seconds", "gauge",
             "Unix time at which the server's certificate seen in the handshake (TLS 1.2 and older) stops being "
             "valid; read, never verified.");
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const conn::DirectionSnapshot& c = *shown[i];
        // This is the test that set anyCertificate above. The two must change together, or the
        // family could end up with a header and no samples, or be skipped although a direction
        // qualifies.
        if (!c.tls || !c.tlsServer || !c.tlsFacts.certificate) continue;
        w.sample("kestrova_connection_tls_certificate_expiry_timestamp_seconds",
                 keys[i] + "," + label("subject", c.tlsFacts.certificateSubject), c.tlsFacts.certificateNotAfterUnix);
    }
}

}  // namespace

// Escapes the three characters the format reserves inside a quoted label value. The input is
// walked once and the output never looked at again, so an added backslash isn't itself escaped:
// a"b becomes a\"b, and a single backslash becomes two.
std::string escapeLabelValue(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string boundedLabelValue(std::string_view v, std::size_t maxBytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD
    std::string out;
    out.reserve(std::min(v.size(), maxBytes));
    const auto byte = [&v](std::size_t i) { return static_cast<uint8_t>(v[i]); };
    const auto continuation = [&](std::size_t i) { return i < v.size() && (byte(i) & 0xC0) == 0x80; };
    for (std::size_t i = 0; i < v.size();) {
        const uint8_t b = byte(i);
        // The length of the character starting here, 0 when it is no valid one:
        // overlong forms, surrogates and code points above U+10FFFF are not.
        std::size_t len = 0;
        if (b < 0x80) len = 1;
        else if (b >= 0xC2 && b <= 0xDF) len = continuation(i + 1) ? 2 : 0;
        else if (b >= 0xE0 && b <= 0xEF) {
            const bool second = i + 1 < v.size() && (b == 0xE0   ? byte(i + 1) >= 0xA0 && byte(i + 1) <= 0xBF
                                                      : b == 0xED ? byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F
                                                                  : continuation(i + 1));
            len = second && continuation(i + 2) ? 3 : 0;
        } else if (b >= 0xF0 && b <= 0xF4) {
            const bool second = i + 1 < v.size() && (b == 0xF0   ? byte(i + 1) >= 0x90 && byte(i + 1) <= 0xBF
                                                      : b == 0xF4 ? byte(i + 1) >= 0x80 && byte(i + 1) <= 0x8F
                                                                  : continuation(i + 1));
            len = second && continuation(i + 2) && continuation(i + 3) ? 4 : 0;
        }
        const std::string_view ch = len ? v.substr(i, len) : replacement;
        if (out.size() + ch.size() > maxBytes) break;
        out += ch;
        i += len ? len : 1;
    }
    return out;
}

// Picks the reason label that goes with the validity gauge. A valid latency gets the label of None
// whatever reason is passed in, so a leftover reason can't appear beside a value of 1.
std::string_view latencyReason(bool valid, LatencyReason why) {
    if (valid) return latencyReasonLabel(LatencyReason::None);
    // Not valid and no reason: no data packet has been looked at yet.
    return latencyReasonLabel(why == LatencyReason::None ? LatencyReason::Other : why);
}

std::string renderExposition(const ProcessFigures& p, const std::vector<conn::DirectionSnapshot>& connections,
                             std::string_view version) {
    std::string out;
    out.reserve(4096 + connections.size() * 3072);
    Writer w(out);

    w.family("kestrova_build_info", "gauge", "Version of the running monitor; the value is always 1.");
    w.sample("kestrova_build_info", label("version", version), 1);

    struct Counter {
        std::string_view name, help;
        int64_t value;
    };
    const Counter counters[] = {
        {"kestrova_ring_records_total", "Frames read from the kernel ring buffer.", p.ringRecords},
        {"kestrova_ring_records_with_payload_total", "Frames read from the ring that carried TCP payload.",
         p.ringRecordsWithPayload},
        {"kestrova_ring_dropped_records_total", "Frames the kernel program could not put into the full ring buffer.",
         p.ringDrops},
        {"kestrova_payload_bytes_total", "TCP payload bytes read from the ring.", p.payloadBytes},
        {"kestrova_stream_bytes_total", "Bytes the reassembler delivered in stream order to the framers.",
         p.streamBytes},
        {"kestrova_frames_total", "STTP frames cut from the streams.", p.frames},
        {"kestrova_resync_dropped_bytes_total",
         "Stream bytes dropped while a framer found its footing after a gap or a join.", p.resyncDroppedBytes},
        {"kestrova_data_packets_total", "STTP data packets handled by the data packet monitor.", p.dataPackets},
    };
    for (const Counter& c : counters) {
        w.family(c.name, "counter", c.help);
        w.sample(c.name, "", c.value);
    }

    w.family("kestrova_control_messages_total", "counter", "STTP control responses by response code.");
    for (std::size_t i = 0; i < controlResponseNames.size(); ++i)
        w.sample("kestrova_control_messages_total", label("response", controlResponseNames[i]),
                 p.controlByResponse[i]);

    w.family("kestrova_tssc_decode_errors_total", "counter", "TSSC data packets that could not be decoded, by kind.");
    for (std::size_t i = 0; i < decodeFailureNames.size(); ++i)
        w.sample("kestrova_tssc_decode_errors_total", label("kind", decodeFailureNames[i]), p.decodeFailures[i]);

    w.family("kestrova_tcp_directions", "gauge", "TCP directions the reassembler follows now.");
    w.sample("kestrova_tcp_directions", "", p.directionsLive);
    w.family("kestrova_tcp_directions_evicted_total", "counter",
             "TCP directions dropped to keep the monitor within its memory budget.");
    w.sample("kestrova_tcp_directions_evicted_total", "", p.directionsEvicted);
    w.family("kestrova_connections_untracked_total", "counter",
             "Connection directions not reported per connection because the connection table was full.");
    w.sample("kestrova_connections_untracked_total", "", p.connectionsUntracked);
    renderHoldings(w, p);
    renderCaptureFigures(w, p);
    renderDashboardFigures(w, p);

    renderHostClock(w, p);

    // The later of two entries with the same endpoints (and VLAN ids) wins.
    std::vector<const conn::DirectionSnapshot*> shown;
    std::vector<std::string> keys;
    {
        std::unordered_map<std::string, std::size_t> at;
        for (const conn::DirectionSnapshot& c : connections) {
            std::string key = label("publisher", c.publisher) + "," + label("subscriber", c.subscriber);
            // Tagged directions only: untagged ones keep the series they always had.
            if (!c.vlan.empty()) key += "," + label("vlan", c.vlan);
            // UDP data channels only, for the same reason: a TCP direction's series
            // stay as they were, and a channel never shares one with a TCP direction
            // of the same endpoints.
            if (c.udp) key += "," + label("transport", "udp");
            auto [it, fresh] = at.emplace(key, shown.size());
            if (fresh) {
                shown.push_back(&c);
                keys.push_back(std::move(key));
            } else {
                shown[it->second] = &c;
            }
        }
    }
    // Each direction's session, read once for every family that names from it.
    const std::vector<SessionView> sessions = readSessions(shown);
    if (shown.empty()) {
        renderSignals(w, p, shown, keys, sessions);
        renderDevices(w, shown, keys, sessions);
        return out;
    }

    // The STTP families are of directions that carry STTP; a TLS direction has only its
    // state (and the TLS families below).
    bool anySttp = false;
    for (const conn::DirectionSnapshot* c : shown) anySttp = anySttp || !c->tls;
    auto perConnection = [&](std::string_view name, std::string_view type, std::string_view help, auto emit,
                             bool withTls = false) {
        if (!withTls && !anySttp) return;
        w.family(name, type, help);
        for (std::size_t i = 0; i < shown.size(); ++i)
            if (withTls || !shown[i]->tls) emit(*shown[i], keys[i]);
    };
    perConnection("kestrova_connection_data_packets_total", "counter", "STTP data packets of the connection direction.",
                  [&](const conn::DirectionSnapshot& c, const std::string& k) {
                      w.sample("kestrova_connection_data_packets_total", k, c.dataPackets);
                  });
    {
        bool anyUdp = false;
        for (const conn::DirectionSnapshot* c : shown) anyUdp = anyUdp || c->udp;
        if (anyUdp) {
            w.family("kestrova_connection_buffer_blocks_total", "counter",
                     "BufferBlocks of the UDP data channel, each sequence number once.");
            for (std::size_t i = 0; i < shown.size(); ++i)
                if (shown[i]->udp) w.sample("kestrova_connection_buffer_blocks_total", keys[i], shown[i]->bufferBlocks);
            w.family("kestrova_connection_buffer_block_repeats_total", "counter",
                     "BufferBlocks of the UDP data channel whose sequence number came before.");
            for (std::size_t i = 0; i < shown.size(); ++i)
                if (shown[i]->udp)
                    w.sample("kestrova_connection_buffer_block_repeats_total", keys[i], shown[i]->bufferBlockRepeats);
            w.family("kestrova_connection_encrypted_data_packets_total", "counter",
                     "Encrypted data packets of the UDP data channel that were not read: the cipher keys were not "
                     "seen in the clear, or did not decrypt them.");
            for (std::size_t i = 0; i < shown.size(); ++i)
                if (shown[i]->udp)
                    w.sample("kestrova_connection_encrypted_data_packets_total", keys[i],
                             shown[i]->encryptedDataPackets);
        }
    }
    perConnection("kestrova_connection_measurements_total", "counter", "Measurements decoded from its data packets.",
                  [&](const conn::DirectionSnapshot& c, const std::string& k) {
                      w.sample("kestrova_connection_measurements_total", k, c.measurements);
                  });
    perConnection("kestrova_connection_last_data_packet_timestamp_seconds", "gauge",
                  "Unix time at which its newest data packet reached this host (its wire time).",
                  [&](const conn::DirectionSnapshot& c, const std::string& k) {
                      w.sample("kestrova_connection_last_data_packet_timestamp_seconds", k, nanosToSeconds(c.lastDataUnixNs));
                  });
    perConnection("kestrova_connection_last_latency_seconds", "gauge",
                  "Newest measured latency: wire time minus measurement time, negative when the publisher's clock "
                  "is ahead (absent until one was measured; implausible times never reach it).",
                  [&](const conn::DirectionSnapshot& c, const std::string& k) {
                      if (c.latencyMeasured) w.sample("kestrova_connection_last_latency_seconds", k, nanosToSeconds(c.latencyNs));
                  });
    perConnection("kestrova_connection_latency_valid", "gauge",
                  "1 when its newest data packet gave a latency; otherwise 0, and reason says why.",
                  [&](const conn::DirectionSnapshot& c, const std::string& k) {
                      w.sample("kestrova_connection_latency_valid",
                               k + "," + label("reason", latencyReason(c.latencyValid, c.reason)), c.latencyValid ? 1 : 0);
                  });
    perConnection("kestrova_connection_state", "gauge", "1 for the state the connection direction is in.",
                  [&](const conn::DirectionSnapshot& c, const std::string& k) {
                      for (conn::DirState s : allStates)
                          w.sample("kestrova_connection_state", k + "," + label("state", conn::stateName(s)),
                                   c.state == s ? 1 : 0);
                  },
                  true);
    perConnection("kestrova_connection_latency_seconds", "histogram",
                  "Latency of every data packet that gave one of 0 or more.",
                  [&](const conn::DirectionSnapshot& c, const std::string& k) {
                      // Cumulative, and the count taken from the same loads, so the
                      // +Inf bucket and _count always agree within one scrape.
                      int64_t cum = 0;
                      for (std::size_t b = 0; b < conn::latencyBucketBounds.size(); ++b) {
                          cum += c.latencyBuckets[b];
                          w.sample("kestrova_connection_latency_seconds_bucket",
                                   k + "," + label("le", boundText(conn::latencyBucketBounds[b])), cum);
                      }
                      cum += c.latencyBuckets.back();
                      w.sample("kestrova_connection_latency_seconds_bucket", k + ",le=\"+Inf\"", cum);
                      w.sample("kestrova_connection_latency_seconds_sum", k, c.latencySumNs / 1e9);
                      w.sample("kestrova_connection_latency_seconds_count", k, cum);
                  });
    renderSignals(w, p, shown, keys, sessions);
    renderDevices(w, shown, keys, sessions);
    renderSession(w, shown, keys, sessions);
    renderTrustFigures(w, shown, keys);
    renderTls(w, shown, keys);
    return out;
}

ProcessFigures readProcessFigures(const conn::Registry& registry) {
    constexpr auto r = std::memory_order_relaxed;
    ProcessFigures p;
    p.ringRecords = dbgRingPackets.load(r);
    p.ringRecordsWithPayload = dbgWithPayload.load(r);
    p.ringDrops = static_cast<int64_t>(dbgReadRingDrops());
    p.payloadBytes = dbgPayloadBytes.load(r);
    p.streamBytes = dbgStreamBytes.load(r);
    p.frames = dbgFramesEmitted.load(r);
    p.resyncDroppedBytes = dbgResyncDrops.load(r);
    p.dataPackets = dbgDataPackets.load(r);
    // The system's own figures, from the objects that count them (a source the table
    // was not handed reads as zero, the clock as never read).
    const conn::ProcessSources src = registry.process();
    if (src.controlResponses)
        for (std::size_t i = 0; i < p.controlByResponse.size(); ++i)
            p.controlByResponse[i] = src.controlResponses->byResponse[i].load(r);
    if (src.decodeFailures)
        for (std::size_t i = 0; i < p.decodeFailures.size(); ++i)
            p.decodeFailures[i] = src.decodeFailures->byKind[i].load(r);
    // The reassembler publishes both as it opens, ends and evicts directions.
    if (src.directions) {
        p.directionsLive = src.directions->live.load(r);
        p.directionsEvicted = src.directions->evicted.load(r);
    }
    p.connectionsUntracked = registry.refused();
    if (src.signalsEvicted) p.signalsEvicted = src.signalsEvicted->load(r);
    p.tsscPointsHeld = dbgTsscPointsHeld.load(r);
    if (src.clock && src.clock->read()) {
        const ClockReading cr = src.clock->reading();
        p.clockRead = true;
        p.clockOk = cr.ok;
        p.clockSynchronised = cr.synchronised;
        p.clockMaxErrorNs = cr.maxErrorNs;
        p.clockEstErrorNs = cr.estErrorNs;
    }
    p.duplicateRecords = dbgDuplicateRecords.load(r);
    if (src.udp) {
        const conn::UdpFigures& u = *src.udp;
        p.udpDatagrams = u.datagrams.load(r);
        p.udpFragments = u.fragments.load(r);
        p.udpReassembled = u.reassembled.load(r);
        p.udpIncomplete = u.incomplete.load(r);
        p.udpInconsistent = u.inconsistent.load(r);
        p.udpDuplicates = u.duplicates.load(r);
        p.udpBytesHeld = u.bytesHeld.load(r);
        p.udpOverruns = u.overruns.load(r);
        p.udpDropped = u.dropped.load(r);
        p.udpSeen = p.udpDatagrams + p.udpFragments + p.udpInconsistent > 0;
    }
    if (src.udpUnattachedPackets) p.udpUnattachedPackets = src.udpUnattachedPackets->load(r);
    if (src.dashboardUpdatesDropped) p.dashboardUpdatesDropped = src.dashboardUpdatesDropped->load(r);
    return p;
}

std::vector<conn::SignalFigures> worstSignals(const conn::DirectionSnapshot& d) {
    std::vector<conn::SignalFigures> worst;
    if (!d.signalTable) return worst;
    const conn::SignalNames names = d.session ? d.session->names(d.dataCacheSlot) : conn::SignalNames{};
    for (const conn::SignalFigures& s : d.signalTable->signals)
        if (!s.timeImplausible && !names.retired(s.id)) worst.push_back(s);
    conn::sortWorstFirst(worst);
    if (worst.size() > worstSignalsShown) worst.resize(worstSignalsShown);
    return worst;
}

// The same instant goes into both calls, so that they work from one reading of the clock. It has
// to be monotonic time, as renderCurrent passes, not Unix time.
std::vector<conn::DirectionSnapshot> readConnections(conn::Registry& registry, int64_t monoNowNs) {
    return conn::readDirections(registry.snapshot(monoNowNs), monoNowNs);
}

std::string_view buildVersion() { return kestrovaVersion; }

// Does a complete scrape: read, then render. Both reads are arguments of one call, and C++ doesn't
// fix which of them runs first, so the process totals may be slightly older or newer than the
// per-connection figures on the same page.
std::string renderCurrent(conn::Registry& connections) {
    return renderExposition(readProcessFigures(connections), readConnections(connections, nowMonoNanos()),
                            buildVersion());
}

}  // namespace kestrova::metrics
