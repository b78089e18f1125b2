/*
 * Answers startup questions from the environment, the terminfo database and the standard
 * descriptors, without starting a curses screen. The full terminal check runs the TERM check first
 * and tests the descriptors only if that passes, so one problem is reported at a time. The locale
 * and colour checks are independent of it and return plain booleans.
 */
#include "tui/terminal.hpp"

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>
#include <term.h>

#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace kestrova::tui {

namespace {

// Order is precedence, and an empty variable counts as unset: with LC_ALL="" and LANG=C.UTF-8 the
// result is "C.UTF-8". The pointer refers to the environment itself, so use it before anything
// changes that variable.
const char* firstSet(std::initializer_list<const char*> names) {
    for (const char* n : names) {
        const char* v = std::getenv(n);
        if (v != nullptr && *v != '\0') return v;
    }
    return nullptr;
}

}  // namespace

Error terminalTypeProblem() {
    const char* term = std::getenv("TERM");
    const std::string fix = "set TERM to the type your terminal emulates (for example TERM=xterm-256color), "
                            "or run the program inside tmux or screen";
    if (term == nullptr || *term == '\0') return Error("TERM is not set: " + fix);
    const std::string named = std::string("TERM=") + term;
    int err = 0;
    // With an error slot setupterm reports instead of printing and exiting.
    if (setupterm(term, STDOUT_FILENO, &err) != OK) {
        // setupterm stores -1 when the database is missing, 0 for an unknown or generic entry.
        if (err < 0)
            return Error(named + " cannot be used: no terminfo database was found; install the ncurses-base package, or " +
                         fix);
        return Error(named + " is not a terminal type this system knows (no terminfo entry, or a generic type); " + fix +
                     "; for a rarer type install its entry (Debian package ncurses-term)");
    }
    char* cup = tigetstr(const_cast<char*>("cup"));
    // tigetstr returns null for an absent capability and (char*)-1 for a name that is not a string
    // capability.
    bool addressable = cup != nullptr && cup != reinterpret_cast<char*>(-1);
    bool hardcopy = tigetflag(const_cast<char*>("hc")) > 0;
    // Frees the entry setupterm loaded; cup may point into it, so both flags are computed
    // beforehand.
    del_curterm(cur_term);
    if (!addressable || hardcopy)
        return Error(named + " cannot move the cursor, which a full-screen display needs; " + fix);
    return {};
}

Error terminalProblem() {
    if (Error e = terminalTypeProblem()) return e;
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
        return Error("standard input/output is not a terminal: run the program in a terminal, or inside tmux or screen");
    return {};
}

bool localeIsUtf8() {
    // The empty name reads the user's environment without changing the process's global locale.
    locale_t l = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (l != static_cast<locale_t>(0)) {
        bool utf8 = std::strcmp(nl_langinfo_l(CODESET, l), "UTF-8") == 0;
        freelocale(l);
        return utf8;
    }
    // The locale is named but not installed (common over ssh): go by its name.
    const char* name = firstSet({"LC_ALL", "LC_CTYPE", "LANG"});
    if (name == nullptr) return false;
    std::string lower;
    // tolower needs an unsigned char value, as a negative char is undefined behaviour.
    for (const char* p = name; *p; ++p) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p))));
    return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

bool noColorRequested() {
    const char* v = std::getenv("NO_COLOR");
    return v != nullptr && *v != '\0';
}

}  // namespace kestrova::tui
