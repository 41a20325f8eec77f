// IQ-file playback and the VITA-49 listener source: the engine's facade calls and the playback
// control behind them.
#include "engine/control/file_playback_control.h"
#include "engine/control/vrt_listener_control.h"
#include "engine/display_engine.h"
#include "files/iq_file_reader.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "platform/zero_pages.h"
#include "sources/network/tesmer_receiver.h"
#include "state/app_state.h"

namespace bm {

FilePlaybackControl::FilePlaybackControl(DisplayEngine& engine, ControlFrame& frame)
    : engine_(engine), queue_(frame.mainQueue()), poller_(frame.stats()) {}

FilePlaybackControl::~FilePlaybackControl() { release(); }

void FilePlaybackControl::release() {
    poller_.setFileProvider({});
    if (player_) player_->close();
    player_.reset();
}

void FilePlaybackControl::stopReaders(AppState& appState) {
    // The file is the source: everything reads the player's ring, a forwarder by plain
    // reference, and the ring goes with the player.
    if (appState.source.get() == SourceType::wavFile) {
        engine_.stopSourceReaders(appState);
        return;
    }
    if (player_ && engine_.isRecordingFrom(player_->ringBuffer.get())) engine_.stopRecording(appState);
    engine_.stopDemod(appState);
    engine_.stopADSB(appState);
    engine_.stopAIS(appState);
}

bool FilePlaybackControl::open(const std::string& path, AppState& appState) {
    close(appState);
    AppState* state = &appState;
    std::unique_ptr<WAVFilePlayer> player;
    try {
        player = std::make_unique<WAVFilePlayer>();
    } catch (const PagesRefused& e) {
        // The file stays unopened; the program runs on.
        const std::string refusal = ringRefusalText(e.bytes);
        logf("DisplayEngine: ⚠️ IQ file not opened — {}", refusal);
        queue_.post([state, refusal] { state->wavPlaybackState = WAVPlaybackState::error(refusal); });
        return false;
    }
    const auto info = openIQFile(*player, path);
    if (!info) {
        queue_.post([state, kind = iqFileKindFor(path)] { state->wavFileOpenFailed(kind); });
        return false;
    }
    player_ = std::move(player);
    WAVFilePlayer* p = player_.get();
    poller_.setFileProvider([p]() -> std::optional<SourceStatsPoller::FilePosition> {
        return SourceStatsPoller::FilePosition{p->currentFrame(), p->isRunning()};
    });
    queue_.post([state, path, i = *info] {
        state->wavFileOpened(path, i.sampleRate, i.duration, i.totalComplexSamples, i.centerFrequency);
    });
    return true;
}

void FilePlaybackControl::start(AppState& appState) {
    if (!player_) return;
    WAVFilePlayer& p = *player_;
    p.setLooping(appState.wavIsLooping.get());
    p.setSwapIQ(appState.wavSwapIQ.get());
    AppState* state = &appState;
    if (!p.isRunning()) {
        // Starting empties the ring, which switches off the cursors of its consumers: the ones
        // that would silently stop reading are stopped here and follow the ring again afterwards
        // (the decoder control restarts ADS-B; a recording is not resumed on the restarted file).
        if (engine_.isRecordingFrom(p.ringBuffer.get())) engine_.stopRecording(appState);
        engine_.stopADSB(appState);
        // A forwarder left on the emptied ring would stay lit with nothing to send.
        if (appState.source.get() == SourceType::wavFile && engine_.serviceControl_ &&
            engine_.serviceControl_->forwarding())
            engine_.stopForward(appState);
    }
    const bool wasRunning = p.isRunning();
    p.start();
    // A reader that has ended by itself in the meantime has played at least one frame.
    if (!wasRunning && !p.isRunning() && p.currentFrame() == 0) {
        engine_.stopDemod(appState);
        if (p.readerRefused()) {
            // Said where the other sources' failed starts are, and refused to the caller.
            appState.wavPlaybackState = WAVPlaybackState::error(std::string(kNoThreadReason));
            throw ThreadsRefused();
        }
        queue_.post([state] { state->wavPlaybackState = WAVPlaybackState::error(startFailedText); });
        return;
    }
    engine_.clearDisplayTextures();
    std::weak_ptr<int> alive = alive_;
    DisplayEngine* engine = &engine_;
    std::weak_ptr<IQRingBuffer> ring = p.ringBuffer;
    queue_.post([state, alive, engine, ring] {
        state->wavPlaybackState = WAVPlaybackState::playing();
        state->isRunning = true;
        const auto r = ring.lock();
        if (state->demodMode.get() != DemodMode::off && alive.lock() && r && engine->filePlayerRing() == r.get())
            engine->startDemod(r.get(), *state);
    });
}

void FilePlaybackControl::stop(AppState& appState) {
    engine_.stopRecording(appState);
    engine_.stopDemod(appState);
    if (player_) player_->stop();
    AppState* state = &appState;
    queue_.post([state] { state->wavPlaybackStopped(); });
}

void FilePlaybackControl::close(AppState& appState) {
    stopReaders(appState);
    release();
    engine_.clearDisplayTextures();
    AppState* state = &appState;
    queue_.post([state] { state->wavFileClosed(); });
}

// ---- facade ---------------------------------------------------------------------------------

FilePlaybackControl& DisplayEngine::filePlayback() {
    if (!filePlayback_) filePlayback_ = std::make_shared<FilePlaybackControl>(*this, controlFrame());
    return *filePlayback_;
}

VRTListenerControl& DisplayEngine::vrtListener() {
    if (!vrtListener_) vrtListener_ = std::make_shared<VRTListenerControl>(*this, controlFrame());
    return *vrtListener_;
}

bool DisplayEngine::openWAVFile(const std::string& path, AppState& appState) {
    return filePlayback().open(path, appState);
}
void DisplayEngine::startWAVPlayback(AppState& appState) { filePlayback().start(appState); }
void DisplayEngine::stopWAVPlayback(AppState& appState) { filePlayback().stop(appState); }
void DisplayEngine::closeWAVFile(AppState& appState) { filePlayback().close(appState); }
void DisplayEngine::connectVRT(AppState& appState) { vrtListener().connect(appState); }
void DisplayEngine::disconnectVRT(AppState& appState) { vrtListener().disconnect(appState); }

IQRingBuffer* DisplayEngine::filePlayerRing() const { return filePlayerSharedRing().get(); }
IQRingBuffer* DisplayEngine::vrtRing() const { return vrtSharedRing().get(); }
std::shared_ptr<IQRingBuffer> DisplayEngine::filePlayerSharedRing() const {
    return filePlayback_ ? filePlayback_->ring() : nullptr;
}
std::shared_ptr<IQRingBuffer> DisplayEngine::vrtSharedRing() const {
    return vrtListener_ ? vrtListener_->ring() : nullptr;
}
WAVFilePlayer* DisplayEngine::wavFilePlayer() const { return filePlayback_ ? filePlayback_->player() : nullptr; }
TesmerReceiver* DisplayEngine::vrtReceiver() const { return vrtListener_ ? vrtListener_->receiver() : nullptr; }
uint16_t DisplayEngine::vrtBoundPort() const { return vrtListener_ ? vrtListener_->boundPort() : 0; }
long DisplayEngine::vrtIgnoredContextValues() const { return vrtListener_ ? vrtListener_->ignoredContextValues() : 0; }

// The frame's poller is shared with the other sources and gated per source, so a second poll
// in the same frame publishes nothing twice.
void DisplayEngine::filesTick(AppState& appState) {
    if (filePlayback_ || vrtListener_) controlFrame().stats().poll(appState);
}

void DisplayEngine::filesShutdown() {
    if (filePlayback_) filePlayback_->release();
    if (vrtListener_) vrtListener_->release();
}

}  // namespace bm
