/*
 * Drives Application without a real terminal: a failed start, updates offered before and after
 * stop(), key capture and the emergency restore. After stop(), waiting updates are released with
 * false, new ones are refused at once, and run() comes back without an error.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <cstdio>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/no_terminal.hpp"
#include "tui/application.hpp"

using namespace kestrova::tui;

namespace {

using kestrova::testsupport::NoTerminal;

}  // namespace

TEST(Application, RunWithoutTerminalReturnsErrorInsteadOfExiting) {
    Application app;
    kestrova::Error err;
    {
        NoTerminal nt;
        err = app.run();
    }
    ASSERT_TRUE(err);
    EXPECT_NE(err.str().find("not a terminal"), std::string::npos) << err.str();
}

TEST(Application, UpdatesAfterStopReturnAtOnce) {
    Application app;
    app.stop();
    app.stop();  // idempotent
    bool ran = false;
    EXPECT_FALSE(app.queueUpdate([&] { ran = true; }));
    EXPECT_FALSE(app.queueUpdateDraw([&] { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_FALSE(app.run());  // a stopped application does not take the terminal
}

TEST(Application, UpdatesQueuedBeforeRunWaitAndAreReleasedByStop) {
    Application app;
    std::atomic<int> returned{0};
    std::atomic<bool> ran{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i)
        callers.emplace_back([&] {
            if (!app.queueUpdateDraw([&] { ran = true; })) returned++;
        });
    // Nothing runs the queue yet: the callers must still be waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A thread that has not been scheduled within the sleep does not upset the counts: it finds
    // the application stopped and gets false as well.
    EXPECT_EQ(returned.load(), 0);
    app.stop();
    // The threads hold references to locals of this test, so they must end before those go out of
    // scope.
    for (auto& t : callers) t.join();
    EXPECT_EQ(returned.load(), 3);
    EXPECT_FALSE(ran.load());
}

TEST(Application, InputCaptureSeesKeysFirstAndMaySwallowThem) {
    Application app;
    std::vector<int> seen;
    app.setInputCapture([&](const Key& k) -> std::optional<Key> {
        seen.push_back(k.code);
        if (k.code == keyCtrlC) return std::nullopt;
        return k;
    });
    app.dispatchKey(Key{'q', false});
    app.dispatchKey(Key{keyCtrlC, false});
    EXPECT_EQ(seen, (std::vector<int>{'q', keyCtrlC}));
}

// Without a terminal owner (no dashboard ever started) the emergency restore writes
// nothing to standard output: no stray escape sequences in a headless service's log.
TEST(Application, RestoreTerminalNowWithoutOwnerDoesNothing) {
    int pipefd[2];
    ASSERT_EQ(::pipe2(pipefd, O_NONBLOCK | O_CLOEXEC), 0);
    // Text still buffered by stdio has to leave before the switch, or a later flush could put it
    // into the pipe and count as a stray write.
    std::fflush(stdout);
    const int savedOut = ::dup(STDOUT_FILENO);
    ASSERT_GE(savedOut, 0);
    ASSERT_EQ(::dup2(pipefd[1], STDOUT_FILENO), STDOUT_FILENO);
    restoreTerminalNow();
    restoreTerminalNow();
    ::dup2(savedOut, STDOUT_FILENO);
    ::close(savedOut);
    ::close(pipefd[1]);
    char buf[64];
    // The write end and its duplicate on standard output are both closed by now, so an empty pipe
    // reads as end of file, 0. Were one still open, O_NONBLOCK would make the read fail with -1
    // instead of hanging.
    EXPECT_EQ(::read(pipefd[0], buf, sizeof buf), 0) << "bytes written to standard output";
    ::close(pipefd[0]);
}
