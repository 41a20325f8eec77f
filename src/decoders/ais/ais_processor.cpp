/*
 * Runs AIS reception on one worker thread. start builds the demodulators, ties their frame
 * callbacks to handle and launches run, which pulls blocks from the ring and pushes them through
 * both channels, so handle is called from inside channels->process. The tables and counters are
 * shared with snapshot under the lock. channels is used without it, so stop ends the worker before
 * freeing them.
 */
#include "decoders/ais/ais_processor.h"

#include "decoders/ais/ais_frame_decoder.h"
#include "dsp/iq_ring_buffer.h"
#include "platform/log.h"
#include "platform/thread.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

namespace bm {

AISProcessor::AISProcessor(WallClock clock) : now(std::move(clock)) {}

// About 20 ms of samples, held between 4096 and 65536: 96 kS/s would give 1920 and so gets 4096,
// while 2.4 MS/s gets 48000.
int64_t AISProcessor::blockLength(double sampleRate) {
    return std::min<int64_t>(std::max<int64_t>(static_cast<int64_t>(sampleRate * 0.02), 4096), 65536);
}

// At 96 kS/s a block of 4096 lasts about 42.7 ms, so the pause is some 10.7 ms.
int64_t AISProcessor::idlePauseMicros(double sampleRate) {
    // A quarter of a block's duration, at least 1 ms.
    return static_cast<int64_t>(std::max(static_cast<double>(blockLength(sampleRate)) / sampleRate * 250000.0, 1000.0));
}

void AISProcessor::start(std::shared_ptr<IQRingBuffer> ring, double sampleRate) {
    stop();
    // Written as a negated >= so that a NaN rate is refused too.
    if (!(sampleRate >= minimumSampleRate)) {
        logf("AISProcessor: sample rate {} Hz too low — need ≥ {} Hz to span both channels",
             std::isfinite(sampleRate) ? static_cast<int64_t>(sampleRate) : 0, static_cast<int64_t>(minimumSampleRate));
        return;
    }
    if (!ring) {
        logLine("AISProcessor: no sample ring — not started");
        return;
    }
    // The worker's thread first: a start refused for want of one sets nothing up and says
    // nothing (its caller does, once, however often it tries again).
    std::optional<ThreadReservation> worker = ThreadReservation::make();
    if (!worker) throw ThreadsRefused();
    ringBuffer = ring;
    inputRate = sampleRate;
    channels = std::make_unique<AISChannels>(sampleRate, channelAOffsetHz, channelBOffsetHz);
    channels->demodA->onFrame = [this](const std::vector<uint8_t>& bits) { handle(bits, 'A'); };
    channels->demodB->onFrame = [this](const std::vector<uint8_t>& bits) { handle(bits, 'B'); };
    logf("AISProcessor: starting at {} Hz — {}", static_cast<int64_t>(sampleRate), channels->description());

    ring->enableAisReader();
    // Set before the thread exists, since run leaves its loop as soon as it reads false.
    _running.store(true, std::memory_order_release);
    thread = NamedThread("AISProcessor", [this](std::stop_token token) { run(std::move(token)); }, std::move(*worker));
}

void AISProcessor::run(std::stop_token token) {
    const int64_t block = blockLength(inputRate);
    const auto pause = std::chrono::microseconds(idlePauseMicros(inputRate));
    std::vector<float> buffer(static_cast<size_t>(2 * block));
    while (_running.load(std::memory_order_acquire) && !token.stop_requested()) {
        // The ring is held for one pass at a time, so the worker does not keep a discarded ring
        // alive for good; once it is gone the loop idles until stopped.
        const auto ring = ringBuffer.lock();
        if (!ring) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        const int64_t n = ring->readAis(block, buffer.data());
        if (n > 0) {
            // Both channels from the one read.
            channels->process(buffer.data(), static_cast<size_t>(n));
        } else {
            std::this_thread::sleep_for(pause);
        }
    }
}

void AISProcessor::handle(const std::vector<uint8_t>& bits, char channel) {
    const auto m = AISFrameDecoder::decode(bits, channel, now());
    if (!m) {
        std::lock_guard guard(lock);
        _crcFailCount += 1;
        return;
    }
    // The channel is part of the key, so the same sentence heard on A and on B counts as two.
    std::string key(1, channel);
    key += m->aivdm;
    const TimePoint t = now();
    {
        std::lock_guard guard(lock);
        // A dropped repeat does not renew the stored time: copies at 0, 1.5 and 3 s are accepted,
        // dropped and accepted.
        if (const auto it = _recent.find(key); it != _recent.end() && t - it->second < repeatWindow) return;
        _recent[key] = t;
        if (_recent.size() >= recentPruneSize)
            std::erase_if(_recent, [&](const auto& kv) { return kv.second <= t - recentKeep; });
        _messageCount += 1;
        (channel == 'A' ? _messagesA : _messagesB) += 1;
        auto [it, inserted] = _vessels.try_emplace(m->mmsi, m->mmsi, t);
        it->second.apply(*m);
        // Pruning removes only vessels last seen at least 900 s ago, so the table can still grow
        // past 64 when more are active.
        if (_vessels.size() >= vesselPruneSize)
            std::erase_if(_vessels, [&](const auto& kv) { return kv.second.lastSeen <= t - vesselKeep; });
    }
    // Never under the lock: the feed takes its own client lock.
    if (onSentence) onSentence(m->aivdm);
}

void AISProcessor::stop() {
    if (!_running.load(std::memory_order_acquire)) return;
    _running.store(false, std::memory_order_release);
    thread.stop();
    if (const auto ring = ringBuffer.lock()) ring->disableAisReader();
    ringBuffer.reset();
    channels.reset();
    std::lock_guard guard(lock);
    _vessels.clear();
    _recent.clear();
    _messageCount = _crcFailCount = _messagesA = _messagesB = 0;
}

AISProcessor::Snapshot AISProcessor::snapshot() const {
    Snapshot s;
    std::lock_guard guard(lock);
    s.vessels.reserve(_vessels.size());
    for (const auto& [mmsi, vessel] : _vessels) s.vessels.push_back(vessel);
    // Vessels with equal times stay in ascending MMSI order, as the map yields them.
    std::stable_sort(s.vessels.begin(), s.vessels.end(),
                     [](const AISVessel& a, const AISVessel& b) { return a.lastSeen > b.lastSeen; });
    s.stats = {static_cast<int>(_vessels.size()), _messageCount, _crcFailCount, _messagesA, _messagesB};
    return s;
}

}  // namespace bm
