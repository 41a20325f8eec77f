// Parameter hand-over from a control thread to a processing thread (built with
// ThreadSanitizer): values arrive whole, newest last, and only between blocks.

#include "dsp/agc.h"
#include "dsp/doppler_nco.h"
#include "dsp/fast_fir.h"
#include "dsp/parameter_handoff.h"

#include "platform/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string_view>
#include <thread>
#include <vector>

namespace bm {
namespace {

struct Pair {
    int64_t a = 0, b = 0;  // b is always 2a: a torn copy would break it
};

// The control thread posts faster or slower than this loop polls, so pairs may be skipped; `taken`
// therefore has no exact expected count.
TEST(ParameterHandoff, ValuesArriveWholeAndInOrder) {
    ParameterHandoff<Pair> handoff;
    std::atomic<bool> done{false};
    constexpr int64_t kPosts = 20000;
    std::thread control([&] {
        for (int64_t i = 1; i <= kPosts; ++i) handoff.post(Pair{i, 2 * i});
        done = true;
    });
    int64_t last = 0, taken = 0, torn = 0, backwards = 0;
    // `done` alone is not enough: it can turn true while the final pair still waits to be taken,
    // so the loop also runs until `last` reaches 20000.
    while (!done.load() || last < kPosts) {
        if (auto p = handoff.take()) {
            if (p->b != 2 * p->a) ++torn;
            // `<=` also counts a pair delivered twice; posts start at 1, so the first one passes
            // against the initial 0.
            if (p->a <= last) ++backwards;
            last = p->a;
            ++taken;
        }
    }
    control.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(backwards, 0);
    EXPECT_EQ(last, kPosts) << "the newest value is never lost";
    EXPECT_GT(taken, 0);
    EXPECT_FALSE(handoff.take().has_value()) << "taken once";
}

TEST(ParameterHandoff, AgcGainNeverChangesInsideABlock) {
    AGC agc;
    agc.setParameters(false, false, -100, 30, 0, 200, 48000);
    std::atomic<bool> done{false};
    std::thread control([&] {
        for (int i = 0; i < 3000; ++i) {
            // The fourth value cycles through 20 to 59, so consecutive requests always differ.
            agc.requestParameters(AGCParameters{false, false, -100, 20 + i % 40, 0, 200, 48000});
        }
        done = true;
    });
    std::vector<float> in(2 * 256, 0.5f), out(2 * 256);
    int64_t mixedBlocks = 0, blocks = 0;
    // At least ten blocks run even if the control thread finishes first.
    while (!done.load() || blocks < 10) {
        agc.processData(256, in.data(), out.data());
        for (float v : out) {
            if (v != out[0]) {
                ++mixedBlocks;
                break;
            }
        }
        ++blocks;
    }
    control.join();
    EXPECT_EQ(mixedBlocks, 0);
}

TEST(ParameterHandoff, FilterAndOscillatorTakeChangesWhileRunning) {
    setLogSink([](std::string_view) {});
    FastFIR fir;
    fir.setupParameters(-1000, 1000, 0, 12000);
    DopplerNCO nco;
    std::atomic<bool> done{false};
    std::thread control([&] {
        for (int i = 0; i < 200; ++i) {
            // The low cut moves down 1 Hz per request, from -1000 to -1199 at i = 199.
            fir.requestParameters({-1000.0f - float(i), 1000.0f, 0.0f, 12000.0f});
            nco.requestResetPhase();
            std::this_thread::yield();
        }
        done = true;
    });
    std::vector<float> in(2 * 1024, 0.25f), out(2 * 1024), buf(2 * 512, 0.5f);
    int64_t produced = 0;
    while (!done.load()) {
        produced += fir.processData(1024, in.data(), out.data());
        nco.apply(buf.data(), 512, 48000, 1000, 0);
    }
    control.join();
    // The loop can end on `done` with the last request still pending, so one more sample is
    // processed before the parameters are read.
    fir.processData(1, in.data(), out.data());  // takes the last change
    setLogSink(nullptr);
    EXPECT_EQ(fir.parameters().loCut, -1199.0f);
    EXPECT_TRUE(std::isfinite(out[0]));
    EXPECT_GE(produced, 0);
}

}  // namespace
}  // namespace bm
