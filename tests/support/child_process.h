#pragma once
// A program run as a process of its own, as a user runs it: its output read as it comes, its end
// waited for or polled, a signal sent (SIGTERM to stop it, SIGKILL to play a device switched
// off). ChildProcess runs any program on PATH; SimProcess runs bm-receiver-sim.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bmtest {

class ChildProcess {
public:
    // args[0]: the program, a path or a name looked up on PATH.
    explicit ChildProcess(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        fd_ = fds[0];
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    // Reads output until `pattern` matches; returns the match (empty on time-out or exit). The
    // bounds here and below are for a stuck program: a loaded machine starts processes slowly.
    std::smatch waitFor(const std::regex& pattern, std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::smatch m;
        while (!std::regex_search(output_, m, pattern) && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            output_.append(buf, static_cast<std::size_t>(n));
        }
        std::regex_search(output_, m, pattern);
        return m;
    }
    int waitExit(std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                drain();  // collect the last lines
                return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1000;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    // Without waiting: reads what output is there; true once the program has ended.
    bool done() {
        char buf[4096];
        for (pollfd p{fd_, POLLIN, 0}; fd_ >= 0 && ::poll(&p, 1, 0) > 0;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            output_.append(buf, static_cast<std::size_t>(n));
        }
        if (!exited_ && pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) exited_ = true;
        return exited_ || pid_ <= 0;
    }
    // Reads what is left once the program has exited (until end of file).
    void drain() {
        char buf[512];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 500) <= 0) return;
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return;
            output_.append(buf, static_cast<std::size_t>(n));
        }
    }
    const std::string& output() const { return output_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool exited_ = false;
    std::string output_;
};

// bm-receiver-sim of this build.
class SimProcess : public ChildProcess {
public:
    explicit SimProcess(std::vector<std::string> args) : ChildProcess(withProgram(std::move(args))) {}
    // The port its "listening on" line names (asked with --port 0); 0 when it did not start.
    std::uint16_t waitForPort() {
        const std::smatch m = waitFor(std::regex(R"(listening on 127\.0\.0\.1:(\d+))"));
        return m.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(m[1].str()));
    }

private:
    static std::vector<std::string> withProgram(std::vector<std::string> args) {
        args.insert(args.begin(), std::string(BM_BINARY_DIR) + "/tools/receiver_sim/bm-receiver-sim");
        return args;
    }
};

}  // namespace bmtest
