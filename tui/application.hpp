// The event loop that owns the terminal. All curses calls happen on the thread that
// calls run(); other threads reach the views only through queueUpdate and
// queueUpdateDraw, which run a function on that thread and wait for it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "tui/views.hpp"

namespace kestrova::tui {

class Application {
public:
    // Sees every key before any view does; returning nullopt swallows the key.
    using InputCapture = std::function<std::optional<Key>(const Key&)>;

    Application();
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    void setInputCapture(InputCapture f) { capture_ = std::move(f); }
    // The root view; full screen means it always covers the whole terminal.
    void setRoot(std::shared_ptr<View> root, bool fullScreen);
    void enableMouse(bool on) { mouse_ = on; }

    // Takes over the terminal and runs the loop on the calling thread until stop().
    // Returns the error when the terminal cannot be set up (never exits).
    Error run();

    // Restores the terminal and makes run() return. Idempotent. On the loop thread
    // it takes effect at once; from elsewhere the loop is woken to do it.
    void stop();
    bool stopped() const;

    // Runs `fn` on the loop thread, one update at a time in queueing order, and
    // returns after it ran (queueUpdateDraw: after the whole screen was redrawn).
    // Updates queued before run() wait for the loop. Once the application has
    // stopped they are dropped and the call returns false at once.
    bool queueUpdate(std::function<void()> fn);
    bool queueUpdateDraw(std::function<void()> fn);

    // Loop-thread entry points, also used by tests without a terminal.
    void render(Canvas& c);          // lays out the root at the canvas size and draws it
    // Input capture first; then Tab and Shift-Tab move the focus through the root's
    // views (in the order they were added; from no focus to the first or the last),
    // and any other key goes to the focused view (arrows, PgUp/PgDn, Home/End scroll).
    void dispatchKey(const Key& k);
    void mouseWheel(int x, int y, int delta);
    void mouseClick(int x, int y);  // focuses the view under the pointer, if any

    // The view that receives keys (nullptr: none). Setting it marks the view focused
    // and the previous one not; a new root starts with its own initial focus.
    View* focus() const { return focus_; }
    void setFocus(View* v);

private:
    struct Pending {
        std::function<void()> fn;
        bool draw = false;
        bool done = false;
        bool ran = false;
    };
    enum class State { Idle, Running, Stopped };

    bool enqueue(std::function<void()> fn, bool draw);
    bool onLoopThread() const;
    void loop();
    void drawScreen();
    void drainKeys();
    void processQueue();
    void teardown();
    void releaseQueueLocked();
    void moveFocus(int step);

    InputCapture capture_;
    std::shared_ptr<View> root_;
    View* focus_ = nullptr;
    bool mouse_ = false;
    bool utf8_ = true;     // the terminal takes UTF-8; else ASCII glyphs only
    bool colors_ = false;  // colour pairs are set up (terminal has colours, NO_COLOR unset)

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Pending>> queue_;
    State state_ = State::Idle;
    bool stopRequested_ = false;
    std::thread::id loopThread_;
    int wakeFd_ = -1;
    bool terminalUp_ = false;  // loop thread only
    void* screen_ = nullptr;   // the curses SCREEN, loop thread only
};

// Last resort for an exit path whose loop is stuck: puts the terminal back (normal
// screen, visible cursor, mouse reporting off, saved line settings) with plain writes.
// Safe from any thread; does nothing unless a running Application holds the terminal.
void restoreTerminalNow();

}  // namespace kestrova::tui
