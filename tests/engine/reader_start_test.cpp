// The four readers of a source's samples (the demodulator, the ADS-B and AIS decoders, the
// direction finder), their real processors through the engine's calls, with no thread to be had
// (the test hook) and a manual clock: a refused start keeps its reason, says it in one log line,
// is tried again exactly once a second while the reader stays on and its source streams (never
// sooner, and quietly: nothing of its set-up is logged again), starts once threads are free, and
// switching the reader off or stopping its source ends the tries.
#include "decoders/doa/doa_processor.h"
#include "dsp/iq_ring_buffer.h"
#include "engine/control/decoder_control.h"
#include "engine/display_engine.h"
#include "engine/recording_gpu.h"
#include "platform/defaults_store.h"
#include "platform/dispatch.h"
#include "platform/thread.h"
#include "state/app_state.h"
#include "support/log_capture.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bm {
namespace {

class ReaderStartTest : public ::testing::Test {
protected:
    ReaderStartTest() : store_(home_.path() + "/settings.json"), s(store_) {
        engine = std::make_unique<DisplayEngine>(std::make_unique<RecordingGpu>());
        engine->readerClock = [this] { return now; };
        // The selected source streams while `streaming`: its ring, or its four channel rings.
        engine->activeRingBufferHook = [this](const AppState&) { return streaming ? ring.get() : nullptr; };
        engine->tesmer4CHRingsHook = [this](const AppState&) -> std::optional<DisplayEngine::ChannelRings> {
            if (!streaming) return std::nullopt;
            DisplayEngine::ChannelRings c;
            for (auto& r : channels) c.rings.push_back(r.get());
            c.running.assign(c.rings.size(), true);
            return c;
        };
        for (int k = 0; k < 4; ++k) channels.push_back(std::make_shared<IQRingBuffer>(1 << 16));
        s.sampleRate = 2'000'000.0;
        s.centerFrequency = 100'000'000.0;
        s.demodFrequency = 100'010'000.0;
        s.adsbBeastEnabled = false;
        s.aisServerEnabled = false;
        MainQueue::shared().clear();
    }
    ~ReaderStartTest() override {
        refuseThreadsForTesting(false);
        engine->shutdown(s);
        engine.reset();
        MainQueue::shared().clear();
    }

    bmtest::TempDir home_;
    DefaultsStore store_;

public:
    AppState s;
    std::unique_ptr<DisplayEngine> engine;
    double now = 1000;
    bool streaming = true;
    std::shared_ptr<IQRingBuffer> ring = std::make_shared<IQRingBuffer>(1 << 16);
    std::vector<std::shared_ptr<IQRingBuffer>> channels;
};

// One reader as the program drives it.
struct Reader {
    const char* name;
    SourceType source;
    std::function<void(ReaderStartTest&, bool)> switchTo;  // on or off, as its control does
    std::function<bool(ReaderStartTest&)> isOn;
    std::function<void(ReaderStartTest&)> frame;           // what each frame does for it
    std::function<bool(ReaderStartTest&)> running;
    std::function<std::string(ReaderStartTest&)> refusal;  // what its panel or page shows
    std::string setUpLine;                                 // a line its processor logs as it sets up
};

const std::vector<Reader>& readers() {
    using T = ReaderStartTest;
    static const std::vector<Reader> table = {
        {"demodulator", SourceType::tesmer, [](T& t, bool on) { t.s.demodMode = on ? DemodMode::am : DemodMode::off; },
         [](T& t) { return t.s.demodMode.get() != DemodMode::off; }, [](T& t) { t.engine->updateDemodState(t.s); }, [](T& t) { return t.engine->demodRunning(); },
         [](T& t) { return t.engine->demodStartRefusal(); }, "DemodProcessor: blockSize="},
        {"ADS-B", SourceType::tesmer, [](T& t, bool on) { t.s.adsbActive = on; }, [](T& t) { return t.s.adsbActive.get(); },
         [](T& t) { t.engine->decodersTick(t.s); },
         [](T& t) {
             const ADSBProcessor* p = t.engine->decoderControl().adsbProcessor();
             return p && p->running();
         },
         [](T& t) { return t.engine->adsbStartRefusal(); }, "ADSBProcessor: LP filter"},
        {"AIS", SourceType::tesmer, [](T& t, bool on) { t.s.aisActive = on; }, [](T& t) { return t.s.aisActive.get(); },
         [](T& t) { t.engine->decodersTick(t.s); },
         [](T& t) {
             const AISProcessor* p = t.engine->decoderControl().aisProcessor();
             return p && p->isRunning();
         },
         [](T& t) { return t.engine->aisStartRefusal(); }, "AISProcessor: starting at"},
        // On: the DF page is shown (its tick, then the frame's); off: the page is taken down.
        {"direction finder", SourceType::tesmer4CH,
         [](T& t, bool on) {
             t.s.displayMode = on ? DisplayMode::df : DisplayMode::combo;
             if (!on) t.engine->stopDOA();
         },
         [](T& t) { return t.s.displayMode.get() == DisplayMode::df; },
         [](T& t) {
             if (t.s.displayMode.get() == DisplayMode::df) t.engine->dfPageTick(t.s);
             t.engine->updateDFState(t.s);
         },
         [](T& t) { return t.engine->doaProcessor() && t.engine->doaProcessor()->running(); },
         [](T& t) { return t.engine->dfStartRefusal(); }, "DOAProcessor: 2000000.0 Hz"},
    };
    return table;
}

TEST_F(ReaderStartTest, ARefusedStartSaysWhyOnceIsTriedAgainOnceASecondAndStartsOnceThreadsAreFree) {
    const std::string reason(kNoThreadReason);
    for (const Reader& r : readers()) {
        SCOPED_TRACE(r.name);
        s.source = r.source;
        engine->lastSource = r.source;
        bmtest::LogCapture log;
        const auto frame = [&] {
            r.frame(*this);
            MainQueue::shared().drain();
        };
        refuseThreadsForTesting(true);
        const long before = threadsRefusedForTesting();
        const auto tries = [&] { return threadsRefusedForTesting() - before; };

        r.switchTo(*this, true);
        frame();
        EXPECT_EQ(tries(), 1);
        EXPECT_FALSE(r.running(*this));
        EXPECT_EQ(r.refusal(*this), reason);
        EXPECT_EQ(log.lines().size(), 1u) << log.all();
        EXPECT_EQ(log.count("not started — " + reason + "; tried again every second"), 1) << log.all();

        // Not within the second, however many frames; then once, at the second.
        for (int i = 0; i < 30; ++i) frame();
        now += 0.5;
        frame();
        EXPECT_EQ(tries(), 1) << "tried again within the second";
        now += 0.5;
        frame();
        frame();
        EXPECT_EQ(tries(), 2);
        for (int second = 1; second <= 5; ++second) {
            now += 1;
            for (int i = 0; i < 10; ++i) frame();
            EXPECT_EQ(tries(), 2 + second);
        }
        // The tries said nothing: no second refusal line, none of the set-up.
        EXPECT_EQ(log.lines().size(), 1u) << log.all();
        EXPECT_EQ(r.refusal(*this), reason);
        EXPECT_TRUE(r.isOn(*this)) << "the reader switched itself off";

        // Threads free again: the next try, at its second, starts it; its set-up is said once.
        refuseThreadsForTesting(false);
        frame();
        EXPECT_FALSE(r.running(*this));
        now += 1;
        frame();
        EXPECT_TRUE(r.running(*this));
        EXPECT_EQ(r.refusal(*this), "");
        EXPECT_EQ(log.count(r.setUpLine), 1) << log.all();
        EXPECT_EQ(log.count(reason), 1);

        // Refused again, then switched off: the reason goes and nothing is tried any more.
        r.switchTo(*this, false);
        frame();
        refuseThreadsForTesting(true);
        const long offBefore = threadsRefusedForTesting();
        r.switchTo(*this, true);
        frame();
        EXPECT_EQ(threadsRefusedForTesting() - offBefore, 1);
        EXPECT_EQ(r.refusal(*this), reason);
        r.switchTo(*this, false);
        frame();
        EXPECT_EQ(r.refusal(*this), "");
        now += 10;
        for (int i = 0; i < 10; ++i) frame();
        EXPECT_EQ(threadsRefusedForTesting() - offBefore, 1) << "tried again while off";

        // Refused again, then the source stops: the same.
        r.switchTo(*this, true);
        frame();
        EXPECT_EQ(r.refusal(*this), reason);
        streaming = false;
        frame();
        EXPECT_EQ(r.refusal(*this), "");
        now += 10;
        for (int i = 0; i < 10; ++i) frame();
        EXPECT_EQ(threadsRefusedForTesting() - offBefore, 2) << "tried again without a streaming source";

        refuseThreadsForTesting(false);
        streaming = true;
        r.switchTo(*this, false);
        frame();
        EXPECT_FALSE(r.running(*this));
    }
}

}  // namespace
}  // namespace bm
