#pragma once
// A small IIOD server on loopback that behaves like a PlutoSDR's: the plain-text protocol
// (VERSION, PRINT, READ, WRITE, SET, OPEN, READBUF, CLOSE, EXIT), a context with the AD9361
// devices, attributes that remember what was written, and a sample buffer that streams a known
// pattern. Tests steer it: refuse writes, replace replies, split or break READBUF answers.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace bm::tools {

class FakeIIOD {
public:
    // What the server sends for one READBUF request. Return nullopt for the normal answer.
    using ReadbufHook = std::function<std::optional<std::string>(int requestIndex, int requestedBytes)>;
    // Replaces the whole reply to a command line (without CR LF). nullopt: the normal reply.
    using ReplyHook = std::function<std::optional<std::string>(const std::string& line)>;

    FakeIIOD();
    ~FakeIIOD();
    FakeIIOD(const FakeIIOD&) = delete;
    FakeIIOD& operator=(const FakeIIOD&) = delete;

    // Listens on 127.0.0.1 (port 0: any free port). False with a message when it cannot.
    bool start(std::uint16_t port = 0);
    void stop();
    std::uint16_t port() const { return port_; }

    // Attribute store. Keys: "dev/attr" for device attributes, "dev/in|out/chan/attr" for
    // channel attributes ("ad9361-phy/out/altvoltage0/frequency").
    std::optional<std::string> attribute(const std::string& key) const;
    void setAttribute(const std::string& key, const std::string& value);
    // Writes to this key are refused with `code` (negative errno).
    void refuseWrite(const std::string& key, int code = -22);
    // Raw bytes last written to "filter_fir_config".
    std::string firConfig() const;

    // Every command line received, in order, over all connections.
    std::vector<std::string> commands() const;
    // Accepted and refused attribute writes as "key=value" (text values up to their zero byte).
    std::vector<std::string> writes() const;
    void clearCommands();

    // Samples: value k of the stream (over all READBUFs of a connection) is patternValue(k).
    static std::int16_t patternValue(std::uint64_t k) {
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(k * 7919u + 3u));
    }
    // READBUF answers in chunks of this many bytes (default: all in one chunk).
    void setChunkBytes(int bytes) { chunkBytes_ = bytes; }
    void setReadbufHook(ReadbufHook hook);
    void setReplyHook(ReplyHook hook);
    // The context description and the device names it lists.
    void setDescription(std::string text);
    void setCaptureDeviceName(std::string name);
    int openCount() const { return openCount_.load(); }
    int connectionCount() const { return connections_.load(); }

    static std::string contextXml(const std::string& description, const std::string& captureName);

private:
    void acceptLoop();
    void serve(int fd);
    bool handle(int fd, const std::string& line, std::uint64_t& streamValue, int& readbufIndex);

    mutable std::mutex mutex_;
    std::map<std::string, std::string> attrs_;
    std::map<std::string, int> refused_;
    std::vector<std::string> commands_;
    std::vector<std::string> writes_;
    std::string firConfig_;
    std::string description_ = "PlutoSDR Rev.C (Z7010-AD9363A), serial=1044730a1997000b";
    std::string captureName_ = "cf-ad9361-lpc";
    ReadbufHook readbufHook_;
    ReplyHook replyHook_;
    std::atomic<int> chunkBytes_{0};
    std::atomic<int> openCount_{0};
    std::atomic<int> connections_{0};

    std::optional<TcpListener> listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::mutex clientsMutex_;
    std::vector<int> clientFds_;
    std::vector<std::thread> clientThreads_;
};

}  // namespace bm::tools
