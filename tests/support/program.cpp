/*
 * Runs one child process with stdout and stderr joined in a pipe, and gives tests free ports and
 * temporary folders. Nothing reads the pipe in the background: output_ grows only inside
 * waitForLine and wait, which read it and poll for the child's end in turn. Whichever of them
 * reaps the child sets exited_, and from then on pid_ is neither signalled nor waited for, since
 * the kernel may reuse it.
 */
#include "support/program.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace bmtest {

std::uint16_t freeLoopbackPort(int type) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    return ok ? ntohs(a.sin_port) : 0;
}

std::string Program::afterExitSummary() const {
    const auto summary = output_.find("Brindlemoor: exiting after ");
    if (summary == std::string::npos) return "no exit summary";
    const auto end = output_.find('\n', summary);
    return end == std::string::npos ? std::string() : output_.substr(end + 1);
}

std::string Program::binaryPath() {
    return std::string(BM_BINARY_DIR) + "/src/app/brindlemoor";
}

Program::Program(const std::map<std::string, std::string>& env, std::vector<std::string> args) {
    int pipeFds[2];
    // dup2 clears close-on-exec on its copies, so the program keeps its stdout and stderr while
    // both original ends close at execve.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    all["SDL_VIDEODRIVER"] = "offscreen";
    all["SDL_AUDIODRIVER"] = "disk";
    // Applied last, so a caller's SDL_AUDIODRIVER replaces the disk default, which itself replaced
    // an inherited value.
    for (auto& [k, v] : env) all[k] = v;
    std::vector<std::string> envStrings;
    for (auto& [k, v] : all) envStrings.push_back(k + "=" + v);

    const std::string bin = binaryPath();
    pid_ = fork();
    if (pid_ == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        dup2(pipeFds[1], STDERR_FILENO);
        std::vector<char*> argv{const_cast<char*>(bin.c_str())};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& s : envStrings) envp.push_back(s.data());
        envp.push_back(nullptr);
        execve(bin.c_str(), argv.data(), envp.data());
        // Reached only when execve fails; wait then returns 127. _exit skips the test process's
        // exit handlers, which the fork copied.
        _exit(127);
    }
    // Only with this copy closed can the pipe report its end, so that later polls return at once
    // instead of sitting out their time-outs.
    close(pipeFds[1]);
    fd_ = pipeFds[0];
}

Program::~Program() {
    if (!exited_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
    if (fd_ >= 0) close(fd_);
}

void Program::readAvailable(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n > 0) output_.append(buf, static_cast<size_t>(n));
}

bool Program::waitForLine(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Searches everything read since the start, so text from before the call matches too.
        if (output_.find(text) != std::string::npos) return true;
        readAvailable(50);
        if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) {
            exited_ = true;
            readAvailable(100);
            return output_.find(text) != std::string::npos;
        }
    }
    return output_.find(text) != std::string::npos;
}

void Program::signal(int sig) {
    if (!exited_) kill(pid_, sig);
}

int Program::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited_ && std::chrono::steady_clock::now() < deadline) {
        readAvailable(50);
        if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    }
    if (!exited_) return -1000;
    // The child's last output may still be in the pipe: twenty reads of up to 4096 bytes take at
    // most 81920, more than a Linux pipe's default 65536.
    for (int i = 0; i < 20; ++i) readAvailable(10);
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) return -WTERMSIG(status_);
    return -1;
}

TempDir::TempDir() {
    std::string tmpl = std::string(BM_BINARY_DIR) + "/tmp-XXXXXX";
    // mkdtemp fills in the X's in place, so tmpl then holds the real path.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace bmtest
