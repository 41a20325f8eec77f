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

bool FilePlaybackControl::open(const std::string& path, AppState& appState) {
    AppState* state = &appState;
    std::unique_ptr<WAVFilePlayer> player;
    try {
        player = std::make_unique<WAVFilePlayer>();
    } catch (const PagesRefused& e) {
        // The open file stays; the program runs on.
        const std::string refusal = ringRefusalText(e.bytes);
        logf("DisplayEngine: ⚠️ IQ file not opened — {}", refusal);
        if (playing_) stop(appState);  // the state says why, so the file it keeps is not playing
        queue_.post([state, refusal] { state->wavPlaybackState = WAVPlaybackState::error(refusal); });
        return false;
    }
    // The file open now is closed only once the new one has opened: a file that cannot be read
    // changes nothing else.
    const auto info = openIQFile(*player, path);
    if (!info) {
        if (playing_) stop(appState);
        queue_.post([state, kind = iqFileKindFor(path)] { state->wavFileOpenFailed(kind); });
        return false;
    }
    if (player_) close(appState);
    player_ = std::move(player);
    WAVFilePlayer* p = player_.get();
    poller_.setFileProvider([p]() -> std::optional<std::int64_t> { return p->currentFrame(); });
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
    playing_ = true;
    engine_.clearDisplayTextures();
    std::weak_ptr<int> alive = alive_;
    FilePlaybackControl* self = this;
    DisplayEngine* engine = &engine_;
    std::weak_ptr<IQRingBuffer> ring = p.ringBuffer;
    queue_.post([state, alive, self, engine, ring] {
        // Not after a stop or the end, which have said so already.
        if (!alive.lock() || !self->playing_) return;
        state->wavPlaybackState = WAVPlaybackState::playing();
        state->isRunning = true;
        const auto r = ring.lock();
        if (state->demodMode.get() != DemodMode::off && r && engine->filePlayerRing() == r.get())
            engine->startDemod(r.get(), *state);
    });
}

// The stop and the end of the file alike: what reads the ring stops first, in the engine's one
// place for it, then the reader.
void FilePlaybackControl::stop(AppState& appState) {
    playing_ = false;
    engine_.stopSourceReaders(appState);
    AppState* state = &appState;
    if (player_) {
        player_->stop();
        // Where it stopped (the end, when it ran to it), not where the last position poll saw it.
        queue_.post([state, frame = player_->currentFrame()] { state->wavPositionUpdate(frame); });
    }
    queue_.post([state] { state->wavPlaybackStopped(); });
}

void FilePlaybackControl::tick(AppState& appState) {
    // The reader ended by itself: the end of a file that does not loop.
    if (playing_ && player_ && !player_->isRunning()) stop(appState);
}

void FilePlaybackControl::close(AppState& appState) {
    playing_ = false;
    engine_.stopSourceReaders(appState);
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
// in the same frame publishes nothing twice. The file's end is the watchdog's, seen every frame.
void DisplayEngine::filesTick(AppState& appState) {
    if (filePlayback_ || vrtListener_) controlFrame().stats().poll(appState);
}

void DisplayEngine::filesShutdown() {
    if (filePlayback_) filePlayback_->release();
    if (vrtListener_) vrtListener_->release();
}

}  // namespace bm
