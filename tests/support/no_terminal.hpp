// Standard input and output on /dev/null for the life of the object, so code that
// checks for a terminal meets none, whatever the test runner was started from.
#pragma once

#include <fcntl.h>
#include <unistd.h>

namespace kestrova::testsupport {

class NoTerminal {
public:
    NoTerminal() : in_(dup(0)), out_(dup(1)) {
        int fd = open("/dev/null", O_RDWR);
        dup2(fd, 0);
        dup2(fd, 1);
        close(fd);
    }
    ~NoTerminal() {
        dup2(in_, 0);
        dup2(out_, 1);
        close(in_);
        close(out_);
    }
    NoTerminal(const NoTerminal&) = delete;
    NoTerminal& operator=(const NoTerminal&) = delete;

private:
    int in_, out_;
};

}  // namespace kestrova::testsupport
