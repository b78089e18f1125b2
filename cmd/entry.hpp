// Command line and signal handling of the kestrova binary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "metrics/listen_address.hpp"
#include "record/ports.hpp"
#include "session/session_reader.hpp"

namespace kestrova {

// What the command line asks for. The grammar is `kestrova [options] <port>[,<port>...]`:
// options come first, the first argument that is not an option is the port list, and
// whatever follows it is ignored. A new option is one row in the option table of
// entry.cpp plus, when it carries a setting, a field here.
inline constexpr uint32_t defaultIdleTimeoutSeconds = 120;
// The longest idle limit accepted: a day.
inline constexpr uint32_t maxIdleTimeoutSeconds = 86400;

struct Options {
    uint16_t port = 0;                              // the first watched port
    std::vector<uint16_t> ports;                    // every watched port, each once, in order
    std::vector<std::string> interfaces;            // --interface, in order
    // --udp-port N (repeatable): UDP data channel ports watched from the start, each
    // once, in order; more are learned from the Subscribes the monitor sees.
    std::vector<uint16_t> udpPorts;
    bool promisc = false;                           // --promisc
    bool headless = false;                          // no dashboard, nothing on the terminal
    std::optional<metrics::ListenAddress> metrics;  // serve /metrics here
    // Seconds after which a TCP direction that carries nothing ends.
    uint32_t idleTimeoutSeconds = defaultIdleTimeoutSeconds;
    // --metadata FILE: metadata to name signals by where a session brought none.
    std::string metadataFile;
    // --state-dir DIR: where each session's newest cache and metadata are kept.
    std::string stateDir;
};

struct CommandLine {
    enum class Action { Run, Help, Version, Error };
    Action action = Action::Run;
    Options options;
    std::string error;  // Action::Error: the message to log at the fatal level
};

// `args` is the whole argument vector, the program's name first. Pure: prints nothing
// and never ends the process, so every rule can be checked in a table.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// "Usage: <program> <port>" on the first line, then the grammar with options and
// every option with its description.
std::string usageText(const std::string& program);
// The modes and the service options, in the manner of a manual page section; part of
// the --help text.
const char* serviceModesHelp();

// "kestrova <version>"
std::string versionText();

// parseCommandLine on argv: --help and --version print to standard output and end the
// process with status 0; an error is logged at the fatal level (status 1).
Options parseCommandLineOrExit(int argc, char** argv);

// What the session reader starts with, from the options: the metadata file loaded
// (meta::loadMetadataFile; its error as it is), the state directory made if missing
// (mode 0750) and checked to be a directory this process can write. Called at start,
// before anything is bound or loaded.
Error prepareSessions(const Options& opts, session::SessionOptions& out);

// Logs the failure at the fatal level and ends the process with status 1 through the
// orderly exit path.
[[noreturn]] void exitOnFailure(const Error& e);

// Ends the process with status 1 and a message that names TERM (or the missing
// terminal) and says how to fix it, when the dashboard could not run. Called before
// anything is loaded into the kernel.
void requireUsableTerminal();


// Blocks SIGINT and SIGTERM for the whole process, creates the root context and
// starts the signal task that cancels it on the first of them. Later signals stay
// pending and are absorbed: they never end the process by default action.
// Must be called before any other thread is started.
Context& cancelContextOnTermination();

}  // namespace kestrova
