#pragma once
// A private PulseAudio server (the protocol PipeWire's pulse server speaks too) on a socket in a
// folder of the test's own, loaded with `modules` (each "name arguments…"). This process's SDL
// and the pactl it runs talk to it: PULSE_SERVER and XDG_RUNTIME_DIR point there from the start.
// `prefix` runs the server under another command (chrt …). Stopped with the object.

#include "support/child_process.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bmtest {

class PulseServer {
public:
    PulseServer(const std::string& dir, const std::vector<std::string>& modules, std::vector<std::string> prefix = {})
        : socket_(dir + "/pulse.sock") {
        std::filesystem::create_directories(dir + "/run");
        setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
        std::vector<std::string> command = std::move(prefix);
        for (const char* a : {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                              "--realtime=true", "--high-priority=true"})
            command.emplace_back(a);
        for (const std::string& m : modules) command.insert(command.end(), {"-L", m});
        command.insert(command.end(), {"-L", "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1"});
        server_ = std::make_unique<ChildProcess>(command);
        // The socket appears once the server serves; bounded for a server that never comes.
        for (int i = 0; i < 200 && !ok(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;
    ~PulseServer() {
        server_->signal(SIGTERM);
        server_->waitExit();
    }
    bool ok() const { return std::filesystem::exists(socket_); }
    pid_t pid() const { return server_->pid(); }

private:
    std::string socket_;
    std::unique_ptr<ChildProcess> server_;
};

}  // namespace bmtest
