/*
 * Wires a processor to an optional sentence server and starts them in order, giving back a run
 * only if the processor is running.
 */
#include "decoders/ais/ais_run.h"

#include <algorithm>

namespace bm {

std::unique_ptr<AISRun> AISRun::start(std::shared_ptr<IQRingBuffer> ring, double sampleRate,
                                      const AISRunConfig& config, AISProcessor::WallClock clock) {
    std::unique_ptr<AISRun> run(new AISRun());
    run->processor_ = std::make_unique<AISProcessor>(std::move(clock));
    run->processor_->channelAOffsetHz = config.channelAOffsetHz;
    run->processor_->channelBOffsetHz = config.channelBOffsetHz;
    // The port is clamped before the narrowing cast: 70000 becomes 65535 rather than wrapping to
    // 4464.
    if (config.serverEnabled) {
        // Created now so onSentence is set before the worker starts; it listens only later.
        run->server_ = std::make_shared<AISServer>(static_cast<uint16_t>(std::clamp(config.serverPort, 0, 65535)));
        if (config.serverOpenToNetwork) run->server_->listenAddress = INADDR_ANY;
        // The callback holds the server weakly, so the processor never extends the server's life
        // beyond a broadcast.
        std::weak_ptr<AISServer> weak = run->server_;
        run->processor_->onSentence = [weak](const std::string& sentence) {
            if (const auto server = weak.lock()) server->broadcast(sentence);  // no-op unless listening
        };
    }
    run->processor_->start(std::move(ring), sampleRate);
    if (!run->processor_->isRunning()) return nullptr;
    // A server that fails to listen does not fail the run: decoding goes on and server() returns
    // null.
    if (run->server_) run->server_->start();
    return run;
}

void AISRun::stop() {
    if (processor_) processor_->stop();
    if (server_) server_->stop();
}

}  // namespace bm
