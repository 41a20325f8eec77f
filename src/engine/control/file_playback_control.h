#pragma once
// The IQ-file source: opens a recording with the reader its extension names, starts, stops and
// closes playback, and publishes the file's description and playback position. Main thread;
// every AppState change goes through the main queue.

#include "engine/control/source_control_frame.h"
#include "files/wav_file_player.h"

#include <memory>
#include <string>

namespace bm {

class AppState;
class DisplayEngine;

class FilePlaybackControl {
public:
    // Text of a start the player refused (the file could not be read from its start).
    static constexpr const char* startFailedText = "Playback start failed";

    // The position reaches AppState through the frame's statistics poller.
    FilePlaybackControl(DisplayEngine& engine, ControlFrame& frame);
    ~FilePlaybackControl();
    FilePlaybackControl(const FilePlaybackControl&) = delete;
    FilePlaybackControl& operator=(const FilePlaybackControl&) = delete;

    bool open(const std::string& path, AppState& appState);
    void start(AppState& appState);
    void stop(AppState& appState);
    void close(AppState& appState);
    // Every frame (the source watchdog): a reader that reached the end of the file stops
    // playback as a stop does, also while the display is paused or held.
    void tick(AppState& appState);
    // Shutdown: closes and releases the player without touching AppState.
    void release();

    WAVFilePlayer* player() const { return player_.get(); }
    // Started and not stopped or ended since (the state may not say so yet).
    bool playing() const { return playing_; }
    std::shared_ptr<IQRingBuffer> ring() const { return player_ ? player_->ringBuffer : nullptr; }

private:
    DisplayEngine& engine_;
    MainQueue& queue_;
    SourceStatsPoller& poller_;
    std::unique_ptr<WAVFilePlayer> player_;
    bool playing_ = false;  // the reader's end is seen against this
    // Posted closures that call back into the engine check this is still alive.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace bm
