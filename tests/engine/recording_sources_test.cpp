// RECORD on every source kind the stand-ins reach, through the engine's calls as the front panel
// makes them: the source started from the table of source calls, a spectrogram and an IQ
// recording made of its ring, then STOP or a switch to another source. The IQ recording is read
// back: its last samples are a run of what the source wrote into its ring, and the file is whole
// once the source is left (the recorder is stopped before the source lets its ring go).
#include "dsp/iq_ring_buffer.h"
#include "engine/control/device_sources.h"
#include "engine/control/multichannel_sources.h"
#include "engine/control/network_sources.h"
#include "engine/display_engine.h"
#include "fake_iiod/fake_iiod.h"
#include "files/file_fixtures.h"
#include "receiver_sim/udp_streamer.h"
#include "receiver_sim_fixture.h"
#include "sources/devices/rtl_sdr_library.h"
#include "sources/devices/uhd_library.h"
#include "sources/usb/fake_usb_transport.h"
#include "sources/usb/fx3_boot.h"
#include "sources/usb/fx3_radio.h"
#include "sources/usb/r8600_connection.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace bm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct RecordRow {
    const char* name;
    SourceType kind;
    bool bySwitch;  // left by a switch to another source, else by STOP
};

void PrintTo(const RecordRow& r, std::ostream* os) { *os << r.name; }

const RecordRow kRecordRows[] = {
    {"Tesmer1CH", SourceType::tesmer, false},  {"Pavlix", SourceType::pavlix, true},
    {"Wenhart", SourceType::wenhart, false},   {"Trummock", SourceType::trummock, true},
    {"PlutoSDR", SourceType::plutoSDR, false}, {"RTLSDR", SourceType::rtlSDR, true},
    {"B210", SourceType::b210, false},         {"ICR8600", SourceType::icR8600, true},
    {"Krelby", SourceType::krelby, false},     {"IQFile", SourceType::wavFile, true},
    {"VRTListener", SourceType::vrtReceiver, false},
};

std::vector<std::int16_t> readInt16File(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> v(bytes.size() / 2);
    std::memcpy(v.data(), bytes.data(), v.size() * 2);
    return v;
}

// What the ring holds, oldest value first (the writer has stopped).
std::vector<std::int16_t> ringHistory(const IQRingBuffer& ring) {
    const auto storage = ring.storageForTesting();
    const std::int64_t end = ring.writePosition();
    std::vector<std::int16_t> v;
    for (std::int64_t p = std::max<std::int64_t>(0, end - ring.capacity); p < end; ++p)
        v.push_back(storage[static_cast<std::size_t>(p % ring.capacity)]);
    return v;
}

// The recording's last values (whole complex samples) are a run of the ring's contents.
::testing::AssertionResult tailIsInRing(const std::vector<std::int16_t>& recorded, const IQRingBuffer& ring) {
    const std::size_t n = std::min<std::size_t>(recorded.size() & ~std::size_t{1}, 32768);
    if (n < 2) return ::testing::AssertionFailure() << "the recording holds no samples";
    if (std::all_of(recorded.end() - static_cast<std::ptrdiff_t>(n), recorded.end(),
                    [&](std::int16_t x) { return x == recorded.back(); }))
        return ::testing::AssertionFailure() << "the recording's last " << n << " values are all " << recorded.back();
    const auto hist = ringHistory(ring);
    const auto tail = recorded.end() - static_cast<std::ptrdiff_t>(n);
    for (auto it = hist.begin();; ++it) {
        it = std::search(it, hist.end(), tail, recorded.end());
        if (it == hist.end())
            return ::testing::AssertionFailure()
                   << "the recording's last " << n << " values are not in the ring (" << hist.size() << " values)";
        if ((it - hist.begin()) % 2 == 0) return ::testing::AssertionSuccess();
    }
}

class RecordingSourcesTest : public test::ReceiverSimTest, public ::testing::WithParamInterface<RecordRow> {
protected:
    RecordingSourcesTest() : ReceiverSimTest(10000ms) {
        useLoopbackTimeouts(engine.networkSources().timeouts);
        useLoopbackTimeouts(engine.multiChannelSources().timeouts);
        engine.vrtRingCapacity = 1 << 22;
        engine.networkRingCapacity = 1 << 22;
        auto& d = engine.deviceSources().devices;
        d.ringCapacity = 1 << 22;
        d.remoteAudio = {};
        d.usb = [this] { return usb; };
        d.rtlsdr = &rtl;
        d.uhd = &uhd;
        FX3RadioConfig c;
        c.numBuffers = 4;
        c.bufferBytes = 8192;
        c.maxBacklogBlocks = 64;
        d.krelbyRadio = c;
        s.isRunning = false;
        s.demodMode = DemodMode::off;
        s.recordingDirectory = rec().string();
        s.spectrogramFFTSize = 1024;
        // The spectrogram starts at once (not on the next whole second): a burst sent right
        // after the start is in it.
        s.spectrogramIntSecond = false;
    }
    // The stub libraries stay loaded until every receive thread has ended.
    ~RecordingSourcesTest() override { engine.shutdown(s); }

    fs::path rec() const { return fs::path(dir.path()) / "rec"; }

    // Points the row's source at its stand-in.
    void setUp(SourceType kind) {
        s.source = kind;
        switch (kind) {
            case SourceType::tesmer:
            case SourceType::pavlix:
            case SourceType::wenhart:
            case SourceType::trummock: {
                sim::ReceiverSimConfig c;
                c.model = kind == SourceType::tesmer   ? sim::SimModel::tesmer
                          : kind == SourceType::pavlix ? sim::SimModel::pavlix
                          : kind == SourceType::wenhart ? sim::SimModel::wenhart
                                                        : sim::SimModel::trummock;
                c.streamData = true;
                c.knownPattern = true;
                const auto port = startSim(c).port();
                for (auto* ip : {&s.tesmerIP, &s.pavlixIP, &s.wenhartIP}) *ip = std::string("127.0.0.1");
                for (auto* p : {&s.tesmerPort, &s.pavlixPort, &s.wenhartPort}) *p = port;
                break;
            }
            case SourceType::plutoSDR:
                ASSERT_TRUE(iiod.start());
                s.plutoIP = std::string("127.0.0.1");
                s.plutoPort = iiod.port();
                s.plutoSampleRateIndex = 2;
                break;
            case SourceType::rtlSDR: ASSERT_TRUE(rtl.isAvailable); break;
            case SourceType::b210:
                ASSERT_TRUE(uhd.isAvailable);
                s.b210SampleRateIndex = 0;
                break;
            case SourceType::icR8600: usb->setPresent(R8600Usb::pidStream, true); break;
            case SourceType::krelby:
                usb->controlInReply[FX3::TESTFX3] = {0x02, 0, 0, 0};
                usb->setPresent(FX3::pidRunning, true);
                s.krelbySampleRateIndex = 2;
                break;
            case SourceType::wavFile: {
                const auto file = fs::path(dir.path()) / "in.wav";
                bmtest::writeBytes(file, bmtest::auxiWav(250000, 100e6, bmtest::iqPattern(25000)));
                s.wavIsLooping = true;
                ASSERT_TRUE(engine.openWAVFile(file.string(), s));
                MainQueue::shared().drain();
                break;
            }
            case SourceType::vrtReceiver:
                s.vrtListenPort = 0;
                s.vrtManualSampleRate = 1e6;
                break;
            default: FAIL() << "no stand-in";
        }
    }

    // The USB receivers' reads are completed by the test, as a device would fill them.
    void feedUsb() {
        if (s.source.get() == SourceType::icR8600) {
            for (int i = 0; i < 16; ++i) {
                std::vector<std::uint8_t> b;
                auto put = [&](int v) {
                    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
                    b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
                };
                put(-32768);  // the I/Q marker
                for (int k = 0; k < 2048; ++k, ++r8600Index) put(static_cast<int>((r8600Index * 37) % 60001) - 30000);
                if (!usb->completeNext(UsbStatus::ok, b)) break;
            }
        } else if (s.source.get() == SourceType::krelby) {
            for (int i = 0; i < 16; ++i) {
                std::vector<std::uint8_t> b(8192);
                for (std::size_t k = 0; k < 4096; ++k, ++krelbyIndex) {
                    const auto v = static_cast<std::int16_t>(
                        std::lround(8000 * std::cos(2 * M_PI * 7.1e6 * static_cast<double>(krelbyIndex) / 80e6)));
                    b[2 * k] = static_cast<std::uint8_t>(v & 0xFF);
                    b[2 * k + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
                }
                if (!usb->completeNext(UsbStatus::ok, b)) break;
            }
        }
    }

    void frame() override {
        MainQueue::shared().drain();
        feedUsb();
        engine.networkSourcesTick(s);
        engine.multiChannelSourcesTick(s);
        engine.deviceSourcesTick(s);
        engine.filesTick(s);
        engine.sourceWatchdog(s);
        if (s.isRecording.get()) engine.updateRecordingStats(s);
    }

    std::vector<fs::path> recordings(const std::string& ext) {
        std::vector<fs::path> v;
        if (!fs::exists(rec())) return v;
        for (const auto& e : fs::directory_iterator(rec()))
            if (e.path().extension() == ext) v.push_back(e.path());
        return v;
    }

    bmtest::TempDir dir;
    tools::FakeIIOD iiod;
    RTLSDRLibrary rtl{STUB_RTLSDR_FULL};
    UHDLibrary uhd{STUB_UHD_FULL};
    std::shared_ptr<bmtest::FakeUsbTransport> usb = std::make_shared<bmtest::FakeUsbTransport>();
    std::int64_t r8600Index = 0;
    std::size_t krelbyIndex = 0;
};

TEST_P(RecordingSourcesTest, RecordTheRingThenLeavingTheSourceFinalisesTheFile) {
    const SourceType kind = GetParam().kind;
    setUp(kind);
    if (HasFatalFailure()) return;

    // RUN, as the front panel and the web start a source.
    ASSERT_EQ(engine.startSource(kind, s), std::nullopt);
    // The listener locks onto its first sender: one sender streams throughout.
    std::unique_ptr<sim::UdpStreamer> sender;
    if (kind == SourceType::vrtReceiver) {
        ASSERT_TRUE(runFrames([&] { return engine.vrtBoundPort() != 0; }));
        sim::StreamConfig stream;
        stream.format = sim::StreamFormat::vrt;
        sender = std::make_unique<sim::UdpStreamer>(stream);
        ASSERT_TRUE(sender->start(engine.vrtBoundPort(), -1));
    }
    ASSERT_TRUE(runFrames([&] {
        const IQRingBuffer* r = engine.activeRingBuffer(s);
        return r && r->samplesReceived() > 40000;
    })) << "the source never delivered";

    // A spectrogram recording of the source (a filterbank file of whole spectra).
    s.recordingFormat = RecordingFormat::sigproc;
    engine.startRecording(s);
    EXPECT_EQ(engine.recordingRefusal(), "");
    MainQueue::shared().drain();
    ASSERT_TRUE(s.isRecording.get()) << s.recordingStopReason.get();
    ASSERT_TRUE(runFrames([&] { return s.recordingSamplesWritten.get() >= 2; }))
        << "no spectra recorded; recording " << s.isRecording.get() << ": " << s.recordingStopReason.get();
    engine.stopRecording(s);
    MainQueue::shared().drain();
    ASSERT_EQ(recordings(".fil").size(), 1u);
    EXPECT_GT(fs::file_size(recordings(".fil")[0]), 2u * 1024 * sizeof(float));

    // An IQ recording; the source's ring is held so it can be compared once the source stopped.
    s.recordingFormat = RecordingFormat::rawIQ;
    engine.startRecording(s);
    EXPECT_EQ(engine.recordingRefusal(), "");
    MainQueue::shared().drain();
    ASSERT_TRUE(s.isRecording.get()) << s.recordingStopReason.get();
    const auto ring = engine.activeRingBuffer(s)->weak_from_this().lock();
    ASSERT_NE(ring, nullptr) << "the source's ring is not shared: a reader cannot hold it";
    ASSERT_TRUE(runFrames([&] { return s.recordingSamplesWritten.get() >= 16384; })) << s.recordingSamplesWritten.get();

    // STOP, or a switch to another source: the recording ends with the source, its file whole.
    if (GetParam().bySwitch) {
        s.source = SourceType::testSignal;
        engine.leaveSource(kind, s);
    } else {
        engine.stopSource(kind, s);
    }
    MainQueue::shared().drain();
    EXPECT_FALSE(s.isRecording.get());
    EXPECT_FALSE(engine.isRecordingFrom(ring.get()));
    const auto files = recordings(".cs16");
    ASSERT_EQ(files.size(), 1u);
    const auto recorded = readInt16File(files[0]);
    EXPECT_GE(static_cast<std::int64_t>(recorded.size()), 2 * s.recordingSamplesWritten.get())
        << "the file holds every sample the recorder counted";
    EXPECT_EQ(fs::file_size(files[0]) % 4, 0u) << "whole complex samples";
    EXPECT_TRUE(tailIsInRing(recorded, *ring));
}

INSTANTIATE_TEST_SUITE_P(EverySource, RecordingSourcesTest, ::testing::ValuesIn(kRecordRows),
                         [](const ::testing::TestParamInfo<RecordRow>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace bm
