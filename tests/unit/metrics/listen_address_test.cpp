// The value of --metrics: what is accepted, where it listens, and what a mistake says.
#include <gtest/gtest.h>

#include "metrics/listen_address.hpp"

namespace kestrova::metrics {
namespace {

// A parse must fill the address, port and IPv6 flag, and listenAddressText must turn them back
// into one standard form.
TEST(ListenAddress, AcceptedForms) {
    struct Case {
        const char* text;
        ListenAddress want;
        const char* shown;
    };
    // The shown text has an address even when only a port was given. Brackets are syntax, not part
    // of the address: "[::1]:9165" is stored as "::1" with the last field true, and the text puts
    // them back. Leading zeros count for nothing, so "00080" is port 80.
    const Case cases[] = {
        {"9165", {"127.0.0.1", 9165, false}, "127.0.0.1:9165"},  // loopback unless told otherwise
        {"1", {"127.0.0.1", 1, false}, "127.0.0.1:1"},
        {"65535", {"127.0.0.1", 65535, false}, "127.0.0.1:65535"},
        {"0.0.0.0:9165", {"0.0.0.0", 9165, false}, "0.0.0.0:9165"},
        {"10.1.2.3:80", {"10.1.2.3", 80, false}, "10.1.2.3:80"},
        {"[::1]:9165", {"::1", 9165, true}, "[::1]:9165"},
        {"[::]:9165", {"::", 9165, true}, "[::]:9165"},
        {"[2001:db8::7]:443", {"2001:db8::7", 443, true}, "[2001:db8::7]:443"},
        {"00080", {"127.0.0.1", 80, false}, "127.0.0.1:80"},
    };
    for (const Case& c : cases) {
        ListenAddress got;
        Error err = parseListenAddress(c.text, got);
        // Stops the test at the first rejected value, since got would hold nothing worth
        // comparing.
        ASSERT_FALSE(err) << c.text << ": " << err.str();
        EXPECT_EQ(got, c.want) << c.text;
        EXPECT_EQ(listenAddressText(got), c.shown);
    }
}

TEST(ListenAddress, RejectedFormsSayWhy) {
    struct Case {
        const char* text;
        const char* why;  // a fragment of the error
    };
    const Case cases[] = {
        {"", "expected [ADDR:]PORT"},
        {"0", "port must be a number from 1 to 65535"},
        {"65536", "port must be a number from 1 to 65535"},
        {"999999", "port must be a number from 1 to 65535"},
        {"-1", "port must be"},
        {"+80", "port must be"},
        {"80x", "port must be"},  // unlike the watched port, no trailing text
        {" 80", "port must be"},
        {"127.0.0.1:", "port must be"},
        {"127.0.0.1", "port must be"},  // an address alone is not a port
        {":9165", "\"\" is not a numeric IPv4 address"},
        {"localhost:9165", "\"localhost\" is not a numeric IPv4 address"},
        {"1.2.3:9165", "\"1.2.3\" is not a numeric IPv4 address"},
        {"256.1.1.1:9165", "is not a numeric IPv4 address"},
        {"::1:9165", "an IPv6 address goes in brackets"},
        {"[::1]", "expected ':PORT' after the IPv6 address"},
        {"[::1]9165", "expected ':PORT' after the IPv6 address"},
        {"[::1:9165", "missing ']'"},
        {"[]:9165", "is not a numeric IPv6 address"},
        {"[10.0.0.1]:9165", "\"10.0.0.1\" is not a numeric IPv6 address"},
        {"[::1]:0", "port must be"},
    };
    for (const Case& c : cases) {
        ListenAddress got;
        const std::string err = parseListenAddress(c.text, got).str();
        // An empty text means the value was accepted. EXPECT rather than ASSERT lets the remaining
        // cases run after a failure.
        EXPECT_FALSE(err.empty()) << c.text;
        EXPECT_NE(err.find(c.why), std::string::npos) << c.text << " -> " << err;
        // The message shows the whole value as given.
        EXPECT_NE(err.find("invalid --metrics value \"" + std::string(c.text) + "\""), std::string::npos) << err;
    }
}

}  // namespace
}  // namespace kestrova::metrics
