// A web server on a real engine and state, for the Python and browser tests: a sample ring with
// a tone (sweeping with --sweep) stands in for a receiver, a 1 kHz tone fills the web-audio
// ring at 8000 samples per second, and this thread drains the main queue like the program's
// frame loop. Prints "PORT <n>" once listening; runs until stdin closes.
//
//   web_test_server <resourceDir> [--sweep] [--no-state] [--no-audio] [--no-driver]
//   stdin: "stall" holds the frame loop for 3 s; end of input stops the server
//
// --no-driver selects the RTL-SDR with its driver library missing, so a start is refused.

#include "demod/audio_ring_buffer.h"
#include "dsp/iq_ring_buffer.h"
#include "engine/control/device_sources.h"
#include "engine/display_engine.h"
#include "platform/defaults_store.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "services/web/web_server.h"
#include "sources/devices/rtl_sdr_library.h"
#include "state/app_state.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

using namespace bm;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: web_test_server <resourceDir> [--sweep]\n");
        return 2;
    }
    makeStdoutLineBuffered();  // the tests read the log as it is written
    const std::string resources = argv[1];
    bool sweep = false, noState = false, noAudio = false, noDriver = false;
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--sweep") sweep = true;
        if (std::string(argv[i]) == "--no-state") noState = true;
        if (std::string(argv[i]) == "--no-audio") noAudio = true;  // a demodulator that is off
        if (std::string(argv[i]) == "--no-driver") noDriver = true;
    }

    const auto dir = std::filesystem::temp_directory_path() / ("bm_web_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    DefaultsStore store((dir / "settings.json").string());
    AppState state(store);
    state.sampleRate = 2000000.0;
    state.span = 2000000.0;
    state.centerFrequency = 100000000.0;
    state.demodFrequency = 100000000.0;
    state.spectrumRefLevel = 0.0f;
    state.spectrumScalePerDiv = 10.0f;
    state.fftSize = 4096;

    MainQueue queue;
    DisplayEngine engine(nullptr, [] { return 0.0; });
    IQRingBuffer ring(1 << 20);
    engine.activeRingBufferHook = [&ring](const AppState&) { return &ring; };
    RTLSDRLibrary missing((dir / "no-such-library.so").string());
    if (noDriver) {
        engine.deviceSources().devices.rtlsdr = &missing;
        state.source = SourceType::rtlSDR;
        state.isRunning = false;  // as the program starts on a device source
    }

    WebServerOptions options;
    options.port = 0;
    options.resourceDir = resources;
    WebServer server(&engine, noState ? nullptr : &state, queue, options);
    if (!server.start()) return 1;
    std::printf("PORT %u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);

    std::atomic<bool> stop{false};
    // Receiver: 2 MS/s in blocks of 20000 complex samples every 10 ms; a tone with a little noise.
    std::thread writer([&] {
        double phase = 0;
        std::uint32_t noise = 1;
        std::vector<int16_t> block(40000);
        auto start = std::chrono::steady_clock::now();
        int n = 0;
        while (!stop.load()) {
            const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // +250 kHz, or sweeping from -600 to +600 kHz every 6 s.
            const double cycles = sweep ? -0.3 + 0.6 * std::fmod(t / 6.0, 1.0) : 0.125;
            for (std::size_t i = 0; i < block.size() / 2; ++i) {
                noise = noise * 1664525u + 1013904223u;
                const double nse = (static_cast<double>(noise >> 16) / 65536.0 - 0.5) * 20.0;
                block[2 * i] = static_cast<int16_t>(8000 * std::cos(phase) + nse);
                block[2 * i + 1] = static_cast<int16_t>(8000 * std::sin(phase) + nse);
                phase = std::fmod(phase + 2 * std::numbers::pi * cycles, 2 * std::numbers::pi);
            }
            ring.writeIQ(block.data(), static_cast<int64_t>(block.size()));
            ++n;
            std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * n));
        }
    });
    // Demodulator: a 1 kHz tone at 8000 samples per second, 256 samples every 32 ms.
    std::thread audio([&] {
        auto web = server.webAudioBuffer();
        std::vector<float> block(256);
        double phase = 0;
        auto start = std::chrono::steady_clock::now();
        int n = 0;
        while (!stop.load() && !noAudio) {
            for (float& s : block) {
                s = static_cast<float>(0.5 * std::sin(phase));
                phase = std::fmod(phase + 2 * std::numbers::pi * 1000.0 / 8000.0, 2 * std::numbers::pi);
            }
            web->write(block.data(), static_cast<int>(block.size()));
            ++n;
            std::this_thread::sleep_until(start + std::chrono::milliseconds(32 * n));
        }
    });

    // The frame loop: drain the main queue and publish the state at about 60 Hz until stdin
    // closes. A line "stall" on stdin holds the loop for 3 s, as a main thread busy setting
    // up a device does.
    pollfd in{STDIN_FILENO, POLLIN, 0};
    while (true) {
        queue.drain();
        if (!noState) server.publishState(state);
        if (::poll(&in, 1, 16) > 0) {
            char buffer[64];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) break;
            if (std::string(buffer, static_cast<std::size_t>(n)).find("stall") != std::string::npos) {
                std::printf("STALLED\n");
                std::this_thread::sleep_for(std::chrono::seconds(3));
                std::printf("RESUMED\n");
            }
        }
    }
    server.stop();
    stop = true;
    writer.join();
    audio.join();
    std::filesystem::remove_all(dir);
    return 0;
}
