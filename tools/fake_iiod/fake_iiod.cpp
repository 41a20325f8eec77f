/*
 * Answers an IIO daemon's text protocol over loopback TCP, playing a radio made of attributes and
 * a sample stream. acceptLoop starts a thread per connection; serve reads a line at a time, logs
 * it and passes it to handle, which sends the reply and says whether to go on. The attributes,
 * logs, refusals and hooks are shared under mutex_, while clientsMutex_ covers the open sockets
 * and their threads. Sample position and READBUF count belong to one connection and start at 0
 * with it.
 */
#include "fake_iiod/fake_iiod.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

namespace bm::tools {
namespace {

constexpr const char* phyName = "ad9361-phy";

// send() may take part of the text, so the loop goes on from there. MSG_NOSIGNAL turns a closed
// connection into a false return; without it SIGPIPE would by default end the process.
bool sendText(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads byte by byte so that nothing after the newline is taken: a WRITE's payload follows at
// once, and readExact has to find it in the socket. An empty result, on a closed connection, an
// error or an overlong line, ends the connection in serve().
std::optional<std::string> readLine(int fd) {
    std::string line;
    char c = 0;
    while (true) {
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n <= 0) return std::nullopt;
        if (c == '\n') break;
        if (c != '\r') line.push_back(c);
        if (line.size() > 4096) return std::nullopt;
    }
    return line;
}

bool readExact(int fd, std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

std::string xmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// The whole string has to be a number: "12x", an empty string and a value too big for long long
// all give the fallback. The default of -1 fails the callers' range checks.
long long toInt(const std::string& s, long long fallback = -1) {
    try {
        std::size_t used = 0;
        long long v = std::stoll(s, &used);
        return used == s.size() ? v : fallback;
    } catch (...) {
        return fallback;
    }
}

}  // namespace

// Keys have the form keyFor() builds: device/attribute or device/direction/channel/attribute. The
// FIR switch has two keys because it can be reached as a device attribute and through the channel
// "out"; a WRITE keeps both equal.
FakeIIOD::FakeIIOD() {
    const std::string p = std::string(phyName) + "/";
    attrs_ = {
        {p + "out/altvoltage0/frequency", "2400000000"},
        {p + "out/altvoltage1/frequency", "2450000000"},
        {p + "out/altvoltage1/powerdown", "0"},
        {p + "in/voltage0/hardwaregain", "71.000000 dB"},
        {p + "in/voltage0/gain_control_mode", "slow_attack"},
        {p + "in/voltage0/rf_bandwidth", "18000000"},
        {p + "in/voltage0/rf_port_select", "A_BALANCED"},
        {p + "in/voltage0/sampling_frequency", "30720000"},
        {p + "out/voltage0/sampling_frequency", "30720000"},
        {p + "in/out/voltage_filter_fir_en", "0"},
        {p + "in_out_voltage_filter_fir_en", "0"},
        {p + "filter_fir_config", "FIR Rx: 0,0 Tx: 0,0"},
        {p + "tx_path_rates", "BBPLL:983039999 DAC:122880000 T2:122880000 T1:61440000 TF:30720000 TXSAMP:30720000"},
    };
}

FakeIIOD::~FakeIIOD() { stop(); }

// stop() has to come before a second start(), since assigning to a thread that is still joinable
// ends the program.
bool FakeIIOD::start(std::uint16_t port) {
    std::string error;
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    listener_ = TcpListener::listen(loopback, port, error);
    if (!listener_) return false;
    port_ = listener_->port();
    stopping_ = false;
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

// The accept thread is joined first, so no client can be added once the sockets are being shut
// down. Without a listener it returns at once, so a second call does nothing.
void FakeIIOD::stop() {
    if (!listener_) return;
    stopping_ = true;
    listener_->stop();
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(clientsMutex_);
        // Shutdown makes a blocked recv() return, so the client thread can end; that thread closes
        // the socket itself.
        for (int fd : clientFds_) ::shutdown(fd, SHUT_RDWR);
        threads.swap(clientThreads_);
    }
    // Joined without the lock, because each client thread takes clientsMutex_ before it ends and
    // would otherwise wait forever.
    for (auto& t : threads) t.join();
    listener_.reset();
}

void FakeIIOD::acceptLoop() {
    while (!stopping_) {
        Fd fd = listener_->accept();
        if (!fd) return;
        std::lock_guard lock(clientsMutex_);
        int raw = fd.release();
        clientFds_.push_back(raw);
        ++connections_;
        clientThreads_.emplace_back([this, raw] {
            serve(raw);
            // Removal and close happen under one lock, so stop() cannot shut down a descriptor
            // number that is already closed and in use again. The thread object stays in
            // clientThreads_ until stop() joins it.
            std::lock_guard l(clientsMutex_);
            clientFds_.erase(std::remove(clientFds_.begin(), clientFds_.end(), raw), clientFds_.end());
            ::close(raw);
        });
    }
}

void FakeIIOD::serve(int fd) {
    std::uint64_t streamValue = 0;
    int readbufIndex = 0;
    while (!stopping_) {
        auto line = readLine(fd);
        if (!line) return;
        {
            // Logged before handling, so refused and unknown commands show up too. The lock ends
            // with this block because handle() takes mutex_ itself.
            std::lock_guard lock(mutex_);
            commands_.push_back(*line);
        }
        if (!handle(fd, *line, streamValue, readbufIndex)) return;
    }
}

// Takes the strings as arguments and locks nothing, since the PRINT branch already holds mutex_.
// Attributes are listed without values; clients fetch these with READ.
std::string FakeIIOD::contextXml(const std::string& description, const std::string& captureName) {
    // The attribute set a Pluto's phy device shows, grouped as the context lists them.
    std::string x =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<!DOCTYPE context ["
        "<!ELEMENT context (device | context-attribute)*>"
        "<!ELEMENT context-attribute EMPTY>"
        "<!ELEMENT device (channel | attribute | debug-attribute | buffer-attribute)*>"
        "<!ELEMENT channel (scan-element?, attribute*)>"
        "<!ELEMENT attribute EMPTY>"
        "<!ELEMENT scan-element EMPTY>"
        "<!ELEMENT debug-attribute EMPTY>"
        "<!ELEMENT buffer-attribute EMPTY>"
        "<!ATTLIST context name CDATA #REQUIRED description CDATA #IMPLIED>"
        "<!ATTLIST context-attribute name CDATA #REQUIRED value CDATA #REQUIRED>"
        "<!ATTLIST device id CDATA #REQUIRED name CDATA #IMPLIED label CDATA #IMPLIED>"
        "<!ATTLIST channel id CDATA #REQUIRED type (input|output) #REQUIRED name CDATA #IMPLIED>"
        "<!ATTLIST scan-element index CDATA #REQUIRED format CDATA #REQUIRED scale CDATA #IMPLIED>"
        "<!ATTLIST attribute name CDATA #REQUIRED filename CDATA #IMPLIED value CDATA #IMPLIED>"
        "<!ATTLIST debug-attribute name CDATA #REQUIRED value CDATA #IMPLIED>"
        "<!ATTLIST buffer-attribute name CDATA #REQUIRED value CDATA #IMPLIED>"
        "]>";
    x += "<context name=\"network\" description=\"" + xmlEscape(description) + "\">";
    x += "<context-attribute name=\"hw_model\" value=\"Analog Devices PlutoSDR Rev.C (Z7010-AD9363A)\" />";
    x += "<device id=\"iio:device0\" name=\"ad9361-phy\">";
    // The file name is direction, channel and attribute: output altvoltage0 gives
    // out_altvoltage0_frequency, and input channel "out" gives in_out_voltage_filter_fir_en.
    auto chan = [&](const char* id, const char* type, std::initializer_list<const char*> names) {
        x += std::string("<channel id=\"") + id + "\" type=\"" + type + "\">";
        for (const char* n : names) {
            const char* prefix = std::strcmp(type, "output") == 0 ? "out_" : "in_";
            x += std::string("<attribute name=\"") + n + "\" filename=\"" + prefix + id + "_" + n + "\" />";
        }
        x += "</channel>";
    };
    chan("altvoltage0", "output", {"frequency"});
    chan("altvoltage1", "output", {"frequency", "powerdown"});
    chan("voltage0", "input",
         {"hardwaregain", "gain_control_mode", "rf_bandwidth", "rf_port_select", "sampling_frequency"});
    chan("voltage0", "output", {"sampling_frequency"});
    chan("out", "input", {"voltage_filter_fir_en"});
    for (const char* a : {"in_out_voltage_filter_fir_en", "filter_fir_config", "tx_path_rates"})
        x += std::string("<attribute name=\"") + a + "\" />";
    x += "</device>";
    x += "<device id=\"iio:device1\" name=\"" + xmlEscape(captureName) + "\">";
    x += "<channel id=\"voltage0\" type=\"input\"><scan-element index=\"0\" format=\"le:S12/16&gt;&gt;0\" /></channel>";
    x += "<channel id=\"voltage1\" type=\"input\"><scan-element index=\"1\" format=\"le:S12/16&gt;&gt;0\" /></channel>";
    x += "<buffer-attribute name=\"data_available\" />";
    x += "</device></context>";
    return x;
}

// Returns false to close the connection, on EXIT or when the socket fails. A refused request gets
// a negative number as its reply and the connection goes on.
bool FakeIIOD::handle(int fd, const std::string& line, std::uint64_t& streamValue, int& readbufIndex) {
    ReplyHook replyHook;
    {
        // The hook is copied under the lock and called without it, so it may call this object's
        // own methods that lock mutex_.
        std::lock_guard lock(mutex_);
        replyHook = replyHook_;
    }
    auto w = words(line);
    if (replyHook) {
        if (auto reply = replyHook(line)) {
            // A WRITE's payload still has to be taken off the wire.
            if (!w.empty() && w[0] == "WRITE") {
                std::string payload;
                if (!readExact(fd, payload, static_cast<std::size_t>(std::max(0LL, toInt(w.back(), 0))))) return false;
            }
            return sendText(fd, *reply);
        }
    }
    if (w.empty()) return sendText(fd, "-22\n");
    const std::string& cmd = w[0];
    // Turns a device id into the name the attribute keys use. It locks mutex_ for iio:device1, so
    // callers work out the name or key before they take that lock.
    auto deviceName = [&](const std::string& idOrName) {
        if (idOrName == "iio:device0") return std::string(phyName);
        if (idOrName == "iio:device1") {
            std::lock_guard lock(mutex_);
            return captureName_;
        }
        return idOrName;
    };
    // count is the number of words from the device on, without the length of a WRITE. READ
    // iio:device0 INPUT voltage0 hardwaregain has 4 and becomes
    // ad9361-phy/in/voltage0/hardwaregain; READ iio:device0 tx_path_rates has 2 and becomes
    // ad9361-phy/tx_path_rates.
    auto keyFor = [&](const std::vector<std::string>& args, std::size_t first, std::size_t count) {
        // args[first] = device, then either attr, or DIR chan attr.
        std::string dev = deviceName(args[first]);
        if (count == 2) return dev + "/" + args[first + 1];
        if (args[first + 1] == "DEBUG" || args[first + 1] == "BUFFER") return dev + "/" + args[first + 2];
        std::string dir = args[first + 1] == "OUTPUT" ? "out" : "in";
        return dev + "/" + dir + "/" + args[first + 2] + "/" + args[first + 3];
    };

    if (cmd == "VERSION") return sendText(fd, "0.24.fakeiio\n");
    if (cmd == "EXIT") return false;
    if (cmd == "TIMEOUT") return sendText(fd, "0\n");
    if (cmd == "PRINT") {
        std::string xml;
        {
            std::lock_guard lock(mutex_);
            xml = contextXml(description_, captureName_);
        }
        return sendText(fd, std::to_string(xml.size()) + "\n" + xml + "\n");
    }
    if (cmd == "READ" && (w.size() == 3 || w.size() == 4 || w.size() == 5)) {
        std::string key = keyFor(w, 1, w.size() == 5 ? 4 : w.size() - 1);
        std::optional<std::string> value;
        {
            std::lock_guard lock(mutex_);
            // Once a filter has been written, this text replaces the stored attribute; firConfig()
            // returns the filter itself.
            if (key == std::string(phyName) + "/filter_fir_config" && !firConfig_.empty()) value = "FIR Rx: loaded";
            else if (auto it = attrs_.find(key); it != attrs_.end()) value = it->second;
        }
        if (!value) return sendText(fd, "-2\n");
        return sendText(fd, std::to_string(value->size()) + "\n" + *value + "\n");
    }
    if (cmd == "WRITE" && (w.size() == 4 || w.size() == 6)) {
        long long len = toInt(w.back());
        if (len < 0 || len > (1 << 20)) return sendText(fd, "-22\n");
        std::string payload;
        // Read before mutex_ is taken, so a slow client does not hold up the others.
        if (!readExact(fd, payload, static_cast<std::size_t>(len))) return false;
        std::string key = keyFor(w, 1, w.size() == 6 ? 4 : 2);
        std::lock_guard lock(mutex_);
        // Logged before the refusal check, so refused writes are listed as well. The value ends at
        // the first NUL, if there is one.
        writes_.push_back(key + "=" + payload.substr(0, payload.find('\0')));
        if (auto it = refused_.find(key); it != refused_.end()) return sendText(fd, std::to_string(it->second) + "\n");
        if (key == std::string(phyName) + "/filter_fir_config") {
            firConfig_ = payload;
            return sendText(fd, std::to_string(len) + "\n");
        }
        std::string value = payload.substr(0, payload.find('\0'));
        if (key.ends_with("/voltage0/sampling_frequency")) {
            // The AD9361 cannot run below about 2.08 MS/s without the decimating FIR.
            long long rate = toInt(value);
            bool fir = attrs_[std::string(phyName) + "/in_out_voltage_filter_fir_en"] == "1";
            // Without the FIR, 2083333 is refused and 2083334 taken. Text that is not a number
            // becomes -1 and is refused too. An accepted rate is stored for both directions.
            if (rate < 1 || (rate < 2083334 && !fir)) return sendText(fd, "-22\n");
            attrs_[std::string(phyName) + "/in/voltage0/sampling_frequency"] = value;
            attrs_[std::string(phyName) + "/out/voltage0/sampling_frequency"] = value;
        } else if (key.ends_with("filter_fir_en")) {
            // Both keys are set so that either reads the same and the rate check sees the switch
            // whichever name was written.
            attrs_[std::string(phyName) + "/in_out_voltage_filter_fir_en"] = value;
            attrs_[std::string(phyName) + "/in/out/voltage_filter_fir_en"] = value;
        } else {
            attrs_[key] = value;
        }
        return sendText(fd, std::to_string(len) + "\n");
    }
    if (cmd == "SET" && w.size() == 4) return sendText(fd, "0\n");
    if (cmd == "GETTRIG") return sendText(fd, "-2\n");
    if (cmd == "OPEN" && (w.size() == 4 || w.size() == 5)) {
        std::string dev = deviceName(w[1]);
        std::lock_guard lock(mutex_);
        if (dev != captureName_) return sendText(fd, "-19\n");
        // Counts accepted OPENs; CLOSE does not lower it.
        ++openCount_;
        return sendText(fd, "0\n");
    }
    if (cmd == "CLOSE") return sendText(fd, "0\n");
    if (cmd == "READBUF" && w.size() == 3) {
        long long bytes = toInt(w[2]);
        if (bytes <= 0 || bytes > (1 << 24)) return sendText(fd, "-22\n");
        ReadbufHook hook;
        {
            std::lock_guard lock(mutex_);
            hook = readbufHook_;
        }
        // Counts each READBUF of valid size on this connection, so a hook can pick the n-th one. A
        // hook's reply leaves streamValue where it was.
        int index = readbufIndex++;
        if (hook) {
            if (auto reply = hook(index, static_cast<int>(bytes))) return sendText(fd, *reply);
        }
        long long chunk = chunkBytes_.load() > 0 ? std::min<long long>(chunkBytes_.load(), bytes) : bytes;
        long long remaining = bytes;
        bool first = true;
        std::string out;
        while (remaining > 0) {
            // Rounds down to whole groups of 4 bytes, one 16-bit sample from both channels: a
            // request for 10 bytes yields 8, and the 2 left over end the loop.
            long long n = std::min(chunk, remaining) & ~3LL;
            if (n == 0) break;
            out += std::to_string(n) + "\n";
            if (first) out += "00000003\n";
            first = false;
            std::size_t at = out.size();
            out.resize(at + static_cast<std::size_t>(n));
            for (long long i = 0; i < n / 2; ++i) {
                // streamValue carries on across chunks and requests, so the pattern runs without a
                // gap from one READBUF to the next.
                auto v = static_cast<std::uint16_t>(patternValue(streamValue++));
                out[at + 2 * i] = static_cast<char>(v & 0xff);  // little-endian on the wire
                out[at + 2 * i + 1] = static_cast<char>(v >> 8);
            }
            remaining -= n;
        }
        return sendText(fd, out);
    }
    return sendText(fd, "-22\n");
}

std::optional<std::string> FakeIIOD::attribute(const std::string& key) const {
    std::lock_guard lock(mutex_);
    if (auto it = attrs_.find(key); it != attrs_.end()) return it->second;
    return std::nullopt;
}

// Stores the value without the checks and side effects of a WRITE: setting one sampling_frequency
// leaves the other direction unchanged.
void FakeIIOD::setAttribute(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    attrs_[key] = value;
}

// The code is sent as the whole reply to each later WRITE of this key, and the attribute stays as
// it was. clearCommands() does not lift it.
void FakeIIOD::refuseWrite(const std::string& key, int code) {
    std::lock_guard lock(mutex_);
    refused_[key] = code;
}

std::string FakeIIOD::firConfig() const {
    std::lock_guard lock(mutex_);
    return firConfig_;
}

std::vector<std::string> FakeIIOD::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::vector<std::string> FakeIIOD::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

// Empties the two logs only; attributes, refusals and counters stay.
void FakeIIOD::clearCommands() {
    std::lock_guard lock(mutex_);
    commands_.clear();
    writes_.clear();
}

// The hook runs on client threads, so what it captures must live until stop() and cope with
// several connections at once.
void FakeIIOD::setReadbufHook(ReadbufHook hook) {
    std::lock_guard lock(mutex_);
    readbufHook_ = std::move(hook);
}

void FakeIIOD::setReplyHook(ReplyHook hook) {
    std::lock_guard lock(mutex_);
    replyHook_ = std::move(hook);
}

void FakeIIOD::setDescription(std::string text) {
    std::lock_guard lock(mutex_);
    description_ = std::move(text);
}

// OPEN and the keys of iio:device1 use the new name from now on; attributes stored under the old
// one are not moved.
void FakeIIOD::setCaptureDeviceName(std::string name) {
    std::lock_guard lock(mutex_);
    captureName_ = std::move(name);
}

}  // namespace bm::tools
