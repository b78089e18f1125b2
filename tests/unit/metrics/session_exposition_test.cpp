// What a scrape shows of each direction's STTP session: its facts as bounded labels,
// the names of the ten worst signals, and the per-device aggregates under their cap;
// names come from the publisher, so hostile ones must stay valid, bounded label values.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "conn/devices.hpp"
#include "conn/session.hpp"
#include "metrics/exposition.hpp"
#include "support/directions.hpp"

namespace kestrova::metrics {
namespace {

const std::string pubSub = R"(publisher="10.0.0.1:7165",subscriber="10.0.0.2:40000")";

struct Named {
    uint32_t id;
    std::string pointTag, kind, deviceAcronym;
};

Guid guidOf(uint32_t id) {
    Guid g;
    g.bytes[0] = 0x5A;
    for (int i = 0; i < 4; ++i) g.bytes[12 + i] = static_cast<uint8_t>(id >> (8 * i));
    return g;
}

// A session whose cache lists `signals` (runtime ID = point number) and whose own
// metadata names them, with `devices` as (acronym, name) rows.
std::shared_ptr<conn::Session> sessionNaming(const std::vector<Named>& signals,
                                             const std::vector<std::pair<std::string, std::string>>& devices) {
    auto s = std::make_shared<conn::Session>();
    auto cache = std::make_shared<SignalCache>();
    auto meta = std::make_shared<meta::Metadata>();
    for (const Named& n : signals) {
        cache->entries.push_back({static_cast<int32_t>(n.id), guidOf(n.id), "PPA", n.id});
        meta::Measurement m;
        m.signalId = guidOf(n.id);
        m.id = "PPA:" + std::to_string(n.id);
        m.pointTag = n.pointTag;
        m.signalAcronym = n.kind;
        m.deviceAcronym = n.deviceAcronym;
        meta->measurements.push_back(std::move(m));
    }
    for (const auto& [acronym, name] : devices) {
        meta::Device d;
        d.acronym = acronym;
        d.name = name;
        meta->devices.push_back(std::move(d));
    }
    cache->index();
    meta->index();
    s->setMetadata(meta, conn::MetadataSource::Session);
    s->setCache(cache);
    return s;
}

// A direction carrying these signals (latency in ms, stale), of `session`.
conn::DirectionSnapshot directionWith(std::shared_ptr<conn::Session> session,
                                      const std::vector<std::tuple<uint32_t, int64_t, bool>>& signals,
                                      std::string publisher = "10.0.0.1:7165") {
    conn::DirectionSnapshot d = test::direction(std::move(publisher));
    auto table = std::make_shared<conn::SignalTable>();
    for (const auto& [id, ms, stale] : signals) {
        conn::SignalFigures f;
        f.id = id;
        f.latencyNs = ms * 1000000;
        f.stale = stale;
        f.measurements = 100;
        f.missing = stale ? 5 : 0;
        table->signals.push_back(f);
        ++d.signals;
        if (stale) ++d.signalsStale;
    }
    d.signalTable = table;
    d.session = std::move(session);
    return d;
}

int countPrefix(const std::string& text, const std::string& prefix) {
    int n = 0;
    for (const std::string& l : test::lines(text))
        if (l.rfind(prefix, 0) == 0) ++n;
    return n;
}

TEST(SessionExposition, FactsNamesAndDevicesOfADirectionWithASession) {
    auto session = sessionNaming({{1, "PMU1-FREQ", "FREQ", "PMU1"},
                                  {2, "PMU1-VPHM", "VPHM", "PMU1"},
                                  {3, "PMU2-FREQ", "FREQ", "PMU2"},
                                  {4, "", "STAT", "GONE"}},  // a device with no DeviceDetail row
                                 {{"PMU1", "Substation North"}, {"PMU2", ""}});
    session->update([](conn::SessionFacts& f) {
        f.modesSeen = true;
        f.modes.gzip = true;
        f.modes.tssc = true;
        f.modes.compressMetadata = true;
        f.encoding = TextEncoding::Utf8;
        f.version = 2;
        Subscription sub;
        sub.compressed = true;
        sub.udpPort = 9600;
        sub.filterExpression = "FILTER ActiveMeasurements WHERE SignalType='FREQ'";
        f.subscription = sub;
        f.subscribeAccepted = true;
    });
    // Signal 9 is not in the cache: named by nothing, it keeps empty labels and
    // counts as a signal of no device.
    conn::DirectionSnapshot d =
        directionWith(session, {{1, 300, false}, {2, 2300, false}, {3, 400, true}, {4, 100, false}, {9, 50, false}});
    // A session of which nothing was read yet: every fact unknown, nothing named.
    conn::DirectionSnapshot bare = directionWith(std::make_shared<conn::Session>(), {{1, 10, false}}, "10.0.0.3:7165");
    const std::string bareKey = R"(publisher="10.0.0.3:7165",subscriber="10.0.0.2:40000")";

    const std::string text = renderExposition({}, {d, bare}, "dev");
    for (const std::string& line : std::vector<std::string>{
             "kestrova_connection_session_info{" + pubSub +
                 ",version=\"2\",encoding=\"utf-8\",compression=\"GZip, TSSC\",transport=\"udp\"} 1",
             "kestrova_connection_session_info{" + bareKey +
                 ",version=\"unknown\",encoding=\"unknown\",compression=\"unknown\",transport=\"tcp\"} 1",
             "kestrova_connection_subscribed{" + pubSub + "} 1",
             "kestrova_connection_signal_index_cache_entries{" + pubSub + ",slot=\"0\",active=\"1\"} 4",
             "kestrova_connection_metadata_measurements{" + pubSub + ",source=\"session\"} 4",
             "kestrova_connection_metadata_devices{" + pubSub + ",source=\"session\"} 2",
             // The worst signals, named: stale first, then by latency.
             "kestrova_signal_stale{" + pubSub +
                 ",point_tag=\"PMU2-FREQ\",signal_type=\"FREQ\",device=\"PMU2\",signal=\"3\"} 1",
             "kestrova_signal_latency_seconds{" + pubSub +
                 ",point_tag=\"PMU1-VPHM\",signal_type=\"VPHM\",device=\"Substation North\",signal=\"2\"} 2.3",
             // No point tag: the next best name, the key.
             "kestrova_signal_latency_seconds{" + pubSub +
                 ",point_tag=\"PPA:4\",signal_type=\"STAT\",device=\"GONE\",signal=\"4\"} 0.1",
             "kestrova_signal_latency_seconds{" + pubSub + ",point_tag=\"\",signal_type=\"\",device=\"\",signal=\"9\"} 0.05",
             "kestrova_signal_latency_seconds{" + bareKey + ",point_tag=\"\",signal_type=\"\",device=\"\",signal=\"1\"} 0.01",
             // Per device, worst first.
             "kestrova_device_signals{" + pubSub + ",device=\"Substation North\",device_acronym=\"PMU1\"} 2",
             "kestrova_device_signals_stale{" + pubSub + ",device=\"PMU2\",device_acronym=\"PMU2\"} 1",
             "kestrova_device_signals_stale{" + pubSub + ",device=\"Substation North\",device_acronym=\"PMU1\"} 0",
             "kestrova_device_latency_seconds{" + pubSub + ",device=\"Substation North\",device_acronym=\"PMU1\"} 2.3",
             "kestrova_device_median_latency_seconds{" + pubSub + ",device=\"Substation North\",device_acronym=\"PMU1\"} 0.3",
             "kestrova_device_measurements_missing_total{" + pubSub + ",device=\"PMU2\",device_acronym=\"PMU2\"} 5",
             "kestrova_device_measurements_total{" + pubSub + ",device=\"GONE\",device_acronym=\"GONE\"} 100",
             "kestrova_connection_signals_without_device{" + pubSub + "} 1",
             "kestrova_connection_signals_without_device{" + bareKey + "} 1",
             "kestrova_devices_unlabelled 0",
             "# TYPE kestrova_device_measurements_missing_total counter",
             "# TYPE kestrova_connection_session_info gauge",
         })
        EXPECT_TRUE(test::hasLine(text, line)) << "missing: " << line << "\n" << text;
    // The free text of the session is never a label; the bare session has no
    // subscription, cache or metadata to show, and no device of its own.
    for (const std::string& frag : {std::string("FILTER"), "kestrova_connection_subscribed{" + bareKey,
                                    "kestrova_connection_signal_index_cache_entries{" + bareKey,
                                    "kestrova_connection_metadata_measurements{" + bareKey,
                                    "kestrova_device_signals{" + bareKey})
        EXPECT_EQ(text.find(frag), std::string::npos) << "unexpected: " << frag;
    EXPECT_EQ(countPrefix(text, "kestrova_device_signals{"), 3);
    // The devices worst first: the stale one leads in every family.
    EXPECT_LT(text.find("kestrova_device_signals{" + pubSub + ",device=\"PMU2\""),
              text.find("kestrova_device_signals{" + pubSub + ",device=\"Substation North\""));
}

// After a confirmed switch to a new cache the same signals come back under new runtime
// IDs; the IDs left behind go stale in the tracker, but they are no signals that
// stopped: they are counted neither as the direction's signals nor as stale ones, and
// take no place among the worst or in a device.
TEST(SessionExposition, RuntimeIdsACacheSwitchLeftBehindAreNotStaleSignals) {
    auto session = sessionNaming({{1, "PMU1-FREQ", "FREQ", "PMU1"}, {2, "PMU1-VPHM", "VPHM", "PMU1"}},
                                 {{"PMU1", "Substation North"}});
    auto next = std::make_shared<SignalCache>();
    next->slot = 1;
    next->entries = {{11, guidOf(1), "PPA", 1}, {12, guidOf(2), "PPA", 2}};
    next->index();
    session->setCache(next);
    session->confirmCache();
    conn::DirectionSnapshot d = directionWith(session, {{1, 900, true}, {2, 900, true}, {11, 300, false}, {12, 400, true}});

    const std::string text = renderExposition({}, {d}, "dev");
    for (const std::string& line : std::vector<std::string>{
             "kestrova_connection_signals{" + pubSub + "} 2",
             "kestrova_connection_signals_stale{" + pubSub + "} 1",
             "kestrova_signal_stale{" + pubSub +
                 ",point_tag=\"PMU1-VPHM\",signal_type=\"VPHM\",device=\"Substation North\",signal=\"12\"} 1",
         })
        EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find(",signal=\"1\"}"), std::string::npos) << text;
    EXPECT_EQ(text.find(",signal=\"2\"}"), std::string::npos) << text;
    const std::vector<conn::DeviceFigures> devices = conn::deviceFigures({d});
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].signals, 2);
    EXPECT_EQ(devices[0].stale, 1);
    // Before the switch was confirmed, nothing is retired.
    EXPECT_FALSE(conn::SignalNames{}.retired(1));
}

TEST(SessionExposition, DirectionsWithoutASessionKeepTheirSeries) {
    // No session, no TLS session either: the signals keep their labels as they were,
    // and no session or device family appears beyond the count.
    conn::DirectionSnapshot d = directionWith(nullptr, {{1, 300, false}});
    conn::DirectionSnapshot tls = test::tlsDirection("10.0.0.5:443", "10.0.0.2:40001", true, "TLS 1.2", "pdc", 0);
    tls.session = std::make_shared<conn::Session>();
    const std::string text = renderExposition({}, {d, tls}, "dev");
    EXPECT_TRUE(test::hasLine(text, "kestrova_signal_latency_seconds{" + pubSub + ",signal=\"1\"} 0.3")) << text;
    EXPECT_TRUE(test::hasLine(text, "kestrova_devices_unlabelled 0"));
    for (const char* family : {"kestrova_connection_session_info", "kestrova_device_signals",
                               "kestrova_connection_signals_without_device", "point_tag="})
        EXPECT_EQ(text.find(family), std::string::npos) << family;
}

TEST(SessionExposition, NamesAreBoundedValidUtf8) {
    const std::string nul(2, '\0');
    const std::string eAcute = "\xC3\xA9";  // two bytes
    std::string manyAcute;
    for (int i = 0; i < 100; ++i) manyAcute += eAcute;
    const std::string euro = "\xE2\x82\xAC";  // three bytes: 42 fit in 128, with 2 left
    std::string manyEuro;
    for (int i = 0; i < 50; ++i) manyEuro += euro;
    std::string cutEuro;
    for (int i = 0; i < 42; ++i) cutEuro += euro;
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* what;
        std::string raw, bounded;
    };
    const Case cases[] = {
        {"plain", "PMU1-FREQ", "PMU1-FREQ"},
        {"exactly the cap", std::string(128, 'a'), std::string(128, 'a')},
        {"one past the cap", std::string(129, 'a'), std::string(128, 'a')},
        {"two-byte characters cut whole", manyAcute, manyAcute.substr(0, 128)},
        {"three-byte characters cut before the one that does not fit", manyEuro, cutEuro},
        {"a stray continuation byte", "a\x80z", "a" + fffd + "z"},
        {"a lead byte with no continuation at the end", "ab\xE2\x82", "ab" + fffd + fffd},
        {"an overlong slash", "\xC0\xAF", fffd + fffd},
        {"a surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"a four-byte character kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"NUL and controls are characters", nul + "\t", nul + "\t"},
    };
    for (const Case& c : cases) EXPECT_EQ(boundedLabelValue(c.raw), c.bounded) << c.what;
    EXPECT_EQ(boundedLabelValue(std::string(10, '\xFF'), 8), fffd + fffd) << "replacements count against the cap";

    // Rendered: cut first, then escaped, so an escape is never split; and two devices
    // whose names differ only past the cap would be one series twice: the second is
    // only counted.
    const std::string hostile = "tag \"quoted\" back\\slash\nnext line";
    const std::string longA = std::string(128, 'D') + "-A", longB = std::string(128, 'D') + "-B";
    auto session = sessionNaming({{1, hostile, "FR\"EQ", "DEV1"}, {2, "t2", "FREQ", "DEVA"}, {3, "t3", "FREQ", "DEVB"}},
                                 {{"DEV1", "North \\ \"Main\"\nyard"}, {"DEVA", longA}, {"DEVB", longB}});
    const std::string text =
        renderExposition({}, {directionWith(session, {{1, 300, false}, {2, 200, false}, {3, 100, false}})}, "dev");
    EXPECT_TRUE(test::hasLine(text, "kestrova_signal_latency_seconds{" + pubSub +
                                        R"(,point_tag="tag \"quoted\" back\\slash\nnext line",signal_type="FR\"EQ",)"
                                        R"(device="North \\ \"Main\"\nyard",signal="1"} 0.3)"))
        << text;
    EXPECT_TRUE(test::hasLine(text, "kestrova_device_signals{" + pubSub + ",device=\"" + std::string(128, 'D') +
                                        "\",device_acronym=\"DEVA\"} 1"))
        << text;
    EXPECT_TRUE(test::hasLine(text, "kestrova_device_signals{" + pubSub + ",device=\"" + std::string(128, 'D') +
                                        "\",device_acronym=\"DEVB\"} 1"))
        << "distinct acronyms keep them apart\n"
        << text;
    EXPECT_TRUE(test::hasLine(text, "kestrova_devices_unlabelled 0"));
    // Same cut name and same cut acronym: one series, the other device counted.
    const std::string acrA = std::string(130, 'X') + "A", acrB = std::string(130, 'X') + "B";
    auto clash = sessionNaming({{1, "t1", "FREQ", acrA}, {2, "t2", "FREQ", acrB}}, {{acrA, longA}, {acrB, longB}});
    const std::string clashed = renderExposition({}, {directionWith(clash, {{1, 300, false}, {2, 200, false}})}, "dev");
    EXPECT_EQ(countPrefix(clashed, "kestrova_device_signals{"), 1) << clashed;
    EXPECT_TRUE(test::hasLine(clashed, "kestrova_devices_unlabelled 1"));
    // No line of either scrape is broken by a name: every sample line ends in its value.
    for (const std::string* t : {&text, &clashed})
        for (const std::string& l : test::lines(*t))
            EXPECT_TRUE(l.rfind("kestrova_", 0) == 0 || l.rfind("# ", 0) == 0) << l;
}

TEST(SessionExposition, AtMostTheCapOfDevicesGetSeriesTheWorstFirst) {
    // 1,025 devices of one signal each, device k's signal k ms late: the least late
    // one (device 0) is the one left out, counted.
    std::vector<Named> signals;
    std::vector<std::pair<std::string, std::string>> devices;
    std::vector<std::tuple<uint32_t, int64_t, bool>> figures;
    for (uint32_t k = 0; k <= devicesShown; ++k) {
        const std::string acr = "DEV" + std::to_string(k);
        signals.push_back({k + 1, "T" + std::to_string(k), "FREQ", acr});
        devices.emplace_back(acr, "Device " + std::to_string(k));
        figures.emplace_back(k + 1, static_cast<int64_t>(k) + 1, false);
    }
    const std::string text = renderExposition({}, {directionWith(sessionNaming(signals, devices), figures)}, "dev");
    for (const char* family : {"kestrova_device_signals{", "kestrova_device_signals_stale{",
                               "kestrova_device_latency_seconds{", "kestrova_device_median_latency_seconds{",
                               "kestrova_device_measurements_total{", "kestrova_device_measurements_missing_total{"})
        EXPECT_EQ(countPrefix(text, family), static_cast<int>(devicesShown)) << family;
    EXPECT_TRUE(test::hasLine(text, "kestrova_devices_unlabelled 1"));
    EXPECT_EQ(text.find("device=\"Device 0\","), std::string::npos);
    EXPECT_TRUE(test::hasLine(text, "kestrova_device_signals{" + pubSub + ",device=\"Device 1\",device_acronym=\"DEV1\"} 1"));
    EXPECT_TRUE(test::hasLine(text, "kestrova_device_signals{" + pubSub +
                                        ",device=\"Device 1024\",device_acronym=\"DEV1024\"} 1"));
}

// Many directions with sessions: every family announced once, before its samples.
TEST(SessionExposition, OneHeaderPerFamilyAcrossDirections) {
    std::vector<conn::DirectionSnapshot> dirs;
    for (int i = 0; i < 3; ++i) {
        auto s = sessionNaming({{1, "A", "FREQ", "PMU1"}, {2, "B", "FREQ", "PMU2"}}, {{"PMU1", "P1"}, {"PMU2", "P2"}});
        s->update([](conn::SessionFacts& f) { f.subscribeAccepted = false; });
        dirs.push_back(directionWith(s, {{1, 10, true}, {2, 20, false}}, "10.0.0." + std::to_string(10 + i) + ":7165"));
    }
    const std::string text = renderExposition({}, dirs, "dev");
    std::set<std::string> seen;
    std::string current;
    for (const std::string& l : test::lines(text)) {
        if (l.rfind("# HELP ", 0) == 0) {
            current = l.substr(7, l.find(' ', 7) - 7);
            EXPECT_TRUE(seen.insert(current).second) << "second header for " << current;
            continue;
        }
        if (l.rfind("# TYPE ", 0) == 0) continue;
        const std::string name = l.substr(0, l.find_first_of("{ "));
        EXPECT_TRUE(name == current || name == current + "_bucket" || name == current + "_sum" ||
                    name == current + "_count")
            << l << " after header " << current;
    }
    EXPECT_EQ(countPrefix(text, "kestrova_connection_session_info{"), 3);
    EXPECT_EQ(countPrefix(text, "kestrova_connection_subscribed{"), 3);
    EXPECT_EQ(countPrefix(text, "kestrova_device_signals_stale{"), 6);
    EXPECT_TRUE(test::hasLine(text, R"(kestrova_connection_subscribed{publisher="10.0.0.11:7165",subscriber="10.0.0.2:40000"} 0)"));
}

TEST(SessionExposition, EncryptedDataPacketsOfUdpChannelsAndNeverTheKeys) {
    // A UDP data channel whose session holds cipher keys, beside a TCP direction: the
    // encrypted count is a series of the channel only (at 0 too, so a rate starts with
    // the channel), and no form of a key's bytes reaches the scrape.
    auto keys = std::make_shared<conn::CipherKeys>();
    for (int set = 0; set < 2; ++set) {
        for (std::size_t i = 0; i < keys->sets[set].key.size(); ++i)
            keys->sets[set].key[i] = static_cast<uint8_t>(0xC0 + set * 7 + i);
        for (std::size_t i = 0; i < keys->sets[set].iv.size(); ++i)
            keys->sets[set].iv[i] = static_cast<uint8_t>(0x90 + set * 5 + i);
    }
    auto session = std::make_shared<conn::Session>();
    session->setCipherKeys(keys);
    conn::DirectionSnapshot udp = directionWith(session, {{1, 300, false}}, "10.0.0.1:51234");
    udp.udp = true;
    udp.encryptedDataPackets = 4;
    conn::DirectionSnapshot quiet = directionWith(session, {{1, 300, false}}, "10.0.0.1:51235");
    quiet.udp = true;
    conn::DirectionSnapshot tcp = directionWith(session, {{1, 300, false}});
    const std::string text = renderExposition({}, {udp, quiet, tcp}, "dev");
    EXPECT_TRUE(test::hasLine(text, R"(kestrova_connection_encrypted_data_packets_total{publisher="10.0.0.1:51234",subscriber="10.0.0.2:40000",transport="udp"} 4)"))
        << text;
    EXPECT_TRUE(test::hasLine(text, R"(kestrova_connection_encrypted_data_packets_total{publisher="10.0.0.1:51235",subscriber="10.0.0.2:40000",transport="udp"} 0)"));
    EXPECT_EQ(countPrefix(text, "kestrova_connection_encrypted_data_packets_total{"), 2);
    const auto hex = [](const auto& bytes, const char* digits) {
        std::string h;
        for (uint8_t b : bytes) {
            h += digits[b >> 4];
            h += digits[b & 15];
        }
        return h;
    };
    for (const auto& set : keys->sets)
        for (const std::string& form : {std::string(set.key.begin(), set.key.begin() + 8), hex(set.key, "0123456789abcdef"),
                                        hex(set.key, "0123456789ABCDEF"), hex(set.iv, "0123456789abcdef")})
            EXPECT_EQ(text.find(form.substr(0, 12)), std::string::npos) << form;
}

}  // namespace
}  // namespace kestrova::metrics
