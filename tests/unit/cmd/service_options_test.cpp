// The service options before the port: which argument is the port, what was asked
// for, and what a mistake says. The port text itself is checked by parsePort.
#include <gtest/gtest.h>

#include <vector>

#include "cmd/service_options.hpp"

namespace kestrova {
namespace {

TEST(ServiceOptions, Table) {
    struct Case {
        std::vector<const char*> args;  // after the program name
        int portIndex;                  // -1: an error
        bool headless;
        const char* metrics;  // listen text, or nullptr
        const char* error;    // fragment
    };
    const Case cases[] = {
        {{"7165"}, 1, false, nullptr, ""},
        {{}, 1, false, nullptr, ""},                  // no port: the usage error follows
        {{"7165", "--headless"}, 1, false, nullptr, ""},  // after the port: ignored, as every extra argument
        {{"--headless", "7165"}, 2, true, nullptr, ""},
        {{"--metrics", "9165", "7165"}, 3, false, "127.0.0.1:9165", ""},
        {{"--metrics=0.0.0.0:9165", "--headless", "7165"}, 3, true, "0.0.0.0:9165", ""},
        {{"--headless", "--metrics", "[::1]:9165", "7165"}, 4, true, "[::1]:9165", ""},
        {{"--metrics", "1", "--metrics", "2", "7165"}, 5, false, "127.0.0.1:2", ""},  // the last one counts
        {{"-1"}, 1, false, nullptr, ""},     // a sign: the port check rejects it
        {{"-"}, 1, false, nullptr, ""},
        {{"--", "--headless"}, 2, false, nullptr, ""},
        {{"--metrics"}, -1, false, nullptr, "--metrics needs a value: [ADDR:]PORT"},
        {{"--metrics", "localhost:9165", "7165"}, -1, false, nullptr, "\"localhost\" is not a numeric IPv4 address"},
        {{"--metrics=", "7165"}, -1, false, nullptr, "expected [ADDR:]PORT"},
        {{"--metric", "9165", "7165"}, -1, false, nullptr, "unknown option: --metric"},
        {{"--headless=1", "7165"}, -1, false, nullptr, "unknown option: --headless=1"},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"kestrova"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ServiceOptions o;
        std::string err;
        const int got = parseServiceOptions(static_cast<int>(argv.size()), argv.data(), o, err);
        std::string shown;
        for (const char* a : c.args) shown += std::string(a) + " ";
        EXPECT_EQ(got, c.portIndex) << shown << err;
        if (c.portIndex < 0) {
            EXPECT_NE(err.find(c.error), std::string::npos) << shown << "-> " << err;
            continue;
        }
        EXPECT_EQ(o.headless, c.headless) << shown;
        EXPECT_EQ(o.metrics.has_value(), c.metrics != nullptr) << shown;
        if (c.metrics && o.metrics) EXPECT_EQ(metrics::listenAddressText(*o.metrics), c.metrics) << shown;
    }
}

TEST(ServiceOptions, HelpAndUsage) {
    const char* argv[] = {"kestrova", "--help"};
    ServiceOptions o;
    std::string err;
    EXPECT_EQ(parseServiceOptions(2, argv, o, err), 2);
    EXPECT_TRUE(o.help);
    // The usage keeps its first line; the options follow.
    const std::string u = usageText("/usr/bin/kestrova");
    EXPECT_EQ(u.substr(0, u.find('\n')), "Usage: /usr/bin/kestrova <port>");
    EXPECT_NE(u.find("--metrics [ADDR:]PORT"), std::string::npos);
    EXPECT_NE(u.find("--headless"), std::string::npos);
    const std::string h = helpText("kestrova");
    for (const char* part : {"MODES", "--headless --metrics [ADDR:]PORT <port>", "127.0.0.1", "EXIT STATUS", "KV_DEBUG"})
        EXPECT_NE(h.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace kestrova
