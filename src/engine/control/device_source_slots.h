#pragma once
// What DeviceSourceControl keeps per device across connects, and the table of the kinds, shared
// by its source files (the control, and the connect sequences).

#include "engine/control/device_sources.h"
#include "sources/devices/b210_connection.h"
#include "sources/devices/pluto_sdr_client.h"
#include "sources/devices/rtl_sdr_connection.h"
#include "sources/remote/hollowquest_client.h"
#include "sources/remote/remote_audio_sink.h"
#include "sources/usb/krelby_connection.h"
#include "sources/usb/r8600_connection.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace bm {

namespace devcontrol {

using namespace std::chrono_literals;

// What differs between the kinds, as data.
struct KindRow {
    SourceType source;
    const char* name;
    std::int64_t ringCapacity;          // 0: no ring
    Clock::Duration retuneThrottle;     // zero: none
};

inline constexpr std::array<KindRow, 6> kKinds{{
    {SourceType::hollowquest, "Hollowquest", 0, 0ms},
    {SourceType::plutoSDR, "PlutoSDR", 16'000'000, 50ms},
    {SourceType::b210, "B210", 32'000'000, 80ms},
    {SourceType::rtlSDR, "RTL-SDR", 16'000'000, 40ms},
    {SourceType::icR8600, "IC-R8600", 32'000'000, 50ms},
    {SourceType::krelby, "Krelby", KrelbyConnection::ringCapacityComplexSamples, 0ms},
}};

inline int slot(SourceType s) {
    for (std::size_t i = 0; i < kKinds.size(); ++i)
        if (kKinds[i].source == s) return static_cast<int>(i);
    return -1;
}

template <std::size_t N>
std::size_t limitIndex(std::int64_t index, const std::array<double, N>&) {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(index, 0, static_cast<std::int64_t>(N) - 1));
}

inline std::uint32_t wholeSpan(double hz) {
    return std::isfinite(hz) && hz > 0 ? static_cast<std::uint32_t>(std::min(hz, 4294967295.0)) : 0;
}

inline bool remoteConnected(const HollowquestClient& c) {
    const auto s = c.status();
    return s == HollowquestClient::Status::connected || s == HollowquestClient::Status::streaming;
}

// The PlutoSDR's gain setting waiting for its turn on the source's executor.
struct PlutoGainSetting {
    std::string mode;
    int gain = 0;
};
struct PendingPlutoGain {
    std::mutex lock;
    std::optional<PlutoGainSetting> next;
};

}  // namespace devcontrol

// The remote receiver's client and what was last sent to it (main thread).
struct DeviceSourceControl::Remote {
    std::shared_ptr<HollowquestClient> client;
    std::shared_ptr<RemoteAudioSink> sink;
    // A client whose receive loop a sequence started, until its completion publishes it; written
    // and read only under the source's gate, so a disconnect in between still stops it.
    std::shared_ptr<HollowquestClient> started;
    std::shared_ptr<RemoteAudioSink> startedSink;
    DemodMode lastDemodMode = DemodMode::off;
    double lastLoCut = 0, lastHiCut = 0;
    double lastVolume = 0.8;
    bool lastMuted = false;
    bool lastSquelchOn = false;
    double lastSquelchLevel = 30.0;
    double lastSpan = 0;
};

struct DeviceSourceControl::Dev {
    explicit Dev(const devcontrol::KindRow& k) : kind(k), sequences(std::string("bm-") + k.name) {}

    const devcontrol::KindRow& kind;
    std::shared_ptr<SourceLifetime> lifetime = std::make_shared<SourceLifetime>();
    SourceLifetime::Ticket ticket = 0;
    Phase phase = Phase::idle;
    RetuneTracker retune;
    Clock::TimePoint lastFreqSend{};
    // Watchdog: the sample count last seen and when it last grew.
    StallWatch watch;

    std::shared_ptr<PlutoSDRClient> pluto;
    std::shared_ptr<devcontrol::PendingPlutoGain> plutoGain = std::make_shared<devcontrol::PendingPlutoGain>();
    std::shared_ptr<B210Connection> b210;
    std::shared_ptr<RTLSDRConnection> rtl;
    std::shared_ptr<R8600Connection> r8600;
    std::shared_ptr<KrelbyConnection> krelby;
    Remote remote;
    // The device sequences of this source, one at a time; the remote receiver's client sends
    // every command through it too, so no two threads ever write to its connection at once.
    SerialQueue sequences;

    IQRingBuffer* ring() const {
        if (pluto) return &pluto->ringBuffer();
        if (b210) return &b210->ringBuffer();
        if (rtl) return &rtl->ringBuffer();
        if (r8600) return &r8600->ringBuffer;
        if (krelby) return &krelby->ringBuffer;
        return nullptr;
    }
    // The device's receive side runs.
    bool delivering() const {
        if (pluto) return pluto->isConnected() && pluto->isStreaming();
        if (b210) return b210->isConnected() && b210->isRunning();
        if (rtl) return rtl->isConnected() && rtl->isRunning();
        if (r8600) return r8600->isConnected() && r8600->isStreaming();
        if (krelby) return krelby->isStreaming();
        if (remote.client) return remote.client->running();
        return false;
    }
    bool receiveEnded() const {
        if (pluto) return pluto->streamEnded() || !pluto->isStreaming();
        if (b210) return b210->streamEnded() || !b210->isRunning();
        if (rtl) return rtl->streamEnded() || !rtl->isRunning();
        if (r8600) return r8600->streamFailed() || !r8600->isStreaming();
        if (krelby) return !krelby->isStreaming() || krelby->stats().deviceLost;
        return false;
    }
    std::int64_t samples() const {
        const IQRingBuffer* r = ring();
        return r ? r->samplesReceived() : 0;
    }
};

}  // namespace bm
