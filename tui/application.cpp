#include "tui/application.hpp"

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>
#include <term.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "tui/terminal.hpp"

namespace kestrova::tui {

namespace {

// Shared with the SIGWINCH handler and with restoreTerminalNow, both of which may run
// on any thread: plain atomics and fixed buffers only.
std::atomic<int> gWakeFd{-1};
std::atomic<bool> gResized{false};
std::atomic<bool> gOwned{false};
struct termios gSavedTermios;
char gRestoreSeq[256];
std::atomic<size_t> gRestoreLen{0};
struct sigaction gOldWinch;

void onWinch(int) {
    int saved = errno;
    gResized.store(true);
    int fd = gWakeFd.load();
    if (fd >= 0) {
        uint64_t one = 1;
        ssize_t r = write(fd, &one, sizeof one);
        (void)r;
    }
    errno = saved;
}

void wake(int fd) {
    if (fd < 0) return;
    uint64_t one = 1;
    ssize_t r = write(fd, &one, sizeof one);
    (void)r;
}

static_assert(keys::backTab.code == KEY_BTAB && keys::down.code == KEY_DOWN && keys::up.code == KEY_UP &&
              keys::home.code == KEY_HOME && keys::pageDown.code == KEY_NPAGE && keys::pageUp.code == KEY_PPAGE &&
              keys::end.code == KEY_END);

short pairOf(Color c) { return c == Color::Default ? 0 : static_cast<short>(c); }

class CursesCanvas final : public Canvas {
public:
    CursesCanvas(bool utf8, bool colors) : colors_(colors) {
        resetClip();
        setAsciiOnly(!utf8);
    }
    int width() const override { return COLS; }
    int height() const override { return LINES; }

protected:
    void putCell(int x, int y, char32_t ch, int, Color fg) override {
        wchar_t s[2] = {static_cast<wchar_t>(ch), 0};
        cchar_t cc;
        if (setcchar(&cc, s, A_NORMAL, colors_ ? pairOf(fg) : 0, nullptr) != OK) return;
        // The bottom-right cell reports ERR (the cursor cannot advance) yet is drawn.
        mvadd_wch(y, x, &cc);
    }

private:
    bool colors_;
};

NavKey navOf(const Key& k) {
    if (!k.special) return NavKey::None;
    switch (k.code) {
        case KEY_UP: return NavKey::Up;
        case KEY_DOWN: return NavKey::Down;
        case KEY_PPAGE: return NavKey::PageUp;
        case KEY_NPAGE: return NavKey::PageDown;
        case KEY_HOME: return NavKey::Home;
        case KEY_END: return NavKey::End;
        default: return NavKey::None;
    }
}

// Takes the user's character type for curses (only LC_CTYPE: numbers elsewhere in the
// process keep their C formatting) and says whether UTF-8 may be written. A UTF-8
// locale that is named but not installed is replaced by one that is; a terminal whose
// locale is not UTF-8 gets ASCII only, since it would show UTF-8 bytes as garbage.
bool setUpLocale() {
    bool wantUtf8 = localeIsUtf8();
    setlocale(LC_CTYPE, "");
    auto isUtf8 = [] {
        const char* cs = nl_langinfo(CODESET);
        return cs != nullptr && std::strcmp(cs, "UTF-8") == 0;
    };
    if (wantUtf8 && !isUtf8()) {
        // Without a UTF-8 character type curses cannot write wide characters.
        if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr) setlocale(LC_CTYPE, "en_US.UTF-8");
    }
    return wantUtf8 && isUtf8();
}

void appendCap(std::string& out, const char* cap) {
    char* s = tigetstr(const_cast<char*>(cap));
    if (s != nullptr && s != reinterpret_cast<char*>(-1)) out += s;
}

}  // namespace

Application::Application() {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Application::~Application() {
    if (terminalUp_) teardown();
    if (wakeFd_ >= 0) close(wakeFd_);
}

void Application::setRoot(std::shared_ptr<View> root, bool /*fullScreen: the only mode there is*/) {
    root_ = std::move(root);
    setFocus(nullptr);
    if (auto* g = dynamic_cast<Grid*>(root_.get())) setFocus(g->initialFocus());
}

void Application::setFocus(View* v) {
    if (focus_ != nullptr) focus_->setFocused(false);
    focus_ = v;
    if (focus_ != nullptr) focus_->setFocused(true);
}

void Application::moveFocus(int step) {
    if (!root_) return;
    std::vector<View*> order;
    root_->focusables(order);
    if (order.empty()) return;
    const int n = static_cast<int>(order.size());
    int at = -1;
    for (int i = 0; i < n; ++i)
        if (order[static_cast<size_t>(i)] == focus_) at = i;
    int next = at < 0 ? (step > 0 ? 0 : n - 1) : ((at + step) % n + n) % n;
    setFocus(order[static_cast<size_t>(next)]);
}

bool Application::onLoopThread() const { return std::this_thread::get_id() == loopThread_; }

bool Application::stopped() const {
    std::lock_guard lk(mu_);
    return state_ == State::Stopped;
}

bool Application::queueUpdate(std::function<void()> fn) { return enqueue(std::move(fn), false); }
bool Application::queueUpdateDraw(std::function<void()> fn) { return enqueue(std::move(fn), true); }

bool Application::enqueue(std::function<void()> fn, bool draw) {
    std::unique_lock lk(mu_);
    if (state_ == State::Stopped) return false;
    if (state_ == State::Running && onLoopThread()) {
        // From inside the loop (an input capture, another update): waiting for
        // ourselves would never end, so run it right here.
        lk.unlock();
        fn();
        if (draw && terminalUp_) drawScreen();
        return true;
    }
    auto p = std::make_shared<Pending>();
    p->fn = std::move(fn);
    p->draw = draw;
    queue_.push_back(p);
    lk.unlock();
    wake(wakeFd_);
    lk.lock();
    cv_.wait(lk, [&] { return p->done; });
    return p->ran;
}

void Application::releaseQueueLocked() {
    for (auto& p : queue_) p->done = true;
    queue_.clear();
    cv_.notify_all();
}

void Application::stop() {
    std::unique_lock lk(mu_);
    if (state_ == State::Stopped) return;
    if (state_ == State::Idle) {
        state_ = State::Stopped;
        releaseQueueLocked();
        return;
    }
    if (onLoopThread()) {
        state_ = State::Stopped;
        releaseQueueLocked();
        lk.unlock();
        teardown();  // the terminal comes back now, not when run() unwinds
        return;
    }
    stopRequested_ = true;
    lk.unlock();
    wake(wakeFd_);
}

Error Application::run() {
    {
        std::lock_guard lk(mu_);
        if (state_ != State::Idle) return {};  // stopped before it ran
    }
    if (wakeFd_ < 0) return Error(std::string("cannot create wake-up descriptor: ") + std::strerror(errno));
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
        return Error("standard input/output is not a terminal: run the program in a terminal, or inside tmux or screen");
    if (gOwned.load()) return Error("the terminal is already in use by another application");
    utf8_ = setUpLocale();

    // An unusable TERM is reported here rather than by newterm, which may end the
    // process on some failures.
    if (Error problem = terminalTypeProblem()) return problem;
    int err = 0;
    if (setupterm(nullptr, STDOUT_FILENO, &err) != OK) {
        const char* t = getenv("TERM");
        return Error(std::string("cannot set up terminal type '") + (t ? t : "") + "'");
    }
    std::string restore;
    appendCap(restore, "sgr0");
    appendCap(restore, "cnorm");
    appendCap(restore, "rmcup");
    restore += "\033[?1000l\033[?1002l\033[?1003l\033[?1006l";
    del_curterm(cur_term);
    if (restore.size() >= sizeof gRestoreSeq) restore.resize(sizeof gRestoreSeq - 1);
    std::memcpy(gRestoreSeq, restore.data(), restore.size());
    gRestoreLen.store(restore.size());
    tcgetattr(STDIN_FILENO, &gSavedTermios);

    // Our own SIGWINCH handler (installed before curses, so curses keeps out of it)
    // wakes the poll below from whichever thread takes the signal.
    gWakeFd.store(wakeFd_);
    struct sigaction sa {};
    sa.sa_handler = onWinch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, &gOldWinch);

    SCREEN* scr = newterm(nullptr, stdout, stdin);
    if (scr == nullptr) {
        sigaction(SIGWINCH, &gOldWinch, nullptr);
        gWakeFd.store(-1);
        return Error("cannot initialise the terminal");
    }
    set_term(scr);
    screen_ = scr;
    gOwned.store(true);
    terminalUp_ = true;
    raw();  // Ctrl-C arrives as a key, not as SIGINT
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    set_escdelay(25);
    curs_set(0);
    colors_ = has_colors() && !noColorRequested();
    if (colors_) {
        start_color();
        bool dflt = use_default_colors() == OK;
        const short fgs[] = {COLOR_BLACK, COLOR_RED, COLOR_GREEN, COLOR_YELLOW, COLOR_BLUE, COLOR_MAGENTA, COLOR_CYAN, COLOR_WHITE};
        for (short i = 0; i < 8; ++i) init_pair(static_cast<short>(i + 1), fgs[i], dflt ? -1 : COLOR_BLACK);
    }
    if (mouse_) {
        mousemask(BUTTON1_PRESSED | BUTTON1_CLICKED | BUTTON4_PRESSED | BUTTON5_PRESSED, nullptr);
        mouseinterval(0);
    }

    {
        std::lock_guard lk(mu_);
        loopThread_ = std::this_thread::get_id();
        state_ = stopRequested_ ? State::Stopped : State::Running;
        if (state_ == State::Stopped) releaseQueueLocked();
    }
    if (!stopped()) {
        drawScreen();
        loop();
    }
    if (terminalUp_) teardown();
    {
        std::lock_guard lk(mu_);
        state_ = State::Stopped;
        releaseQueueLocked();
        loopThread_ = std::thread::id();
    }
    return {};
}

void Application::loop() {
    while (!stopped()) {
        struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // The terminal went away: nobody can see or stop us any more.
            std::unique_lock lk(mu_);
            state_ = State::Stopped;
            releaseQueueLocked();
            break;
        }
        if (fds[0].revents & POLLIN) drainKeys();
        if (stopped()) break;
        if (fds[1].revents & POLLIN) {
            uint64_t v;
            ssize_t r = read(wakeFd_, &v, sizeof v);
            (void)r;
            if (gResized.exchange(false)) {
                struct winsize ws {};
                if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
                    resize_term(ws.ws_row, ws.ws_col);
                drawScreen();
                // resize_term queues a KEY_RESIZE; take it now rather than redraw twice.
                drainKeys();
            }
            bool stopNow;
            {
                std::lock_guard lk(mu_);
                stopNow = stopRequested_;
            }
            if (stopNow) {
                std::unique_lock lk(mu_);
                state_ = State::Stopped;
                releaseQueueLocked();
                break;
            }
            processQueue();
        }
    }
}

void Application::drainKeys() {
    bool redraw = false;
    wint_t wch;
    int r;
    while (!stopped() && (r = wget_wch(stdscr, &wch)) != ERR) {
        if (r == KEY_CODE_YES && wch == KEY_RESIZE) {
            redraw = true;
            continue;
        }
        if (r == KEY_CODE_YES && wch == KEY_MOUSE) {
            MEVENT ev;
            if (getmouse(&ev) == OK) {
                if (ev.bstate & (BUTTON1_PRESSED | BUTTON1_CLICKED)) mouseClick(ev.x, ev.y), redraw = true;
                else if (ev.bstate & BUTTON4_PRESSED) mouseWheel(ev.x, ev.y, -1), redraw = true;
#ifdef BUTTON5_PRESSED
                else if (ev.bstate & BUTTON5_PRESSED) mouseWheel(ev.x, ev.y, 1), redraw = true;
#endif
            }
            continue;
        }
        dispatchKey(Key{static_cast<int>(wch), r == KEY_CODE_YES});
        redraw = true;
    }
    if (redraw && !stopped()) drawScreen();
}

void Application::processQueue() {
    std::vector<std::shared_ptr<Pending>> ran;
    bool draw = false;
    for (;;) {
        std::shared_ptr<Pending> p;
        {
            std::lock_guard lk(mu_);
            if (state_ != State::Running || queue_.empty()) break;
            p = queue_.front();
            queue_.pop_front();
        }
        p->fn();
        p->ran = true;
        draw = draw || p->draw;
        ran.push_back(std::move(p));
    }
    // One redraw covers every update taken in this round; each caller is released
    // only after it, so "returns after the redraw" holds for all of them.
    if (draw && !stopped()) drawScreen();
    std::lock_guard lk(mu_);
    for (auto& p : ran) p->done = true;
    cv_.notify_all();
}

void Application::render(Canvas& c) {
    c.resetClip();
    if (!root_) return;
    root_->setRect(Rect{0, 0, c.width(), c.height()});
    root_->draw(c);
}

void Application::drawScreen() {
    if (!terminalUp_) return;
    erase();
    CursesCanvas c(utf8_, colors_);
    render(c);
    refresh();
}

void Application::dispatchKey(const Key& k) {
    std::optional<Key> key = k;
    if (capture_) key = capture_(k);
    if (!key || stopped()) return;
    if (!key->special && key->code == keyTab) return moveFocus(1);
    if (key->special && key->code == keys::backTab.code) return moveFocus(-1);
    if (focus_) focus_->navigate(navOf(*key));
}

void Application::mouseClick(int x, int y) {
    if (!root_) return;
    if (View* v = root_->viewAt(x, y)) setFocus(v);
}

void Application::mouseWheel(int x, int y, int delta) {
    if (!root_) return;
    if (View* v = root_->viewAt(x, y)) v->scrollBy(delta);
}

void Application::teardown() {
    if (!terminalUp_) return;
    terminalUp_ = false;
    if (mouse_) mousemask(0, nullptr);
    // If restoreTerminalNow already put things back, endwin would only repeat it.
    if (gOwned.exchange(false)) endwin();
    delscreen(static_cast<SCREEN*>(screen_));
    screen_ = nullptr;
    sigaction(SIGWINCH, &gOldWinch, nullptr);
    gWakeFd.store(-1);
}

void restoreTerminalNow() {
    if (!gOwned.exchange(false)) return;
    size_t n = gRestoreLen.load();
    ssize_t r = write(STDOUT_FILENO, gRestoreSeq, n);
    (void)r;
    tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTermios);
}

}  // namespace kestrova::tui
