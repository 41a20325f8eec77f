#pragma once
// Requests to the program's web server through curl, as a browser's page makes them: the status,
// and the run route's actions. Frames go on while curl waits, since the server answers through
// the main thread; without a driver, the program runs its own frames and curl is simply waited for.

#include "support/app_driver.h"
#include "support/app_steps.h"
#include "support/child_process.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace bmtest {

// curl's status line, headers and body.
inline std::string curl(const std::vector<std::string>& args, AppDriver* d = nullptr) {
    using namespace std::chrono_literals;
    std::vector<std::string> argv{"curl", "-s", "-i", "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess c(argv);
    if (d) runUntil(*d, [&] { return c.done(); }, 30s);
    else
        for (int i = 0; i < 600 && !c.done(); ++i) std::this_thread::sleep_for(50ms);
    return c.output();
}
inline std::string url(std::uint16_t port, const char* path) { return "http://127.0.0.1:" + std::to_string(port) + path; }
inline std::string status(std::uint16_t port, AppDriver* d = nullptr) { return curl({url(port, "/api/status")}, d); }
// POST /api/run with {"action": ACTION}.
inline std::string run(std::uint16_t port, const char* action, AppDriver* d) {
    return curl({"-X", "POST", "-H", "Content-Type: application/json", "--data", std::string("{\"action\":\"") + action + "\"}",
                 url(port, "/api/run")},
                d);
}
inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace bmtest
