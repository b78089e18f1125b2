#include "eBPF/ebpf.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/exit.hpp"
#include "diag/debug.hpp"

namespace kestrova {

// Placeholder driver until capture lands: debug log, stats task, wait for the stop.
void StarteBPFCapturesAll(Context& root, CancelFunc, uint16_t) {
    initDebug();
    auto stats = std::make_shared<std::jthread>([tok = root.token()] { dbgStatsLoop(tok); });
    registerExitWaiter([stats](auto) {
        if (stats->joinable()) stats->join();
    });
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait(lk, root.token(), [] { return false; });
}

}  // namespace kestrova
