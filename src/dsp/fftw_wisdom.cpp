#include "dsp/fftw_wisdom.h"

#include "platform/log.h"
#include "platform/thread.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <set>
#include <thread>
#include <tuple>

namespace bm::FFTWWisdom {

namespace {

// Bounds one measurement, so a stop or another planner never waits long on it. FFTW keeps no
// wisdom from a measurement that ran out of time, so a loaded or slow machine tries again with
// twice the time, up to the last limit, before the estimated plan is left in place.
constexpr double measureTimeLimitSeconds = 1.0;
constexpr double lastMeasureTimeLimitSeconds = 4.0;

using Problem = std::tuple<int, int, bool>;  // size, sign, in place

struct Job {
    Problem problem;
    double timeLimit;
};

struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> queue;
    std::set<Problem> known;  // queued or measured
    std::thread thread;
    std::string path;
    double firstTimeLimit = measureTimeLimitSeconds;
    bool stopping = false;
    bool running = false;
};

Worker& worker() {
    static Worker w;
    return w;
}

std::atomic<uint64_t> gGeneration{0};

// Written beside the target and renamed over it, so a crash never leaves half a file.
void saveLocked(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    const std::string tmp = path + ".tmp";
    if (!fftwf_export_wisdom_to_filename(tmp.c_str())) {
        logf("FFTW wisdom: cannot write {}", tmp);
        return;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        logf("FFTW wisdom: cannot replace {}", path);
        std::remove(tmp.c_str());
    }
}

// True when the measurement made wisdom for the problem (false when it ran out of time).
bool measure(const Job& job, const std::string& path) {
    const auto [size, sign, inPlace] = job.problem;
    FFTWComplexBuffer in = makeComplexBuffer(size_t(size));
    FFTWComplexBuffer out = inPlace ? nullptr : makeComplexBuffer(size_t(size));
    if (!in || (!inPlace && !out)) return true;
    fftwf_complex* o = inPlace ? in.get() : out.get();
    std::lock_guard<std::mutex> lock(fftwPlannerMutex());
    fftwf_set_timelimit(job.timeLimit);
    fftwf_plan plan = fftwf_plan_dft_1d(size, in.get(), o, sign, FFTW_MEASURE);
    fftwf_set_timelimit(measureTimeLimitSeconds);
    if (!plan) return true;
    fftwf_destroy_plan(plan);
    fftwf_plan kept = fftwf_plan_dft_1d(size, in.get(), o, sign, FFTW_MEASURE | FFTW_WISDOM_ONLY);
    if (!kept) return false;
    fftwf_destroy_plan(kept);
    saveLocked(path);
    gGeneration.fetch_add(1, std::memory_order_release);
    return true;
}

void run() {
    Worker& w = worker();
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(w.mutex);
            w.wake.wait(lock, [&] { return w.stopping || !w.queue.empty(); });
            if (w.stopping) return;
            job = w.queue.front();
            w.queue.pop_front();
        }
        if (measure(job, w.path)) continue;
        const int size = std::get<0>(job.problem);
        if (job.timeLimit >= lastMeasureTimeLimitSeconds) {
            logf("FFTW wisdom: measuring a {}-point transform did not finish in {} s; its estimated plan stays", size,
                 job.timeLimit);
            continue;
        }
        std::lock_guard<std::mutex> lock(w.mutex);
        if (!w.stopping) w.queue.push_back({job.problem, job.timeLimit * 2});
    }
}

}  // namespace

std::string defaultPath() {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/')
        return std::string(xdg) + "/brindlemoor/fftw-wisdom";
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return std::string(home) + "/.cache/brindlemoor/fftw-wisdom";
    return {};
}

void start(const std::string& path, double firstTimeLimitSeconds) {
    stop();
    {
        std::lock_guard<std::mutex> lock(fftwPlannerMutex());
        fftwf_set_timelimit(measureTimeLimitSeconds);
        std::error_code ec;
        if (!path.empty() && std::filesystem::exists(path, ec)) {
            if (fftwf_import_wisdom_from_filename(path.c_str())) {
                logf("FFTW wisdom loaded from {}", path);
            } else {
                // FFTW may have taken part of a damaged file: start from nothing instead.
                fftwf_forget_wisdom();
                logf("FFTW wisdom in {} is damaged or from another FFTW; ignored, plans are measured again", path);
            }
        }
    }
    Worker& w = worker();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.path = path;
    w.firstTimeLimit = std::min(firstTimeLimitSeconds, lastMeasureTimeLimitSeconds);
    w.stopping = false;
    w.queue.clear();
    w.known.clear();
    w.running = !path.empty();
    if (w.running) {
        if (std::optional<std::thread> t = tryStartThread(run)) {
            w.thread = std::move(*t);
        } else {
            // No thread to be had: plans are made as without a wisdom file, the program runs on.
            w.running = false;
            logLine("FFTW wisdom: ⚠️ no thread could be made to measure plans; they are not measured");
        }
    }
    gGeneration.fetch_add(1, std::memory_order_release);  // processors look at the loaded wisdom
}

void stop() {
    Worker& w = worker();
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.stopping = true;
        w.running = false;
        w.queue.clear();
        t = std::move(w.thread);
    }
    w.wake.notify_all();
    if (t.joinable()) t.join();
}

bool running() {
    Worker& w = worker();
    std::lock_guard<std::mutex> lock(w.mutex);
    return w.running;
}

uint64_t generation() { return gGeneration.load(std::memory_order_acquire); }

void requestMeasure(int size, int sign, bool inPlace) {
    if (size < 1) return;
    Worker& w = worker();
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        if (!w.running || !w.known.insert({size, sign, inPlace}).second) return;
        w.queue.push_back({{size, sign, inPlace}, w.firstTimeLimit});
    }
    w.wake.notify_one();
}

FFTWPlan planFromWisdom(int size, fftwf_complex* in, fftwf_complex* out, int sign) {
    if (size < 1 || !in || !out) return {};
    std::lock_guard<std::mutex> lock(fftwPlannerMutex());
    return FFTWPlan::adopt(fftwf_plan_dft_1d(size, in, out, sign, FFTW_MEASURE | FFTW_WISDOM_ONLY));
}

Upgrade upgrade(FFTWPlan& plan, int size, fftwf_complex* in, fftwf_complex* out, int sign) {
    if (size < 1 || !in || !out) return Upgrade::notInWisdom;
    std::unique_lock<std::mutex> lock(fftwPlannerMutex(), std::try_to_lock);
    if (!lock.owns_lock()) return Upgrade::busy;
    fftwf_plan measured = fftwf_plan_dft_1d(size, in, out, sign, FFTW_MEASURE | FFTW_WISDOM_ONLY);
    if (!measured) return Upgrade::notInWisdom;
    if (fftwf_plan old = plan.release()) fftwf_destroy_plan(old);
    plan = FFTWPlan::adopt(measured);
    return Upgrade::done;
}

}  // namespace bm::FFTWWisdom
