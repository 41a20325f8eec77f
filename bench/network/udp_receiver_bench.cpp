// Loopback intake: the simulator streams at a real rate for a few seconds (BM_UDP_BENCH_SECONDS,
// default 5; 60 for the full soak) and the receiver's own thread CPU is reported per million
// samples, with the packets the receiver lost (sender and receiver share the machine, so a
// loaded host can lose packets in the kernel; the count says how many).
#include "receiver_sim/udp_streamer.h"
#include "sources/network/tesmer_interleaved_receiver.h"
#include "sources/network/tesmer_receiver.h"

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Each run starts a receiver, aims a simulator streamer at the port it was given, and waits until
// a precomputed number of packets has gone out. The cost is the difference between two readings of
// the receiver thread's CPU time, found in /proc by thread name. The thread must therefore be
// alive at both readings, which is why the receiver starts before the first and stops after the
// last.
double secondsToRun() {
    const char* s = std::getenv("BM_UDP_BENCH_SECONDS");
    return s ? std::atof(s) : 5.0;
}

// CPU seconds used so far by this process's threads named `name`.
double threadCpuSeconds(const std::string& name) {
    double total = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        std::string c;
        std::getline(comm, c);
        // Linux cuts thread names to 15 characters, so a longer name would never match here.
        if (c != name) continue;
        std::ifstream stat(base + "/stat");
        std::string line;
        std::getline(stat, line);
        // The name field sits in parentheses and may itself hold spaces or ')', so splitting
        // starts after the last ')'; the first field read is then number 3.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        unsigned long long ut = 0, st = 0;
        // Fields 14 and 15 are user and system time in clock ticks: 150 and 50 at 100 ticks a
        // second make 2.0 s.
        for (int i = 3; i <= 15; ++i) {
            rest >> field;
            if (i == 14) ut = std::stoull(field);
            if (i == 15) st = std::stoull(field);
        }
        total += double(ut + st) / double(sysconf(_SC_CLK_TCK));
    }
    closedir(d);
    return total;
}

void runSingle(benchmark::State& state, bm::sim::StreamFormat format, bool vrt) {
    for (auto _ : state) {
        bm::TesmerReceiver rx(64'000'000);
        // Port 0 lets the system pick a free one, so boundPort() is asked only after start().
        rx.listenPort = 0;
        rx.expectVRT = vrt;
        rx.start();
        bm::sim::StreamConfig c;
        c.format = format;
        c.vrtSamples = 2048;
        c.sampleRate = 10e6;
        const int64_t packets = int64_t(secondsToRun() * c.sampleRate / bm::sim::samplesPerPacket(c));
        bm::sim::UdpStreamer s(c);
        s.start(rx.boundPort(), packets);
        const double cpu0 = threadCpuSeconds("TesmerReceiver");
        s.wait();
        // Packets still queued in the socket get time to be taken in before the CPU time and
        // counters are read.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double cpu = threadCpuSeconds("TesmerReceiver") - cpu0;
        const double samples = double(rx.ringBuffer().samplesReceived());
        state.counters["cpu_ms_per_Msample"] = samples > 0 ? cpu * 1e3 / (samples / 1e6) : 0;
        state.counters["packets_sent"] = double(packets);
        state.counters["packets_lost"] = double(packets - rx.ringBuffer().packetsReceived());
        state.counters["drops_recorded"] = double(rx.ringBuffer().packetsDropped());
        rx.stop();
    }
}

void BM_UdpNativeJumbo10MSps(benchmark::State& state) { runSingle(state, bm::sim::StreamFormat::native16Jumbo, false); }
void BM_UdpVrt2048_10MSps(benchmark::State& state) { runSingle(state, bm::sim::StreamFormat::vrt, true); }

void BM_UdpInterleaved4x2_5MSps(benchmark::State& state) {
    for (auto _ : state) {
        bm::TesmerInterleavedReceiver rx(4, 16'000'000);
        rx.listenPort = 0;
        rx.start();
        bm::sim::StreamConfig c;
        c.format = bm::sim::StreamFormat::interleaved4;
        c.vrtSamples = 512;
        c.sampleRate = 2.5e6;
        // The cast rounds down: 5 s × 2.5e6 / 512 = 24414.06 gives 24414 packets.
        const int64_t packets = int64_t(secondsToRun() * c.sampleRate / c.vrtSamples);
        bm::sim::UdpStreamer s(c);
        s.start(rx.boundPort(), packets);
        const double cpu0 = threadCpuSeconds("TesmerInterlv");
        s.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double cpu = threadCpuSeconds("TesmerInterlv") - cpu0;
        // The count is per channel, so it is multiplied by the four channels to give the total.
        const double samples = double(rx.getStats().samplesPerChannel) * 4;
        state.counters["cpu_ms_per_Msample"] = samples > 0 ? cpu * 1e3 / (samples / 1e6) : 0;
        state.counters["packets_sent"] = double(packets);
        state.counters["packets_lost"] = double(packets - rx.packetsReceived.load());
        rx.stop();
    }
}

}  // namespace

// One iteration already streams for the whole set time, and the counters are assigned, not summed,
// so further iterations would leave only the last one's figures.
BENCHMARK(BM_UdpNativeJumbo10MSps)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_UdpVrt2048_10MSps)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_UdpInterleaved4x2_5MSps)->Iterations(1)->Unit(benchmark::kSecond);
