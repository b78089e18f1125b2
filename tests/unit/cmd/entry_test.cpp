#include "cmd/entry.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "metadata/metadata.hpp"

using namespace kestrova;

// One port: decimal digits only, 1-65535, after optional blanks; anything after the
// digits makes the whole item invalid, so no typo quietly watches another port.
TEST(ParsePort, Table) {
    // The long-digit row 18446744073709551696 is 2^64 + 80: a 64-bit accumulator that wrapped
    // would end at 80 and accept it. Length alone is no ground for refusal, since forty zeros
    // before 80 still give 80. Of the blanks, space and tab pass while newline and vertical tab
    // fail, so an isspace-style skip would be too wide. The row with an embedded NUL passes its
    // length explicitly, because a string built from the bare literal would stop at the NUL and
    // become a valid "80".
    struct Case {
        std::string in;
        bool ok;
        // Compared only when ok is true; the 0 in rejected rows is a filler.
        uint16_t port;
    } cases[] = {
        {"80", true, 80},          {"65535", true, 65535},  {"1", true, 1},          {"080", true, 80},
        {" 80", true, 80},         {"\t 80", true, 80},     {"443abc", false, 0},    {"80x", false, 0},
        {"7165 9", false, 0},      {"80 ", false, 0},       {"7165-7175", false, 0}, {"7165;7175", false, 0},
        {"7165,7175", false, 0},   {"0", false, 0},         {"00000", false, 0},     {"65536", false, 0},
        {"-1", false, 0},          {"+80", false, 0},       {"", false, 0},          {"   ", false, 0},
        {"0x50", false, 0},        {"abc", false, 0},       {"\n80", false, 0},      {"\v80", false, 0},
        {std::string("80\0", 3), false, 0},
        // Digit runs too long for 64 bits must be rejected, never wrap into range.
        {"18446744073709551696", false, 0},
        {"000000000000000000000000000000000000000080", true, 80},
        {"99999999999999999999999999999999999999999999", false, 0},
    };
    for (const auto& c : cases) {
        // Reset for each row, so an accepted row cannot pass on the port left by the one before
        // it. As 0 is not a valid port, a call that returned true without storing anything would
        // show up too.
        uint16_t p = 0;
        EXPECT_EQ(tryParsePort(c.in, p), c.ok) << "'" << c.in << "'";
        // What a refused text leaves in the output is not checked, so callers get no promise about
        // it from here.
        if (c.ok) {
            EXPECT_EQ(p, c.port) << c.in;
        }
    }
}

// Options come before the port; the first other argument is the port and the rest is
// ignored. Help and version answer at once; the old errors keep their texts.
TEST(CommandLine, Table) {
    using A = CommandLine::Action;
    // Rows are filled by position and the trailing fields have defaults, so a row that sets the
    // idle timeout must also spell out headless and metrics. Put new fields at the end, with a
    // default, to keep the existing rows valid.
    struct Case {
        std::vector<std::string> args;
        A action;
        uint16_t port;
        std::string error;  // the whole message for errors (a fragment for bad addresses)
        bool headless = false;
        const char* metrics = nullptr;  // the listen address as text, when given
        // Taken from the constant itself, so rows without the option follow a change of the
        // default.
        uint32_t idleTimeout = defaultIdleTimeoutSeconds;
    } cases[] = {
        {{"kv", "7165"}, A::Run, 7165, ""},
        {{"kv", "7165", "--bogus", "x"}, A::Run, 7165, ""},
        {{"kv", "--", "7165"}, A::Run, 7165, ""},
        {{"kv", "--", "--help"}, A::Error, 0, "Invalid port: --help"},
        {{"kv", "--help"}, A::Help, 0, ""},
        {{"kv", "-h"}, A::Help, 0, ""},
        {{"kv", "--help", "7165"}, A::Help, 0, ""},
        {{"kv", "--help", "--bogus"}, A::Help, 0, ""},
        {{"kv", "--version"}, A::Version, 0, ""},
        {{"kv", "--version", "0"}, A::Version, 0, ""},
        {{"kv"}, A::Error, 0, "Usage: kv <port>"},
        {{"/usr/bin/kestrova"}, A::Error, 0, "Usage: /usr/bin/kestrova <port>"},
        {{"kv", "--"}, A::Error, 0, "Usage: kv <port>"},
        {{"kv", "0"}, A::Error, 0, "Invalid port: 0"},
        {{"kv", "-1"}, A::Error, 0, "Invalid port: -1"},
        {{"kv", "+80"}, A::Error, 0, "Invalid port: +80"},
        {{"kv", "-"}, A::Error, 0, "Invalid port: -"},
        {{"kv", ""}, A::Error, 0, "Invalid port: "},
        {{"kv", "--bogus", "7165"}, A::Error, 0, "unknown option: --bogus (see 'kv --help')"},
        {{"kv", "-x", "7165"}, A::Error, 0, "unknown option: -x (see 'kv --help')"},
        {{"kv", "-hv"}, A::Error, 0, "unknown option: -hv (see 'kv --help')"},
        {{"kv", "--help=yes"}, A::Error, 0, "option --help takes no value (see 'kv --help')"},
        {{"kv", "--he"}, A::Error, 0, "unknown option: --he (see 'kv --help')"},
        // The service options, before the port.
        {{"kv", "7165", "--headless"}, A::Run, 7165, ""},  // after the port: ignored, as every extra argument
        {{"kv", "--headless", "7165"}, A::Run, 7165, "", true},
        {{"kv", "--metrics", "9165", "7165"}, A::Run, 7165, "", false, "127.0.0.1:9165"},
        {{"kv", "--metrics=0.0.0.0:9165", "--headless", "7165"}, A::Run, 7165, "", true, "0.0.0.0:9165"},
        {{"kv", "--headless", "--metrics", "[::1]:9165", "7165"}, A::Run, 7165, "", true, "[::1]:9165"},
        {{"kv", "--metrics", "1", "--metrics", "2", "7165"}, A::Run, 7165, "", false, "127.0.0.1:2"},
        {{"kv", "--", "--headless"}, A::Error, 0, "Invalid port: --headless"},
        {{"kv", "--metrics"}, A::Error, 0, "option --metrics needs a value: --metrics [ADDR:]PORT (see 'kv --help')"},
        {{"kv", "--metrics", "localhost:9165", "7165"}, A::Error, 0, "\"localhost\" is not a numeric IPv4 address"},
        {{"kv", "--metrics=", "7165"}, A::Error, 0, "expected [ADDR:]PORT"},
        {{"kv", "--metric", "9165", "7165"}, A::Error, 0, "unknown option: --metric (see 'kv --help')"},
        {{"kv", "--headless=1", "7165"}, A::Error, 0, "option --headless takes no value (see 'kv --help')"},
        // The idle limit of a TCP direction, in whole seconds.
        {{"kv", "--idle-timeout", "3", "7165"}, A::Run, 7165, "", false, nullptr, 3},
        {{"kv", "--idle-timeout=86400", "7165"}, A::Run, 7165, "", false, nullptr, 86400},
        {{"kv", "--idle-timeout", "0", "7165"}, A::Error, 0, "invalid idle timeout: 0 (whole seconds, 1-86400)"},
        {{"kv", "--idle-timeout", "86401", "7165"}, A::Error, 0, "invalid idle timeout: 86401 (whole seconds, 1-86400)"},
        {{"kv", "--idle-timeout", "99999999999999999999", "7165"}, A::Error, 0, "invalid idle timeout: 99999999999999999999"},
        {{"kv", "--idle-timeout", "2.5", "7165"}, A::Error, 0, "invalid idle timeout: 2.5"},
        {{"kv", "--idle-timeout", "-3", "7165"}, A::Error, 0, "invalid idle timeout: -3"},
        {{"kv", "--idle-timeout"}, A::Error, 0,
         "option --idle-timeout needs a value: --idle-timeout SECONDS (see 'kv --help')"},
    };
    for (const auto& c : cases) {
        // Each argument is quoted so that an empty one stays visible in a failure: {"kv", ""}
        // prints as 'kv' ''.
        std::string shown;
        for (const auto& a : c.args) shown += "'" + a + "' ";
        CommandLine cl = parseCommandLine(c.args);
        EXPECT_EQ(cl.action, c.action) << shown;
        // The start of the expected text picks the comparison: these prefixes demand the whole
        // message, anything else only a fragment. The match is case-sensitive, so "invalid idle
        // timeout: 2.5" is a fragment while "Invalid port: 0" is exact. An empty expectation must
        // be exact, because searching for an empty string succeeds in any message and a stray
        // error on a good row would go unseen.
        if (c.error.rfind("Invalid", 0) == 0 || c.error.rfind("Usage", 0) == 0 || c.error.rfind("unknown", 0) == 0 ||
            c.error.rfind("option", 0) == 0 || c.error.empty())
            EXPECT_EQ(cl.error, c.error) << shown;
        else
            EXPECT_NE(cl.error.find(c.error), std::string::npos) << shown << "-> " << cl.error;
        if (c.action == A::Run) {
            EXPECT_EQ(cl.options.port, c.port) << shown;
            EXPECT_EQ(cl.options.headless, c.headless) << shown;
            EXPECT_EQ(cl.options.metrics.has_value(), c.metrics != nullptr) << shown;
            // The line above already reports a missing or unexpected address; testing both sides
            // here keeps an empty optional from being dereferenced.
            if (c.metrics && cl.options.metrics) EXPECT_EQ(metrics::listenAddressText(*cl.options.metrics), c.metrics);
            EXPECT_EQ(cl.options.idleTimeoutSeconds, c.idleTimeout) << shown;
        }
    }
}

// Several ports, interfaces by name and promiscuous mode.
TEST(CommandLine, PortsInterfacesAndPromisc) {
    using A = CommandLine::Action;
    struct Case {
        std::vector<std::string> args;
        A action;
        std::vector<uint16_t> ports;
        std::string error;
        std::vector<std::string> interfaces = {};
        bool promisc = false;
        std::vector<uint16_t> udpPorts = {};
    } cases[] = {
        {{"kv", "7165"}, A::Run, {7165}, ""},
        {{"kv", "7165,7175"}, A::Run, {7165, 7175}, ""},
        {{"kv", "7175,7165,7175"}, A::Run, {7175, 7165}, ""},  // each once, in the order given
        {{"kv", "7165, 7175"}, A::Run, {7165, 7175}, ""},        // blanks before a port, as for one port
        {{"kv", "080,7165"}, A::Run, {80, 7165}, ""},
        // Anything but ports and single commas: the whole argument is named.
        {{"kv", "7165,"}, A::Error, {}, "Invalid port: 7165,"},
        {{"kv", ",7165"}, A::Error, {}, "Invalid port: ,7165"},
        {{"kv", "80,,81"}, A::Error, {}, "Invalid port: 80,,81"},
        {{"kv", ","}, A::Error, {}, "Invalid port: ,"},
        {{"kv", "7165,0"}, A::Error, {}, "Invalid port: 7165,0"},
        {{"kv", "7165,abc"}, A::Error, {}, "Invalid port: 7165,abc"},
        {{"kv", "7165,65536"}, A::Error, {}, "Invalid port: 7165,65536"},
        {{"kv", "7165-7175"}, A::Error, {}, "Invalid port: 7165-7175"},
        {{"kv", "7165;7175"}, A::Error, {}, "Invalid port: 7165;7175"},
        {{"kv", "7165 7175"}, A::Error, {}, "Invalid port: 7165 7175"},
        {{"kv", "7165,7175x"}, A::Error, {}, "Invalid port: 7165,7175x"},
        {{"kv", "443abc"}, A::Error, {}, "Invalid port: 443abc"},
        {{"kv", "0x50"}, A::Error, {}, "Invalid port: 0x50"},
        {{"kv", "65536"}, A::Error, {}, "Invalid port: 65536"},
        {{"kv", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16"},
         A::Run,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         ""},
        {{"kv", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,16"},
         A::Run,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         ""},
        {{"kv", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17"},
         A::Error,
         {},
         "Too many ports: at most 16 can be watched"},
        {{"kv", "--interface", "eth1", "7165"}, A::Run, {7165}, "", {"eth1"}},
        {{"kv", "-i", "eth1", "--interface=eth2", "-i", "eth1", "7165"}, A::Run, {7165}, "", {"eth1", "eth2", "eth1"}},
        {{"kv", "--promisc", "-i", "span0", "7165,7175"}, A::Run, {7165, 7175}, "", {"span0"}, true},
        {{"kv", "--interface"}, A::Error, {}, "option --interface needs a value: --interface NAME (see 'kv --help')"},
        {{"kv", "--interface=", "7165"}, A::Error, {}, "invalid interface name: \"\" (see 'kv --help')"},
        {{"kv", "--interface", "a-name-of-16-chr", "7165"},
         A::Error,
         {},
         "invalid interface name: \"a-name-of-16-chr\" (see 'kv --help')"},
        {{"kv", "--promisc=yes", "7165"}, A::Error, {}, "option --promisc takes no value (see 'kv --help')"},
        // UDP data channel ports: repeatable, each once, in order, apart from the TCP ports.
        {{"kv", "--udp-port", "9500", "--udp-port=9600", "--udp-port", "9500", "7165"}, A::Run, {7165}, "", {}, false,
         {9500, 9600}},
        {{"kv", "--udp-port", "7165", "7165"}, A::Run, {7165}, "", {}, false, {7165}},
        {{"kv", "--udp-port", "0", "7165"}, A::Error, {}, "invalid UDP port: 0 (see 'kv --help')"},
        {{"kv", "--udp-port", "9500,9600", "7165"}, A::Error, {}, "invalid UDP port: 9500,9600 (see 'kv --help')"},
        {{"kv", "--udp-port", "65536", "7165"}, A::Error, {}, "invalid UDP port: 65536 (see 'kv --help')"},
        {{"kv", "--udp-port"}, A::Error, {}, "option --udp-port needs a value: --udp-port PORT (see 'kv --help')"},
        {{"kv", "--udp-port", "1", "--udp-port", "2", "--udp-port", "3", "--udp-port", "4", "--udp-port", "5",
          "--udp-port", "6", "--udp-port", "7", "--udp-port", "8", "--udp-port", "9", "--udp-port", "10",
          "--udp-port", "11", "--udp-port", "12", "--udp-port", "13", "--udp-port", "14", "--udp-port", "15",
          "--udp-port", "16", "--udp-port", "17", "7165"},
         A::Error, {}, "too many UDP ports: at most 16 (see 'kv --help')"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "'" + a + "' ";
        CommandLine cl = parseCommandLine(c.args);
        EXPECT_EQ(cl.action, c.action) << shown;
        EXPECT_EQ(cl.error, c.error) << shown;
        if (c.action != A::Run) continue;
        EXPECT_EQ(cl.options.ports, c.ports) << shown;
        EXPECT_EQ(cl.options.port, c.ports.front()) << shown;
        EXPECT_EQ(cl.options.interfaces, c.interfaces) << shown;
        EXPECT_EQ(cl.options.promisc, c.promisc) << shown;
        EXPECT_EQ(cl.options.udpPorts, c.udpPorts) << shown;
    }
}

TEST(CommandLine, UsageStartsWithTheUsageLineAndListsEveryOption) {
    std::string t = usageText("kestrova");
    EXPECT_EQ(t.substr(0, t.find('\n')), "Usage: kestrova <port>");
    EXPECT_NE(t.find("kestrova [options] <port>"), std::string::npos) << t;
    for (const char* opt : {"-h, --help", "--version", "--metrics [ADDR:]PORT", "--headless", "-i, --interface NAME",
                            "--promisc", "--idle-timeout SECONDS", "--metadata FILE", "--state-dir DIR", "--udp-port PORT",
                            "<port>[,<port>...]", "MODES", "EXIT STATUS"})
        EXPECT_NE(t.find(opt), std::string::npos) << opt << "\n" << t;
}

// The session reader's options: each a path taken as given, before the port.
TEST(CommandLine, MetadataAndStateDirectory) {
    using A = CommandLine::Action;
    struct Case {
        std::vector<std::string> args;
        A action;
        std::string error, metadata = {}, stateDir = {};
    } cases[] = {
        {{"kv", "--metadata", "/etc/kestrova/meta.xml", "7165"}, A::Run, "", "/etc/kestrova/meta.xml"},
        {{"kv", "--state-dir=/var/lib/kestrova", "7165"}, A::Run, "", "", "/var/lib/kestrova"},
        {{"kv", "--metadata=m.xml.gz", "--state-dir", "s", "--headless", "7165"}, A::Run, "", "m.xml.gz", "s"},
        {{"kv", "--metadata"}, A::Error, "option --metadata needs a value: --metadata FILE (see 'kv --help')"},
        {{"kv", "--state-dir"}, A::Error, "option --state-dir needs a value: --state-dir DIR (see 'kv --help')"},
        {{"kv", "--metadata=", "7165"}, A::Error, "invalid metadata file: \"\" (see 'kv --help')"},
        {{"kv", "--state-dir=", "7165"}, A::Error, "invalid state directory: \"\" (see 'kv --help')"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "'" + a + "' ";
        CommandLine cl = parseCommandLine(c.args);
        EXPECT_EQ(cl.action, c.action) << shown;
        EXPECT_EQ(cl.error, c.error) << shown;
        if (c.action != A::Run) continue;
        EXPECT_EQ(cl.options.metadataFile, c.metadata) << shown;
        EXPECT_EQ(cl.options.stateDir, c.stateDir) << shown;
    }
}

// At start the metadata file is loaded (its error is the whole message) and the state
// directory made if missing, 0750, and refused when it is no directory.
TEST(PrepareSessions, LoadsTheFileAndMakesTheDirectory) {
    char tmpl[] = "/tmp/kv-entry-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;

    session::SessionOptions none;
    EXPECT_FALSE(prepareSessions(Options{}, none));
    EXPECT_FALSE(none.fallbackMetadata);
    EXPECT_TRUE(none.stateDir.empty());

    Options missing;
    missing.metadataFile = root + "/no-such-file.xml";
    session::SessionOptions out;
    Error e = prepareSessions(missing, out);
    ASSERT_TRUE(e);
    meta::MetadataResult direct;
    EXPECT_EQ(e.str(), meta::loadMetadataFile(missing.metadataFile, direct).str()) << "the loader's own text";
    EXPECT_NE(e.str().find(missing.metadataFile), std::string::npos) << e.str();

    Options made;
    made.stateDir = root + "/state";
    const mode_t old = umask(022);
    EXPECT_FALSE(prepareSessions(made, out));
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(made.stateDir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(out.stateDir, made.stateDir);
    EXPECT_FALSE(prepareSessions(made, out)) << "an existing directory is taken as it is";

    Options file;
    file.stateDir = root + "/a-file";
    std::ofstream(file.stateDir) << "x";
    e = prepareSessions(file, out);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.str(), "state directory " + file.stateDir + " is not a directory");

    Options noParent;
    noParent.stateDir = root + "/missing/state";
    e = prepareSessions(noParent, out);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.str().rfind("cannot create state directory " + noParent.stateDir + ": ", 0), 0u) << e.str();

    if (geteuid() != 0) {
        Options readOnly;
        readOnly.stateDir = root + "/ro";
        ASSERT_EQ(mkdir(readOnly.stateDir.c_str(), 0500), 0);
        e = prepareSessions(readOnly, out);
        ASSERT_TRUE(e);
        EXPECT_EQ(e.str().rfind("state directory " + readOnly.stateDir + " is not writable", 0), 0u) << e.str();
        chmod(readOnly.stateDir.c_str(), 0700);
    }
    std::system(("rm -rf " + root).c_str());
}
