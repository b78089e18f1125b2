// What the toolkit needs to know about the terminal and the user's settings before it
// takes the terminal over. Asked separately so a program can refuse to start, with a
// message that says what to change, before it does anything that is hard to undo.
#pragma once

#include <string>

#include "core/error.hpp"

namespace kestrova::tui {

// Why the terminal named by TERM cannot run a full-screen display (TERM unset,
// unknown to the terminfo database, or without cursor addressing), or why standard
// input and output cannot be used (not a terminal); empty when all is well. The
// text names the setting at fault and how to fix it.
Error terminalProblem();

// The TERM part of terminalProblem() alone.
Error terminalTypeProblem();

// True when the user's character type (LC_ALL, LC_CTYPE, LANG) is UTF-8. A UTF-8
// locale that is named but not installed still counts: its name says what the
// terminal expects.
bool localeIsUtf8();

// The no-colour convention: NO_COLOR set to anything but the empty text.
bool noColorRequested();

}  // namespace kestrova::tui
