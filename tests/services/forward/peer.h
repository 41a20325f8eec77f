#pragma once
// A peer program run without a shell, whose standard output the test reads line by line while
// it runs (the forwarding peers print their port or "connected" first).

#include <chrono>
#include <string>
#include <vector>

namespace bmtest {

class RunningPeer {
public:
    explicit RunningPeer(const std::vector<std::string>& argv);
    ~RunningPeer();
    RunningPeer(const RunningPeer&) = delete;
    RunningPeer& operator=(const RunningPeer&) = delete;

    bool started() const { return pid_ > 0; }
    // The next line of standard output; empty on time-out or exit.
    std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // True once it has exited (exit code in exitCode()).
    bool exited(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
    int exitCode() const { return exitCode_; }
    // Everything it wrote to standard error and output after the lines read.
    std::string rest();

private:
    int pid_ = -1;
    int fd_ = -1;
    int exitCode_ = -1000;
    std::string buffer_;
};

std::string forwardPeerPath(const std::string& script);

}  // namespace bmtest
