// The TLS families of a scrape: one info series per TLS direction, the certificate's
// expiry on the direction that carried it, and no STTP series for TLS directions
// (a TLS direction has no data packets: a last-data gauge of 0 would set off the
// data-stopped alert).
#include <gtest/gtest.h>

#include <sstream>

#include "metrics/exposition.hpp"
#include "support/directions.hpp"

namespace kestrova::metrics {
namespace {

// Counts the places where frag begins. The search resumes one character after each hit, so
// overlapping hits count too: "aa" occurs three times in "aaaa".
std::size_t count(const std::string& text, const std::string& frag) {
    std::size_t n = 0;
    for (std::size_t at = text.find(frag); at != std::string::npos; at = text.find(frag, at + 1)) ++n;
    return n;
}

TEST(TlsExposition, InfoAndExpiryByDirection) {
    conn::TlsFacts facts;
    facts.version = "TLS 1.2";
    // The quote in the name must come out as \" in the label, or it would end the label value
    // early.
    facts.serverName = "pdc\"1.example";
    facts.certificate = true;
    // The value itself holds a backslash before each quote. In the label a backslash is doubled
    // and a quote gains one, so \" becomes \\\" in the expected expiry line.
    facts.certificateSubject = "CN=pdc1.example,O=Grid \\\"Ops\\\"";
    facts.certificateNotAfterUnix = 1798761600;
    conn::DirectionSnapshot server = test::direction("10.0.0.1:7165", "10.0.0.2:40000");
    // Both directions get the same facts, certificate included, and only this one is marked as the
    // server's. The expiry series must therefore follow tlsServer, not merely the presence of a
    // certificate.
    server.tls = server.tlsServer = true;
    server.tlsFacts = facts;
    conn::DirectionSnapshot client = test::direction("10.0.0.2:40000", "10.0.0.1:7165");
    client.tls = true;
    client.tlsFacts = facts;
    conn::DirectionSnapshot early = test::direction("10.0.0.3:7165", "10.0.0.2:40001");  // nothing learned yet
    early.tls = true;
    conn::DirectionSnapshot sttp = test::direction("10.0.0.4:7165", "10.0.0.2:40002");
    // A count other than zero, so that the expected line shows this direction's own figure.
    sttp.dataPackets = 9;

    // The client's key is the server's with the two ends swapped, so a series put on the wrong
    // direction of the connection does not match.
    const std::string serverKey = R"(publisher="10.0.0.1:7165",subscriber="10.0.0.2:40000")";
    const std::string clientKey = R"(publisher="10.0.0.2:40000",subscriber="10.0.0.1:7165")";
    const std::string earlyKey = R"(publisher="10.0.0.3:7165",subscriber="10.0.0.2:40001")";
    const std::string sttpKey = R"(publisher="10.0.0.4:7165",subscriber="10.0.0.2:40002")";

    struct Case {
        const char* what;
        std::vector<conn::DirectionSnapshot> conns;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Entries in present are whole lines, while those in absent are fragments searched for
    // anywhere in the text. A fragment that ends after a key, with the brace still open, rules out
    // that series whatever labels or value follow. The bare "tls" of the last case rules out every
    // mention, comment lines included.
    const Case cases[] = {
        {"both directions of a TLS 1.2 connection",
         {server, client},
         {"# TYPE kestrova_connection_tls_info gauge",
          "kestrova_connection_tls_info{" + serverKey + R"(,version="TLS 1.2",server_name="pdc\"1.example"} 1)",
          "kestrova_connection_tls_info{" + clientKey + R"(,version="TLS 1.2",server_name="pdc\"1.example"} 1)",
          "# TYPE kestrova_connection_tls_certificate_expiry_timestamp_seconds gauge",
          "kestrova_connection_tls_certificate_expiry_timestamp_seconds{" + serverKey +
              R"(,subject="CN=pdc1.example,O=Grid \\\"Ops\\\""} 1798761600)",
          "kestrova_connection_state{" + serverKey + ",state=\"open\"} 1",
          "kestrova_connection_state{" + clientKey + ",state=\"open\"} 1"},
         {"kestrova_connection_tls_certificate_expiry_timestamp_seconds{" + clientKey,
          "kestrova_connection_data_packets_total", "kestrova_connection_last_data_packet_timestamp_seconds",
          "kestrova_connection_latency"}},
        {"nothing learned yet: empty labels, no expiry family",
         {early},
         {"kestrova_connection_tls_info{" + earlyKey + R"(,version="",server_name=""} 1)"},
         {"kestrova_connection_tls_certificate_expiry_timestamp_seconds"}},
        {"beside an STTP direction: its series only for it",
         {sttp, early},
         {"kestrova_connection_data_packets_total{" + sttpKey + "} 9",
          "kestrova_connection_state{" + earlyKey + ",state=\"open\"} 1",
          "kestrova_connection_tls_info{" + earlyKey + R"(,version="",server_name=""} 1)"},
         {"kestrova_connection_data_packets_total{" + earlyKey, "kestrova_connection_tls_info{" + sttpKey,
          "kestrova_connection_latency_valid{" + earlyKey}},
        {"STTP only: no TLS families", {sttp}, {}, {"tls"}},
    };
    for (const Case& c : cases) {
        const std::string text = renderExposition({}, c.conns, "dev");
        for (const std::string& line : c.present) EXPECT_TRUE(test::hasLine(text, line)) << c.what << "\nmissing: " << line << "\n" << text;
        for (const std::string& frag : c.absent)
            EXPECT_EQ(text.find(frag), std::string::npos) << c.what << "\nunexpected: " << frag << "\n" << text;
        // Two TLS directions must share one TYPE line, as a family is declared once per scrape.
        // The first case would give two if the line were written per direction; none is right for
        // STTP only. The trailing space keeps a longer family name from counting.
        EXPECT_LE(count(text, "# TYPE kestrova_connection_tls_info "), 1u);
    }
}

}  // namespace
}  // namespace kestrova::metrics
