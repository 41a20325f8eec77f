/*
 * Runs a child program with its standard output and standard error merged into one pipe, which the
 * test then reads. The constructor spawns it, readLine and rest take text from the pipe through
 * the shared buffer_, and exited reaps the process and records its exit code. The destructor kills
 * and reaps a child that is still running, so none outlives its test.
 */
#include "services/forward/peer.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace bmtest {

RunningPeer::RunningPeer(const std::vector<std::string>& argv) {
    int fds[2];
    // If no pipe can be made, pid_ and fd_ keep their -1, so started() is false and the destructor
    // has nothing to do.
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or reads would never see end of file after the child
    // exits.
    close(fds[1]);
    fd_ = fds[0];
}

RunningPeer::~RunningPeer() {
    if (pid_ > 0 && !exited()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
}

std::string RunningPeer::readLine(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            // With "8000\nconn" buffered, this returns "8000" and leaves "conn" for the next call.
            // A last line without a newline is not returned; it stays in buffer_ for rest().
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
        char buf[4096];
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) return {};
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

bool RunningPeer::exited(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return true;
    // A child can be reaped only once, so later calls answer from the stored code; -1000 means not
    // reaped yet.
    if (exitCode_ != -1000) return true;
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // A normal exit gives its status and a signal its negated number, so SIGKILL reads as
            // -9.
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

std::string RunningPeer::rest() {
    char buf[4096];
    pollfd p{fd_, POLLIN, 0};
    // The zero timeout takes only what is in the pipe already, without waiting for a child that
    // still runs.
    while (poll(&p, 1, 0) > 0) {
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) break;
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
    return buffer_;
}

std::string forwardPeerPath(const std::string& script) {
    return std::string(BM_SOURCE_DIR) + "/tests/services/forward/peers/" + script;
}

}  // namespace bmtest
