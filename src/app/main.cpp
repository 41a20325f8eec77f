// Brindlemoor: the program's entry point.

#include "app/application.h"

#include <atomic>
#include <clocale>
#include <csignal>

namespace {
std::atomic<bool> gTerminate{false};
void onTerminateSignal(int) { gTerminate.store(true); }
}  // namespace

int main(int, char**) {
    std::setlocale(LC_ALL, "C");
    std::signal(SIGINT, onTerminateSignal);
    std::signal(SIGTERM, onTerminateSignal);
    bm::Application app;
    if (!app.start()) return 1;
    return app.run(gTerminate);
}
