#pragma once
// One run of AIS decoding with its optional AIVDM feed, as the decoder control starts and stops
// it. The processor starts first and the feed only once the processor runs, so a refused start
// (rate below 96 kS/s, no thread) never leaves a port listening.

#include "decoders/ais/ais_processor.h"
#include "decoders/ais/ais_server.h"

#include <memory>

namespace bm {

class IQRingBuffer;

struct AISRunConfig {
    double channelAOffsetHz = -25000;  // Hz
    double channelBOffsetHz = 25000;   // Hz
    bool serverEnabled = false;
    int serverPort = AISServer::defaultPort;  // clamped to 0 … 65535
    bool serverOpenToNetwork = false;         // every interface instead of loopback only
};

class AISRun final {
public:
    // Nothing when the processor refused its settings; throws ThreadsRefused when no thread could
    // be made for it. Either way no feed was ever opened.
    static std::unique_ptr<AISRun> start(std::shared_ptr<IQRingBuffer> ring, double sampleRate,
                                         const AISRunConfig& config,
                                         AISProcessor::WallClock clock = [] { return std::chrono::system_clock::now(); });
    ~AISRun() { stop(); }

    // Processor first (no more sentences), then the feed.
    void stop();

    AISProcessor& processor() { return *processor_; }
    // The feed while it listens; null without one (disabled, or it failed to listen).
    AISServer* server() { return server_ && server_->isRunning() ? server_.get() : nullptr; }
    int clientCount() const { return server_ ? server_->clientCount() : 0; }

private:
    AISRun() = default;
    std::unique_ptr<AISProcessor> processor_;
    std::shared_ptr<AISServer> server_;
};

}  // namespace bm
