// The kestrova binary from the command line: the answers that need neither root nor
// a kernel, the terminal check that has to refuse before anything is loaded, and a
// start-up failure past it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

struct Result {
    int status = -1;
    std::string out;
};

// Runs `kestrova ARGS` with `env` in front (an env(1) argument list), standard input
// from /dev/null; stdout and stderr together.
Result run(const std::string& env, const std::string& args) {
    std::string cmd = "env " + env + " timeout 30 " + std::string(KV_KESTROVA) + " " + args + " </dev/null 2>&1";
    Result r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace

TEST(Cli, HelpAndVersionAnswerWithStatus0) {
    for (const char* opt : {"--help", "-h"}) {
        Result r = run("TERM=xterm", opt);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.rfind("Usage: " + std::string(KV_KESTROVA) + " <port>\n", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("--version"), std::string::npos) << r.out;
    }
    Result r = run("-u TERM", "--version");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, std::string("kestrova ") + KV_VERSION + "\n");
}

TEST(Cli, CommandLineErrorsEndWithStatus1) {
    struct Case {
        std::string args, want;
    } cases[] = {
        {"", "Usage: " + std::string(KV_KESTROVA) + " <port>"},
        {"70000", "Invalid port: 70000"},
        // A range or another separator is refused whole, never read as its first port.
        {"'7165;7175'", "Invalid port: 7165;7175\n"},
        {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17", "Too many ports: at most 16 can be watched"},
        {"--metrcs 9000 7165", "unknown option: --metrcs"},
    };
    for (const auto& c : cases) {
        Result r = run("TERM=xterm", c.args);
        EXPECT_EQ(r.status, 1) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.want), std::string::npos) << c.args << "\n" << r.out;
    }
}

// The session reader's options are settled before anything else: an unreadable
// metadata file or an unusable state directory ends start-up with status 1 and the
// reason, before the terminal is looked at or anything is loaded.
TEST(Cli, SessionOptionsThatCannotBeUsedEndWithStatus1) {
    char tmpl[] = "/tmp/kv-cli-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    const std::string file = root + "/plain-file";
    std::ofstream(file) << "x";
    struct Case {
        std::string args, want;
    } cases[] = {
        {"--metadata " + root + "/no-such.xml 7165", root + "/no-such.xml"},
        {"--state-dir " + file + " 7165", "state directory " + file + " is not a directory"},
    };
    for (const auto& c : cases) {
        for (const char* mode : {"", "--headless "}) {
            Result r = run("TERM=xterm", mode + c.args);
            EXPECT_EQ(r.status, 1) << c.args << "\n" << r.out;
            EXPECT_NE(r.out.find(c.want), std::string::npos) << c.args << "\n" << r.out;
            EXPECT_EQ(r.out.find("Set filtered port"), std::string::npos) << c.args << "\n" << r.out;
            EXPECT_EQ(r.out.find("not a terminal"), std::string::npos) << c.args << "\n" << r.out;
        }
    }
    std::remove(file.c_str());
    rmdir(root.c_str());
}

// Each case must end before the capture driver starts (it would print "Set filtered
// port to:" and load the XDP program), with a message that names what to change.
TEST(Cli, UnusableTerminalIsRefusedBeforeAnythingIsLoaded) {
    struct Case {
        std::string env, want;
    } cases[] = {
        {"TERM=nonexistent-term", "TERM=nonexistent-term is not a terminal type this system knows"},
        {"-u TERM", "TERM is not set"},
        {"TERM=", "TERM is not set"},
        {"TERM=dumb", "TERM=dumb cannot move the cursor"},
        // A known type, but standard input is not a terminal.
        {"TERM=xterm", "standard input/output is not a terminal"},
    };
    for (const auto& c : cases) {
        Result r = run(c.env, "7165");
        EXPECT_EQ(r.status, 1) << c.env << "\n" << r.out;
        EXPECT_NE(r.out.find(c.want), std::string::npos) << c.env << "\n" << r.out;
        EXPECT_EQ(r.out.find("Set filtered port"), std::string::npos) << c.env << "\n" << r.out;
        if (c.env.find("TERM=x") == std::string::npos) {
            EXPECT_NE(r.out.find("set TERM to"), std::string::npos) << c.env << "\n" << r.out;
        }
    }
}

// A start-up failure ends the monitor through the orderly exit: status 1, the message
// with its cause at the fatal level, and the exit waiters run (the stats task writes
// its last line to the debug log). The kernel refuses the program here because the
// monitor runs without the BPF and administration capabilities.
TEST(Cli, LoaderFailureEndsInOrderWithItsCause) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the monitor with capabilities taken away";
    const std::string log = std::string(testing::TempDir()) + "/kv-cli-" + std::to_string(getpid()) + ".log";
    unlink(log.c_str());
    Result r = run("KV_DEBUG=1 KV_DEBUG_LOG=" + log + " setpriv --inh-caps=-all --bounding-set=-bpf,-sys_admin,-perfmon",
                   "--headless 7165");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("critical unable to load ebpf objects: loading objects: Operation not permitted\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Set filtered port"), std::string::npos) << r.out;
    std::ifstream f(log);
    std::string line, last;
    while (std::getline(f, line)) last = line;
    EXPECT_NE(last.find("STATS "), std::string::npos) << "last debug line: " << last;
    unlink(log.c_str());
}
