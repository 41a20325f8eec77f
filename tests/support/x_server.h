/*
 * Forks Xvfb and blocks in the constructor until it reports its display number through a pipe, so
 * ok() is settled once the object exists. The destructor ends the server and reaps it.
 */
#pragma once
// A private X server (Xvfb) for a test, gone with the test whatever ends it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace bmtest {

class XServer {
public:
    // screen: its size, "WIDTHxHEIGHTxDEPTH".
    explicit XServer(const char* screen = "1800x1200x24") {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            // Covers a test that dies without running the destructor. The signal comes when the
            // thread that forked ends, so that thread must outlive the server's use.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            const std::string fd = std::to_string(fds[1]);
            execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp",
                  "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        // If Xvfb fails to start, no writer is left and read returns 0, which ends the loop below
        // without a number.
        close(fds[1]);
        // Xvfb writes its display number once it accepts clients.
        std::string number;
        pollfd pfd{fds[0], POLLIN, 0};
        char c;
        while (poll(&pfd, 1, 60000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~XServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace bmtest
