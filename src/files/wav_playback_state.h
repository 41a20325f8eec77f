#pragma once
// Playback state of the file source as the status views and the source panel show it.
// Header-only and free of anything above platform/, so the state model can hold it.

#include <string>
#include <utility>

namespace bm {

class WAVPlaybackState {
public:
    enum class Kind { idle, playing, stopped, error };

    static WAVPlaybackState idle() { return WAVPlaybackState(Kind::idle, {}); }
    static WAVPlaybackState playing() { return WAVPlaybackState(Kind::playing, {}); }
    static WAVPlaybackState stopped() { return WAVPlaybackState(Kind::stopped, {}); }
    static WAVPlaybackState error(std::string message) { return WAVPlaybackState(Kind::error, std::move(message)); }

    WAVPlaybackState() = default;  // idle

    Kind kind() const { return kind_; }
    // The text shown to the user; empty unless kind() is error.
    const std::string& message() const { return message_; }

    // Same case; two errors only when their texts are equal too.
    friend bool operator==(const WAVPlaybackState& a, const WAVPlaybackState& b) {
        return a.kind_ == b.kind_ && (a.kind_ != Kind::error || a.message_ == b.message_);
    }

private:
    WAVPlaybackState(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_ = Kind::idle;
    std::string message_;
};

}  // namespace bm
