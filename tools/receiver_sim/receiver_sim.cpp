/*
 * Plays a network receiver: TCP clients send it control messages, and it answers them and streams
 * UDP samples to the client's address. start() opens the listener and the accept thread, which
 * gives each client a thread running serve(); that thread reads one request at a time, lets
 * handle() update the state and build the answer, and then starts or stops the streams. The
 * receiver's settings, the fault switches and the request log are shared by all clients and
 * guarded by mutex_, which is released while data is sent and while threads are joined. stop()
 * ends the accept thread before the clients, so no client can be added behind it.
 */
#include "receiver_sim.h"

#include "platform/log.h"
#include "platform/socket.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace bm::sim {

namespace {

// The simulator waits for requests as long as the client keeps the link; stop() wakes it.
constexpr std::chrono::hours kForever{24 * 365};

// False means that the whole n bytes were not obtained; serve() takes that as the end of the
// connection.
bool recvAll(int fd, std::uint8_t* buf, std::size_t n) {
    return recvExact(fd, std::as_writable_bytes(std::span(buf, n)), kForever).ok();
}

// The limit of 5 seconds keeps a client that has stopped reading from holding its serving thread
// for good. The call needs its full qualification, because the plain name would find this function
// instead.
bool sendAll(int fd, const Bytes& b) {
    return ::bm::sendAll(fd, std::as_bytes(std::span(b)), std::chrono::seconds(5)).ok();
}

// Appends the low n bytes of v, lowest first: 0x1234 with n = 5 gives 34 12 00 00 00. Bits above
// the n bytes are dropped.
void putLE(Bytes& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The reverse of putLE. It does not check the length, so the caller must make sure that b holds
// off + n bytes. The widening before the shift matters, since an int cannot be shifted by 32 or
// more.
std::uint64_t getLE(const Bytes& b, std::size_t off, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= std::uint64_t(b[off + i]) << (8 * i);
    return v;
}

// A header with no body: length 2, type 0. serve() compares the last outgoing message with it to
// tell a refusal from an acceptance.
const Bytes kNak = {0x02, 0x00};

// The data ports a client binds above the control port (the 4-channel mode's channels 1 to 3).
constexpr int kDataPortsAbove = 3;

// Holds TCP `port` on every address, without address reuse: no other simulator's port pick can
// land on it while it is held. Empty when someone has it.
Fd holdPort(int port) {
    // Checked before the cast: 65536 would become 0, for which the kernel binds some free port,
    // and the hold would seem to succeed.
    if (port > 65535) return {};
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    in_addr any{};
    any.s_addr = htonl(INADDR_ANY);
    const sockaddr_in sa = makeAddress(any, static_cast<std::uint16_t>(port));
    // The bind alone holds the port; the socket never listens, so nobody can connect to it.
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return {};
    return fd;
}

// True when no UDP socket has `port` (on any address) at this moment. The clients take their
// data on the UDP ports of the same numbers; a test elsewhere that holds one of them (a sender's
// kernel-picked port) would make their bind fail.
bool udpPortFree(int port) {
    if (port > 65535) return false;
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    in_addr any{};
    any.s_addr = htonl(INADDR_ANY);
    const sockaddr_in sa = makeAddress(any, static_cast<std::uint16_t>(port));
    // The bind is only a test. Unlike in holdPort, the socket is not handed back, so the port is
    // not kept.
    return fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

}  // namespace

// Compares with simModelName, so the words accepted are exactly those printed, lower case
// included. A new model has to be added to this list as well as to that switch. out is left alone
// when nothing matches.
bool parseSimModel(const std::string& text, SimModel& out) {
    for (SimModel m : {SimModel::tesmer, SimModel::pavlix, SimModel::wenhart, SimModel::trummock}) {
        if (text == simModelName(m)) {
            out = m;
            return true;
        }
    }
    return false;
}

const char* simModelName(SimModel model) {
    switch (model) {
        case SimModel::tesmer: return "tesmer";
        case SimModel::pavlix: return "pavlix";
        case SimModel::wenhart: return "wenhart";
        case SimModel::trummock: return "trummock";
    }
    return "tesmer";
}

struct ReceiverSim::Connection {
    Fd fd;  // closed only by its serving thread, under mutex_
    std::thread thread;
    // Set under mutex_ in the serving thread's last locked section; the accept loop joins and
    // removes the connections that have it.
    bool finished = false;
    // Where the streams go. The default stays only if the peer's address cannot be turned into
    // text.
    std::string peer = "127.0.0.1";
    // One per data stream (four for the coherent 4-channel mode); made and ended by the serving
    // thread, swapped under mutex_.
    std::vector<std::unique_ptr<UdpStreamer>> streamers;
};

// Only an empty name gets the model's default, so a name chosen by the caller is kept even if it
// belongs to another model.
ReceiverSim::ReceiverSim(ReceiverSimConfig config) : config_(std::move(config)) {
    if (config_.deviceName.empty()) {
        switch (config_.model) {
            case SimModel::tesmer: config_.deviceName = "TESMER-SDR"; break;
            case SimModel::pavlix: config_.deviceName = "Pavlix"; break;
            case SimModel::wenhart: config_.deviceName = "Wenhart"; break;
            case SimModel::trummock: config_.deviceName = "Trummock"; break;
        }
    }
}

ReceiverSim::~ReceiverSim() { stop(); }

std::string ReceiverSim::deviceName() const { return config_.deviceName; }

// Returns true at once when already running. A failure leaves no thread and no held ports behind,
// so start() can be called again.
bool ReceiverSim::start() {
    if (running_) return true;
    const std::optional<in_addr> address = parseIPv4(config_.bindAddress);
    if (!address) {
        logf("ReceiverSim: invalid bind address '{}'", config_.bindAddress);
        return false;
    }
    std::string error;
    std::optional<TcpListener> listener;
    // A port the kernel picks comes with the ports above it held, so simulators running at once
    // (in this process or in others) never hand two clients the same data ports: clients bind
    // them with address reuse, and a second socket on a port takes the first one's packets. The
    // same UDP ports must be free too when the pick is made.
    std::vector<TcpListener> passedOver;  // held until a pick is made: the kernel picks anew
    // If the kernel picks 41000, TCP ports 41001 to 41003 are held and UDP ports 41000 to 41003
    // are tested. When one is taken, the listener on 41000 is set aside still open, so the next
    // try gets another number.
    for (int tries = 0; tries < 50; ++tries) {
        reservedPorts_.clear();
        listener = TcpListener::listen(*address, config_.port, error);
        // A port chosen by the caller is used as it is, with nothing held above it. A listen that
        // fails is not tried again.
        if (!listener || config_.port != 0) break;
        for (int k = 1; k <= kDataPortsAbove; ++k) {
            Fd held = holdPort(listener->port() + k);
            // Leaves reservedPorts_ short, which the size test below reads as a failed try.
            if (!held) break;
            reservedPorts_.push_back(std::move(held));
        }
        bool udpFree = true;
        // Starts at 0, since the listener has the first port for TCP only and channel 0's data
        // uses the same number over UDP.
        for (int k = 0; k <= kDataPortsAbove && udpFree; ++k) udpFree = udpPortFree(listener->port() + k);
        if (static_cast<int>(reservedPorts_.size()) == kDataPortsAbove && udpFree) break;
        passedOver.push_back(std::move(*listener));
        // Moving the listener out leaves the optional engaged, so it must be emptied, or the last
        // failed try would pass for a success after the loop.
        listener.reset();
        error = "no free run of ports";
    }
    if (!listener) {
        reservedPorts_.clear();
        logf("ReceiverSim: cannot listen on {}:{}: {}", config_.bindAddress, config_.port, error);
        return false;
    }
    listener_ = std::make_unique<TcpListener>(std::move(*listener));
    // The real port, which differs from config_.port when that is 0. The streams are addressed by
    // it too.
    port_ = listener_->port();
    // Set before the thread starts, because acceptLoop() ends as soon as it reads false.
    running_ = true;
    acceptThread_ = std::thread([this] { acceptLoop(); });
    logf("ReceiverSim: {} '{}' serial {} listening on {}:{}", simModelName(config_.model),
         config_.deviceName, config_.serialNumber, config_.bindAddress, port_);
    return true;
}

// The exchange lets one caller through, so a second stop(), such as the destructor's, returns at
// once. The accept thread is joined first; after that the list of connections can no longer grow.
void ReceiverSim::stop() {
    if (!running_.exchange(false)) return;
    listener_->stop();
    acceptThread_.join();
    listener_.reset();
    reservedPorts_.clear();
    std::vector<std::unique_ptr<Connection>> conns;
    {
        std::lock_guard lock(mutex_);
        for (auto& c : connections_) c->fd.shutdown();  // wakes the serving thread's recv
        // The list is taken out so that the joins run without mutex_: each serving thread needs
        // the lock to finish, and joining under it would deadlock.
        conns.swap(connections_);
    }
    for (auto& c : conns) c->thread.join();
}

void ReceiverSim::acceptLoop() {
    while (running_) {
        sockaddr_in peer{};
        Fd fd = listener_->accept(&peer);
        if (!fd) return;  // stopped
        std::lock_guard lock(mutex_);
        // stop() may have begun while accept was returning; the new socket is then given up
        // instead of getting a thread.
        if (!running_) return;
        // Reap connections that ended so a long session does not collect threads.
        for (auto it = connections_.begin(); it != connections_.end();) {
            // The serving thread sets finished while holding mutex_ and takes the lock no more
            // after that, so joining it here with the lock held cannot deadlock.
            if ((*it)->finished) {
                (*it)->thread.join();
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
        auto conn = std::make_unique<Connection>();
        conn->fd = std::move(fd);
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text)) conn->peer = text;
        // Stays valid when connections_ grows or shrinks, since the vector moves only the owning
        // pointers and not the Connection itself.
        Connection* raw = conn.get();
        ++state_.connectionsAccepted;
        ++state_.openConnections;
        // Each client sets the channel mode it wants; one that sets none gets a single channel.
        state_.channelCount = 1;
        // Frequency, gain and sample rate are not reset, so the next client finds them as the last
        // one left them.
        state_.channelFlags = 0;
        state_.channelMode = 0;
        connections_.push_back(std::move(conn));
        // Assigned under mutex_, so neither the reaping above nor stop() can see the connection
        // before its thread is in place.
        raw->thread = std::thread([this, raw] { serve(*raw); });
    }
}

// Runs on the client's own thread from connect to disconnect. The loop ends when a read or a send
// fails, when handle() asks for a close, or when stop() clears running_; each way leads to the
// same cleanup at the bottom.
void ReceiverSim::serve(Connection& c) {
    const int fd = c.fd.get();
    int unsolicited = 0;
    {
        std::lock_guard lock(mutex_);
        unsolicited = unsolicitedOnConnect_;
    }
    const Bytes status = ASCPProtocol::buildMessage(kUnsolicitedItem, Bytes{0x01, 0x00}, 0);
    bool ok = true;
    for (int i = 0; i < unsolicited && ok; ++i) ok = sendAll(fd, status);

    while (ok && running_) {
        std::uint8_t hdr[2];
        if (!recvAll(fd, hdr, 2)) break;
        // The low 13 bits are the length of the whole message, header included, and the top 3 are
        // the type. Bytes 0A 20 make 0x200A: length 10, type 1, so 8 bytes of body follow.
        const std::size_t length = (hdr[0] | (hdr[1] << 8)) & 0x1FFF;
        const std::uint8_t type = hdr[1] >> 5;
        // A length below 2 would wrap around in the subtraction, so it counts as an empty body.
        Bytes body(length > 2 ? length - 2 : 0);
        if (!body.empty() && !recvAll(fd, body.data(), body.size())) break;
        Bytes whole{hdr[0], hdr[1]};
        whole.insert(whole.end(), body.begin(), body.end());

        std::uint16_t item = 0;
        Bytes params;
        if (body.size() >= 2) {
            item = static_cast<std::uint16_t>(body[0] | (body[1] << 8));
            params.assign(body.begin() + 2, body.end());
        }
        bool close = false;
        std::vector<Bytes> out;
        {
            std::lock_guard lock(mutex_);
            // Recorded before any answer goes out, so whoever has seen the reply finds the request
            // in the log. A body too short to name an item is counted under item 0.
            received_.push_back(whole);
            receivedAt_.push_back(std::chrono::steady_clock::now());
            ++counts_[item];
        }
        if (body.size() < 2) {
            out.push_back(kNak);
        } else {
            out = handle(item, type, params, close);
        }
        if (close) break;
        int delay = 0;
        {
            std::lock_guard lock(mutex_);
            const auto it = replyDelayMs_.find(item);
            if (it != replyDelayMs_.end()) delay = it->second;
        }
        // The request has already taken effect by now; only the answer is late. The sleep is done
        // without mutex_, so other clients are still served.
        if (delay > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            pollfd p{fd, POLLIN, 0};
            // Polls without waiting: input that is already there means the next request was sent
            // before this one was answered.
            if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
                std::lock_guard lock(mutex_);
                ++overlapped_;
            }
        }
        // The stream follows only a set request that was accepted. handle() puts the answer last,
        // behind any unsolicited messages, so the last entry tells: a refusal is kNak, and a
        // silenced request leaves the list empty.
        const bool streamItem = item == 0x0018 && type == ASCPProtocol::msgTypeSet && params.size() >= 2 &&
                                !out.empty() && out.back() != kNak;
        if (streamItem && config_.streamData) {
            // handle() has refused values other than 1 and 2, so the else branch means 1, stop.
            // Both calls come before the answer is sent, so first packets can arrive ahead of the
            // acknowledgement.
            if (params[1] == 0x02) startStream(c);
            else stopStream(c);
        }
        bool truncate = false;
        {
            std::lock_guard lock(mutex_);
            // With nothing to send, the switch stays on for the next request that gets an answer.
            truncate = truncateNextReply_ && !out.empty();
            if (truncate) truncateNextReply_ = false;
        }
        // Only the answer itself is sent, without unsolicited messages queued before it. A NAK has
        // just two bytes and so goes out whole. The connection stays open, which leaves the client
        // waiting for the rest.
        if (truncate) {
            // The header and one byte of the body, then nothing more.
            const Bytes part(out.back().begin(), out.back().begin() + std::min<std::size_t>(3, out.back().size()));
            ok = sendAll(fd, part);
            continue;
        }
        for (const Bytes& m : out) {
            if (!(ok = sendAll(fd, m))) break;
        }
    }
    // Must come before the lock below, because stopStream() takes mutex_ itself.
    stopStream(c);
    std::lock_guard lock(mutex_);
    // Closed under mutex_, so a shutdown from stop() or dropConnections() cannot hit a descriptor
    // number that has since been given to something else.
    c.fd.reset();
    c.finished = true;
    --state_.openConnections;
}

// With an offset of 100000 Hz and a step of 25000 Hz, channel 2 lands on 150000 Hz.
SignalConfig channelSignal(const ReceiverSimConfig& config, int channel) {
    SignalConfig s = config.signal;
    s.offsetHz += channel * config.channelStepHz;
    s.channel = channel;
    // Falls back to the offset before the channel's shift, so all channels get the same value.
    s.hopGuardHz = config.signal.hopGuardHz.value_or(config.signal.offsetHz);
    return s;
}

// Ends a stream that is already running, so a repeated start replaces it. The settings are read
// once here; a change the client makes later takes effect at its next start.
void ReceiverSim::startStream(Connection& c) {
    stopStream(c);
    StreamConfig sc;
    int streams = 1;
    const char* mode = "1-channel";
    {
        std::lock_guard lock(mutex_);
        // A rate of 0 means that no client has set one yet.
        sc.sampleRate = state_.sampleRateHz > 0 ? state_.sampleRateHz : 1e6;
        // The order of the tests matters: the four-channel modes come first, so they win over the
        // framing and packet size that a client may also have set.
        const bool fourChannel = config_.model == SimModel::tesmer && state_.channelCount == 4;
        // Bit 0x02 of the flags chooses one interleaved stream; without it, four channels mean
        // four separate streams.
        if (fourChannel && (state_.channelFlags & 0x02)) {
            // One stream, each packet a run of vectors of the four channels.
            sc.format = StreamFormat::interleaved4;
            sc.vrtSamples = std::clamp(config_.interleavedVectors, 1, kMaxInterleavedVectors);
            mode = "4-channel interleaved";
        } else if (fourChannel) {
            // Four streams, channel k to port + k.
            sc.format = StreamFormat::vrt;
            // Packet size code 3 gives 360 samples a packet, any other code 2048.
            sc.vrtSamples = state_.packetSizeCode == 3 ? 360 : 2048;
            streams = 4;
            mode = "4-channel coherent";
        } else if (config_.model == SimModel::tesmer && state_.vrtFraming) {
            sc.format = StreamFormat::vrt;
            sc.vrtSamples = state_.packetSizeCode == 3 ? 360 : 2048;
        } else if (config_.model == SimModel::tesmer && state_.packetSizeCode == 2) {
            sc.format = StreamFormat::native16Jumbo;
        } else if (config_.model == SimModel::pavlix && state_.channelMode == 6) {
            // Both channels alternate sample by sample in one stream at twice the rate.
            sc.format = StreamFormat::native16Large;
            sc.nativeChannels = 2;
            // At 2e6 samples a second per channel, the stream carries 4e6.
            sc.sampleRate *= 2;
            mode = "2-channel";
        } else if ((config_.model == SimModel::wenhart || config_.model == SimModel::trummock) &&
                   state_.packetSizeCode == 1) {
            sc.format = StreamFormat::native16Small;
        } else {
            sc.format = StreamFormat::native16Large;
        }
    }
    // With knownPattern set no signal is filled in, and the stream keeps StreamConfig's defaults.
    if (!config_.knownPattern) {
        if (sc.format == StreamFormat::interleaved4 || sc.nativeChannels > 1) {
            // Two signals for the 2-channel mode, four for the interleaved one. Separate streams
            // get theirs one by one in the loop below.
            for (int ch = 0; ch < (sc.nativeChannels > 1 ? sc.nativeChannels : 4); ++ch)
                sc.channelSignals.push_back(channelSignal(config_, ch));
        } else if (streams == 1) {
            sc.signal = config_.signal;
        }
    }
    std::vector<std::unique_ptr<UdpStreamer>> made;
    for (int k = 0; k < streams; ++k) {
        StreamConfig one = sc;
        one.channel = k;
        // The four streams get consecutive ids, so they can be told apart by more than their port.
        one.streamId = sc.streamId + static_cast<std::uint32_t>(streams > 1 ? k : 0);
        if (streams > 1 && !config_.knownPattern) one.signal = channelSignal(config_, k);
        // With a stagger of 5 ms, channel 3 starts 15 ms after channel 0.
        if (streams > 1) one.startDelaySeconds = k * config_.channelStartStaggerMs / 1000.0;
        auto streamer = std::make_unique<UdpStreamer>(one);
        // The cast can wrap, but the test below looks at the full sum first, so a wrapped port is
        // never used.
        const auto to = static_cast<std::uint16_t>(port_ + k);
        // The data port lies above the control port by k; one beyond 65535 cannot exist.
        if (static_cast<int>(port_) + k > 65535 || !streamer->start(to, -1, {}, config_.bindAddress, c.peer)) {
            logf("ReceiverSim: cannot stream to {}:{}", c.peer, static_cast<int>(port_) + k);
            // The channels that can be started still stream without this one.
            continue;
        }
        made.push_back(std::move(streamer));
    }
    if (made.empty()) return;
    {
        std::lock_guard lock(mutex_);
        c.streamers = std::move(made);
    }
    logf("ReceiverSim: streaming {} to {}:{} at {} S/s ({} Hz {} carrier at {} dBFS{})", mode, c.peer, port_, sc.sampleRate,
         config_.signal.offsetHz, signalModulationName(config_.signal.modulation), config_.signal.levelDbfs,
         config_.signal.kind == SignalKind::moving ? ", a sweeping chirp and a hopping carrier" : "");
}

// Takes the streamers out under mutex_ and stops them after releasing it, so other clients do not
// wait meanwhile. Calling it without a stream does nothing, which startStream() and the end of
// serve() rely on.
void ReceiverSim::stopStream(Connection& c) {
    std::vector<std::unique_ptr<UdpStreamer>> streamers;
    {
        std::lock_guard lock(mutex_);
        streamers.swap(c.streamers);
    }
    if (streamers.empty()) return;
    std::int64_t sent = 0;
    for (auto& s : streamers) {
        s->stop();
        sent += s->packetsSent();
    }
    std::lock_guard lock(mutex_);
    // Keeps packetsStreamed() counting these packets now that their streamers are gone.
    streamedBefore_ += sent;
    logf("ReceiverSim: streaming to {} stopped after {} packets", c.peer, sent);
}

// Answers a set request. Bare acknowledgements name the item without any parameters; query answers
// do not pass through here, so they keep theirs. The caller must hold mutex_, as handle() does.
Bytes ReceiverSim::reply(std::uint16_t item, const Bytes& params) const {
    if (bareAcks_) return ASCPProtocol::buildMessage(item, Bytes{}, 0);
    return ASCPProtocol::buildMessage(item, limited(params), 0);
}

// A negative limit means none, and 0 removes every parameter. A limit of 3 keeps the first 3 bytes
// of 6.
Bytes ReceiverSim::limited(const Bytes& params) const {
    if (replyParamLimit_ < 0 || params.size() <= static_cast<std::size_t>(replyParamLimit_)) return params;
    return Bytes(params.begin(), params.begin() + replyParamLimit_);
}

// Decides in a fixed order: close, stay silent, send unsolicited messages, refuse, and only then
// do the request. An empty result means no answer. mutex_ is held throughout, so nothing called
// from here may lock it again.
std::vector<Bytes> ReceiverSim::handle(std::uint16_t item, std::uint8_t type, const Bytes& p,
                                       bool& close) {
    std::lock_guard lock(mutex_);
    if (closeOn_.count(item)) {
        close = true;
        return {};
    }
    // Tested before the unsolicited messages, so a request that gets no answer does not use them
    // up.
    if (!answering_ || silent_.count(item)) return {};

    std::vector<Bytes> out;
    // Counts down to zero, so the whole number goes out ahead of a single answer.
    for (; unsolicitedBeforeReply_ > 0; --unsolicitedBeforeReply_)
        out.push_back(ASCPProtocol::buildMessage(kUnsolicitedItem, Bytes{0x01, 0x00}, 0));
    if (nak_.count(item)) {
        out.push_back(kNak);
        return out;
    }

    const bool set = type == ASCPProtocol::msgTypeSet;
    const bool query = type == ASCPProtocol::msgTypeRequest;
    // Returns all of out, so unsolicited messages queued above still go ahead of the refusal.
    auto nak = [&] {
        out.push_back(kNak);
        return out;
    };
    auto answerSet = [&](const Bytes& params) {
        out.push_back(reply(item, params));
        return out;
    };
    auto answerQuery = [&](const Bytes& params) {
        out.push_back(ASCPProtocol::buildMessage(item, limited(params), 0));
        return out;
    };

    switch (item) {
        case 0x0001:
        case 0x0002: {
            if (!query) return nak();
            const std::string& s = item == 0x0001 ? config_.deviceName : config_.serialNumber;
            Bytes text(s.begin(), s.end());
            // Text parameters end with a zero byte.
            text.push_back(0);
            return answerQuery(text);
        }
        case 0x0009: return query ? answerQuery(Bytes{0x53, 0x49, 0x4D, 0x00}) : nak();
        // Parameters are a channel byte and five bytes of hertz, lowest first: 100 MHz is 00 E1 F5
        // 05 00.
        case 0x0020: {
            if (query) {
                Bytes r{state_.frequencyChannel};
                putLE(r, state_.frequencyHz, 5);
                return answerQuery(r);
            }
            if (!set || p.size() < 6) return nak();
            const std::int64_t wanted = static_cast<std::int64_t>(getLE(p, 1, 5));
            // The planned error is used for one request only. The clamp at 0 keeps a negative sum
            // from wrapping to a huge value: 1000 Hz with an error of -2000 gives 0. The answer
            // carries this stored frequency, so the client can see the difference.
            state_.frequencyHz = static_cast<std::uint64_t>(std::max<std::int64_t>(0, wanted + frequencyErrorOnce_));
            frequencyErrorOnce_ = 0;
            state_.frequencyChannel = p[0];
            Bytes r{p[0]};
            putLE(r, state_.frequencyHz, 5);
            return answerSet(r);
        }
        case 0x0021: {
            if (!set || p.size() < 9 || config_.model != SimModel::tesmer) return nak();
            // Stores the frequency rounded to whole hertz, while the answer repeats the increment
            // as it was sent. The one-time frequency error is neither applied nor used up here.
            state_.frequencyHz = static_cast<std::uint64_t>(
                std::llround(ASCPProtocol::phaseIncrementToFrequency(getLE(p, 1, 8))));
            return answerSet(p);
        }
        case 0x00B8: {
            if (query) {
                Bytes r{0x00};
                putLE(r, state_.sampleRateHz, 4);
                return answerQuery(r);
            }
            if (!set || p.size() < 5) return nak();
            const auto hz = static_cast<std::uint32_t>(getLE(p, 1, 4));
            // Zero is refused because startStream() reads a stored 0 as "not set".
            if (hz == 0) return nak();
            state_.sampleRateHz = hz;
            Bytes r{0x00};
            putLE(r, hz, 4);
            return answerSet(r);
        }
        case 0x0038: {
            if (query) return answerQuery(Bytes{state_.gainChannel, static_cast<std::uint8_t>(state_.gainDb)});
            if (!set || p.size() < 2) return nak();
            // The byte is signed: F6 is -10 dB. The answer carries the value in force, which on a
            // tesmer can differ from the one asked for.
            int db = static_cast<std::int8_t>(p[1]);
            // The 1/4-channel receivers have four attenuator steps; the others take any value.
            if (config_.model == SimModel::tesmer) db = ASCPProtocol::snapGain(db);
            state_.gainDb = db;
            state_.gainChannel = p[0];
            return answerSet(Bytes{p[0], static_cast<std::uint8_t>(static_cast<std::int8_t>(db))});
        }
        case 0x0018: {
            if (query) return answerQuery(Bytes{0x80, std::uint8_t(state_.streaming ? 0x02 : 0x01), 0x00, 0x00});
            if (!set || p.size() < 2) return nak();
            // Only the state changes here. serve() starts or stops the streams once this function
            // has released mutex_, since startStream() and stopStream() lock it themselves.
            if (p[1] == 0x02) {
                state_.streaming = true;
            } else if (p[1] == 0x01) {
                state_.streaming = false;
            } else {
                return nak();
            }
            return answerSet(p);
        }
        case 0x00C4:
            if (!set || p.empty()) return nak();
            // Accepts any code; startStream() gives meaning to a few of them and uses its defaults
            // for the rest.
            state_.packetSizeCode = p[0];
            return answerSet(p);
        case 0x00C6:
            if (!set || p.size() < 2 || config_.model != SimModel::tesmer) return nak();
            state_.vrtFraming = p[1] != 0;
            return answerSet(p);
        case kAntennaPortItem:
            if (!set || p.size() < 2 || config_.model == SimModel::tesmer) return nak();
            state_.antennaPort = p[1];
            return answerSet(p);
        case kChannelModeItem:
            if (!set || p.empty()) return nak();
            // The same item means two things: a tesmer takes a channel count and optional flags,
            // the others a mode number, of which startStream() uses 6 on a pavlix.
            if (config_.model == SimModel::tesmer) {
                state_.channelCount = p[0];
                state_.channelFlags = p.size() >= 2 ? p[1] : 0;
            } else {
                state_.channelMode = p[0];
            }
            return answerSet(p);
        case kRfFilterItem:
            if (!set || p.empty()) return nak();
            // Acknowledged but not stored, so it has no effect on the stream.
            return answerSet(p);
        case kKeepaliveItem:
            if (config_.model == SimModel::tesmer) return nak();
            // Answered for any message type, and by the query path, so bare acknowledgements do
            // not strip the status byte.
            return answerQuery(Bytes{keepaliveStatus_});
        default: return nak();
    }
}

// Like the other switches below, it takes effect with the next request handled. The casts to void
// give both arms one type, since insert and erase return different ones.
void ReceiverSim::setNak(std::uint16_t item, bool on) {
    std::lock_guard lock(mutex_);
    on ? (void)nak_.insert(item) : (void)nak_.erase(item);
}
void ReceiverSim::setSilent(std::uint16_t item, bool on) {
    std::lock_guard lock(mutex_);
    on ? (void)silent_.insert(item) : (void)silent_.erase(item);
}
void ReceiverSim::setCloseOn(std::uint16_t item, bool on) {
    std::lock_guard lock(mutex_);
    on ? (void)closeOn_.insert(item) : (void)closeOn_.erase(item);
}
// While off, requests are still read, logged and counted, and an item set to close the connection
// still closes it.
void ReceiverSim::setAnswering(bool on) {
    std::lock_guard lock(mutex_);
    answering_ = on;
}
void ReceiverSim::setBareAcks(bool on) {
    std::lock_guard lock(mutex_);
    bareAcks_ = on;
}
void ReceiverSim::setReplyParamLimit(int bytes) {
    std::lock_guard lock(mutex_);
    replyParamLimit_ = bytes;
}
// Waits for the next frequency set by item 0x0020 that is long enough to be accepted.
void ReceiverSim::setFrequencyErrorOnce(std::int64_t offsetHz) {
    std::lock_guard lock(mutex_);
    frequencyErrorOnce_ = offsetHz;
}
void ReceiverSim::setUnsolicitedBeforeReply(int count) {
    std::lock_guard lock(mutex_);
    unsolicitedBeforeReply_ = count;
}
// Read once as a connection begins, so clients already connected are not affected.
void ReceiverSim::setUnsolicitedOnConnect(int count) {
    std::lock_guard lock(mutex_);
    unsolicitedOnConnect_ = count;
}
void ReceiverSim::setTruncateNextReply(bool on) {
    std::lock_guard lock(mutex_);
    truncateNextReply_ = on;
}
void ReceiverSim::setReplyDelay(std::uint16_t item, int ms) {
    std::lock_guard lock(mutex_);
    // A delay of 0 or less removes the entry.
    if (ms > 0) replyDelayMs_[item] = ms;
    else replyDelayMs_.erase(item);
}
// Only shuts the sockets down; each serving thread then sees its read fail and does its own
// cleanup. Finished connections are skipped, as their descriptor is already closed.
void ReceiverSim::dropConnections() {
    std::lock_guard lock(mutex_);
    for (auto& c : connections_)
        if (!c->finished) c->fd.shutdown();
}
// Takes the streamers away from their connections and leaves the control links alone.
// state_.streaming is not changed, so a client that asks is still told that the stream runs. A new
// start request brings the stream back.
void ReceiverSim::stallStreams() {
    std::vector<std::unique_ptr<UdpStreamer>> streamers;
    {
        std::lock_guard lock(mutex_);
        for (auto& c : connections_) {
            for (auto& st : c->streamers) streamers.push_back(std::move(st));
            c->streamers.clear();
        }
    }
    std::int64_t sent = 0;
    for (auto& st : streamers) {
        st->stop();
        sent += st->packetsSent();
    }
    std::lock_guard lock(mutex_);
    streamedBefore_ += sent;
}
// Lists each item that handle() knows; others are refused there anyway. An item added to that
// switch has to be added here too. The lock is taken once per item, inside setNak().
void ReceiverSim::nakEverything() {
    for (std::uint16_t item : {std::uint16_t{0x0001}, std::uint16_t{0x0002}, std::uint16_t{0x0009}, std::uint16_t{0x0018},
                               std::uint16_t{0x0020}, std::uint16_t{0x0021}, std::uint16_t{0x0038}, std::uint16_t{0x00B8},
                               std::uint16_t{0x00C4}, std::uint16_t{0x00C6}, kKeepaliveItem, kChannelModeItem,
                               kAntennaPortItem, kRfFilterItem})
        setNak(item, true);
}
int ReceiverSim::overlappedRequests() const {
    std::lock_guard lock(mutex_);
    return overlapped_;
}
// Adds the streams that have ended to those still running, so the total carries on when a client
// stops or leaves.
std::int64_t ReceiverSim::packetsStreamed() const {
    std::lock_guard lock(mutex_);
    std::int64_t n = streamedBefore_;
    for (const auto& c : connections_)
        for (const auto& st : c->streamers) n += st->packetsSent();
    return n;
}
void ReceiverSim::setKeepaliveStatus(std::uint8_t status) {
    std::lock_guard lock(mutex_);
    keepaliveStatus_ = status;
}

ReceiverSim::Snapshot ReceiverSim::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::vector<Bytes> ReceiverSim::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<std::chrono::steady_clock::time_point> ReceiverSim::receivedTimes() const {
    std::lock_guard lock(mutex_);
    return receivedAt_;
}

// Counts requests as they arrive, so refused and unanswered ones are included. An item not seen
// gives 0.
int ReceiverSim::count(std::uint16_t item) const {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(item);
    return it == counts_.end() ? 0 : it->second;
}

// Clears only the request log and its counts; the receiver's settings, the fault switches and the
// packet total stay.
void ReceiverSim::clearReceived() {
    std::lock_guard lock(mutex_);
    received_.clear();
    receivedAt_.clear();
    counts_.clear();
}

}  // namespace bm::sim
