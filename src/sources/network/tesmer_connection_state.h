#pragma once
// Connection state of every receiver source: error with a message, disconnected, connecting,
// connected, streaming. Header-only and free of dependencies so state/ can hold it.

#include <string>
#include <string_view>
#include <utility>

namespace bm {

class TesmerConnectionState {
public:
    // Declaration order is part of the type's meaning (error first).
    enum class Kind { error, disconnected, connecting, connected, streaming };

    TesmerConnectionState() = default;

    static TesmerConnectionState error(std::string message) {
        TesmerConnectionState s(Kind::error);
        s.message_ = std::move(message);
        return s;
    }
    static TesmerConnectionState disconnected() { return TesmerConnectionState(Kind::disconnected); }
    static TesmerConnectionState connecting() { return TesmerConnectionState(Kind::connecting); }
    static TesmerConnectionState connected() { return TesmerConnectionState(Kind::connected); }
    static TesmerConnectionState streaming() { return TesmerConnectionState(Kind::streaming); }

    Kind kind() const { return kind_; }
    bool isError() const { return kind_ == Kind::error; }
    // The error's text; empty for every other case.
    const std::string& message() const { return message_; }

    // Same case, and for two errors the same text.
    friend bool operator==(const TesmerConnectionState& a, const TesmerConnectionState& b) {
        return a.kind_ == b.kind_ && (a.kind_ != Kind::error || a.message_ == b.message_);
    }

    // Short text for logs and tests, e.g. "streaming" or "error(Connection lost)".
    std::string description() const {
        switch (kind_) {
            case Kind::error: return "error(" + message_ + ")";
            case Kind::disconnected: return "disconnected";
            case Kind::connecting: return "connecting";
            case Kind::connected: return "connected";
            case Kind::streaming: return "streaming";
        }
        return "disconnected";
    }

private:
    explicit TesmerConnectionState(Kind k) : kind_(k) {}

    Kind kind_ = Kind::disconnected;
    std::string message_;
};

}  // namespace bm
