#include "cmd/entry.hpp"

#include <csignal>
#include <cstring>
#include <pthread.h>
#include <thread>

#include "core/log.hpp"

namespace kestrova {

bool tryParsePort(const std::string& text, uint16_t& port) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    // Accumulate with an early stop above 65535, so an arbitrarily long digit run can
    // never wrap back into range.
    uint32_t v = 0;
    bool tooBig = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (!tooBig) {
            v = v * 10 + static_cast<uint32_t>(text[i] - '0');
            if (v > 65535) tooBig = true;
        }
    }
    if (tooBig || v == 0) return false;
    port = static_cast<uint16_t>(v);
    return true;
}

uint16_t parsePort(const std::string& text) {
    uint16_t port = 0;
    if (!tryParsePort(text, port)) log::fatal("Invalid port: %s", text);
    return port;
}

Context& cancelContextOnTermination() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Blocked here, in the main thread, so every thread started later inherits the
    // mask and only the signal task ever takes these two signals.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    static Context root;  // lives for the whole process
    auto cancel = root.cancelFunc();
    std::thread([set, cancel] {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) return;
        // Cancel first: a blocked standard error (a full pipe, a stopped terminal)
        // must never hold up the shutdown the signal asked for.
        cancel();
        log::info("signal caught: %v", sig == SIGINT ? "interrupt" : sig == SIGTERM ? "terminated" : strsignal(sig));
        // The signals stay blocked: a second SIGINT or SIGTERM remains pending and is
        // absorbed, so shutdown goes on undisturbed.
    }).detach();
    return root;
}

}  // namespace kestrova
