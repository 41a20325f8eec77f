// A recording process for the tests that cut recordings short: it feeds a ring with a counting
// I/Q pattern at a steady pace and records it in one format.
//
//   bm-record-helper record FORMAT DIR        records until killed; says "recording PATH" first
//   bm-record-helper fill FORMAT MOUNT OUT    mounts a small tmpfs at MOUNT (run it inside
//                                             `unshare -rm`), records until the disk is full and
//                                             the recorder ends by itself, stops, and copies the
//                                             files to OUT; exit 77 when mounting is refused
//   bm-record-helper refuse FORMAT MOUNT      mounts a tmpfs at MOUNT too small for a first
//                                             second, tries to record into MOUNT/sub/dir and
//                                             says what the start left behind
//
// FORMAT: wav, rf64, sigmf, wv, biq, raw; refuse also takes strf and fil. Sample k of the stream is I = k, Q = k ^ 0x5555 (16-bit
// wrap), so any recorded stretch can be checked for lost or shifted samples.
#include "dsp/iq_ring_buffer.h"
#include "files/biq_recorder.h"
#include "files/fil_recorder.h"
#include "files/spectrogram_ring_buffer.h"
#include "files/strf_recorder.h"
#include "files/raw_iq_recorder.h"
#include "files/rf64_recorder.h"
#include "files/sigmf_recorder.h"
#include "files/wav_recorder.h"
#include "files/wv_recorder.h"
#include "platform/log.h"

#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace bm;
using namespace std::chrono_literals;

namespace {

constexpr double kRate = 250'000;
constexpr double kCenter = 100e6;

std::unique_ptr<IQRecorder> startRecorder(const std::string& format, const std::shared_ptr<IQRingBuffer>& ring,
                                          const fs::path& dir, fs::path& first) {
    if (format == "wav") {
        auto r = std::make_unique<WAVRecorder>();
        first = r->start(ring, kRate, kCenter, dir);
        return r;
    }
    if (format == "rf64") {
        auto r = std::make_unique<RF64Recorder>();
        first = r->start(ring, kRate, kCenter, dir);
        return r;
    }
    if (format == "sigmf") {
        auto r = std::make_unique<SigMFRecorder>();
        first = r->start(ring, kRate, kCenter, dir, 10, "test", "", "", std::nullopt);
        return r;
    }
    if (format == "wv") {
        auto r = std::make_unique<WVRecorder>();
        first = r->start(ring, kRate, kCenter, -10.0, dir);
        return r;
    }
    if (format == "biq") {
        auto r = std::make_unique<BIQRecorder>();
        first = r->start(ring, kRate, kCenter, dir, "", "", "test", 0, 0, 0);
        return r;
    }
    if (format == "raw") {
        auto r = std::make_unique<RawIQRecorder>();
        first = r->start(ring, kRate, kCenter, dir);
        return r;
    }
    return nullptr;
}

// Writes the counting pattern into the ring at kRate until told to stop.
class Feeder {
public:
    explicit Feeder(std::shared_ptr<IQRingBuffer> ring) : ring_(std::move(ring)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Feeder() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        constexpr int64_t kPiece = 2500;  // 10 ms
        std::vector<int16_t> piece(2 * kPiece);
        auto next = std::chrono::steady_clock::now();
        uint32_t k = 0;
        while (!stop_) {
            for (int64_t i = 0; i < kPiece; ++i, ++k) {
                piece[static_cast<size_t>(2 * i)] = static_cast<int16_t>(k & 0xFFFF);
                piece[static_cast<size_t>(2 * i + 1)] = static_cast<int16_t>((k ^ 0x5555) & 0xFFFF);
            }
            ring_->writeIQ(piece.data(), static_cast<int64_t>(piece.size()));
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    }
    std::shared_ptr<IQRingBuffer> ring_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

int usage() {
    std::fprintf(stderr, "usage: bm-record-helper record FORMAT DIR | fill FORMAT MOUNT OUT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    makeStdoutLineBuffered();
    setLogSink([](std::string_view line) { std::printf("%.*s\n", static_cast<int>(line.size()), line.data()); });
    if (argc < 4) return usage();
    const std::string mode = argv[1], format = argv[2];
    const fs::path dir = argv[3];
    auto ring = std::make_shared<IQRingBuffer>(1 << 20);

    if (mode == "record") {
        Feeder feeder(ring);
        fs::path first;
        auto recorder = startRecorder(format, ring, dir, first);
        if (!recorder || first.empty()) return 1;
        std::printf("recording %s\n", first.c_str());
        for (;;) std::this_thread::sleep_for(1s);
    }
    if (mode == "fill" && argc == 5) {
        const fs::path out = argv[4];
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2m") != 0) {
            std::printf("cannot mount a tmpfs: %s\n", std::strerror(errno));
            return 77;
        }
        fs::path first;
        std::unique_ptr<IQRecorder> recorder;
        {
            Feeder feeder(ring);
            recorder = startRecorder(format, ring, dir, first);
            if (!recorder || first.empty()) return 1;
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (recorder->isRunning() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        }
        const bool endedByItself = !recorder->isRunning();
        std::printf("reason: %s\n", recorder->failureReason().c_str());
        recorder->stop();
        recorder.reset();
        for (const auto& entry : fs::directory_iterator(dir))
            fs::copy_file(entry.path(), out / entry.path().filename(), fs::copy_options::overwrite_existing);
        std::printf("%s\n", endedByItself ? "ended by itself" : "still running at the deadline");
        return endedByItself ? 0 : 1;
    }
    if (mode == "refuse") {
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=128k") != 0) {
            std::printf("cannot mount a tmpfs: %s\n", std::strerror(errno));
            return 77;
        }
        const fs::path target = dir / "sub" / "dir";
        fs::path first;
        std::string reason;
        if (format == "strf" || format == "fil") {
            auto rows = std::make_shared<SpectrogramRingBuffer>(64, 1024);
            if (format == "strf") {
                STRFRecorder r;
                first = r.start(rows, kCenter, kRate, 1024, 60, 1, 1024 / kRate, target);
                reason = r.failureReason();
            } else {
                FILRecorder r;
                first = r.start(rows, kCenter, kRate, 1024, 1, 1024 / kRate, 0, 0, "test", target);
                reason = r.failureReason();
            }
        } else {
            auto recorder = startRecorder(format, ring, target, first);
            if (!recorder) return usage();
            reason = recorder->failureReason();
        }
        std::printf("%s\n", first.empty() ? "refused" : "started");
        std::printf("reason: %s\n", reason.c_str());
        for (const auto& entry : fs::recursive_directory_iterator(dir)) std::printf("left: %s\n", entry.path().c_str());
        return 0;
    }
    return usage();
}
