#pragma once
// Starts the real brindlemoor binary for end-to-end tests and reads what it logs.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bmtest {

class Program {
public:
    // env: extra variables on top of the test's own (SDL drivers default to offscreen/disk).
    explicit Program(const std::map<std::string, std::string>& env = {}, std::vector<std::string> args = {});
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Waits until a logged line contains `text`; false on time-out or exit.
    bool waitForLine(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void signal(int sig);
    // Waits for exit and returns the exit code (-signal when killed, -1000 on time-out).
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    const std::string& output() const { return output_; }
    // What the program logged after its frame-time summary at exit ("no exit summary" without one).
    std::string afterExitSummary() const;
    int pid() const { return pid_; }

    static std::string binaryPath();

private:
    void readAvailable(int timeoutMs);
    int pid_ = -1;
    int fd_ = -1;
    int status_ = 0;
    bool exited_ = false;
    std::string output_;
};

// A port on 127.0.0.1 of socket `type` (SOCK_STREAM, SOCK_DGRAM) that the kernel hands out
// now, released for the program to take; 0 when none could be had.
std::uint16_t freeLoopbackPort(int type);
inline int freeTcpPort() { return freeLoopbackPort(SOCK_STREAM); }

// A fresh, empty folder under the build tree, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace bmtest
