/*
 * Keeps a whole USB bus in memory so that connection code can run without hardware. The transport
 * owns the state and its one mutex; a device opened from it holds just a reference and a pid, so
 * the log, the scripts and the queued reads are shared between devices, and the transport must
 * outlive them. Asynchronous reads enter one queue through submitBulkIn and leave it through
 * completeNext, unplug or cancelBulkIn. Hooks and completions are called with the mutex released,
 * because they may call back into the transport.
 */
#pragma once
// A USB transport that answers like the devices: present/absent ids, open errors, control and
// bulk requests logged with scripted answers, asynchronous reads the test completes by hand
// (with data, time-outs, stalls, unplug).

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "sources/usb/usb_transport.h"

namespace bmtest {

struct ControlRecord {
    std::uint8_t requestType, request;
    std::uint16_t value, index;
    std::vector<std::uint8_t> data;
};

struct BulkRecord {
    std::uint8_t endpoint;
    std::vector<std::uint8_t> data;
};

class FakeUsbTransport;

class FakeUsbDevice final : public bm::UsbDevice {
public:
    FakeUsbDevice(FakeUsbTransport& t, std::uint16_t pid) : t_(t), pid_(pid) {}
    ~FakeUsbDevice() override;
    std::string productName() override;
    bm::UsbStatus controlOut(std::uint8_t type, std::uint8_t req, std::uint16_t value, std::uint16_t index,
                             std::span<const std::uint8_t> data, std::chrono::milliseconds) override;
    bm::UsbStatus controlIn(std::uint8_t type, std::uint8_t req, std::uint16_t value, std::uint16_t index,
                            std::span<std::uint8_t> data, std::chrono::milliseconds, std::size_t& got) override;
    bm::UsbStatus bulkOut(std::uint8_t ep, std::span<const std::uint8_t> data, std::chrono::milliseconds) override;
    bm::UsbStatus bulkIn(std::uint8_t ep, std::span<std::uint8_t> data, std::chrono::milliseconds,
                         std::size_t& got) override;
    bm::UsbStatus submitBulkIn(std::uint8_t ep, std::uint8_t* buffer, std::size_t length,
                               std::chrono::milliseconds, Completion done) override;
    void cancelBulkIn(std::uint8_t ep) override;

private:
    FakeUsbTransport& t_;
    std::uint16_t pid_;
};

class FakeUsbTransport final : public bm::UsbTransport {
public:
    // A read waiting in the queue. The buffer belongs to the submitter and must stay valid until
    // done has run; a read is moved out of the queue before done is called, so it completes once.
    struct Read {
        std::uint8_t endpoint;
        std::uint8_t* buffer;
        std::size_t length;
        bm::UsbDevice::Completion done;
    };

    // --- the bus
    std::map<std::uint16_t, bool> present_;  // pid → on the bus
    // Consulted after present_: an absent pid gives noDevice whatever is set here, and an entry of
    // ok counts as no entry.
    std::map<std::uint16_t, bm::UsbStatus> openStatus;  // pid → forced open failure
    std::string productName = "Fake";
    // Makes requests on devices already open fail with noDevice; open itself goes by present_.
    bool unplugged = false;

    // --- scripted answers
    std::function<bm::UsbStatus(const ControlRecord&)> onControlOut;  // default ok
    // Keyed by the request byte. A request without an entry succeeds with 0 bytes.
    std::map<std::uint8_t, std::vector<std::uint8_t>> controlInReply;
    // Any status but ok is returned in place of the reply, after the request has been logged.
    bm::UsbStatus controlInStatus = bm::UsbStatus::ok;
    std::function<void(std::chrono::milliseconds)> onSleep;
    std::function<void()> onReachBus;  // throws as a bus that cannot be reached does; default: reached

    // --- what happened: written by the connection's threads, so read only under the lock (the
    // copies below, or hold() to read and clear while nothing can be written).
    std::vector<ControlRecord> controls() { return locked(controls_); }
    std::vector<BulkRecord> bulkOuts() { return locked(bulkOuts_); }
    std::chrono::milliseconds slept() { return locked(slept_); }
    int opens() { return locked(opens_); }
    int submits() { return locked(submits_); }
    int openDevices() { return locked(openDevices_); }
    void clearBulkOuts() {
        std::lock_guard l(m);
        bulkOuts_.clear();
    }
    // The bus held: nothing is recorded until it goes.
    struct Held {
        // The mutex is not recursive: a thread that has this must not call a member that locks,
        // such as bulkOuts() or pending(), until it is gone.
        std::unique_lock<std::mutex> lock;
        std::vector<BulkRecord>& bulkOuts;
    };
    Held hold() { return {std::unique_lock(m), bulkOuts_}; }

    void setPresent(std::uint16_t pid, bool on) {
        std::lock_guard l(m);
        present_[pid] = on;
    }

    void reachBus() override {
        // The hook is copied under the lock and called after it, so it may throw or call
        // setPresent without blocking on the mutex.
        std::function<void()> hook;
        {
            std::lock_guard l(m);
            hook = onReachBus;
        }
        if (hook) hook();
    }
    // The vendor id is ignored, here and in open: pids alone tell devices apart. A pid never set
    // reads as absent.
    bool present(std::uint16_t, std::uint16_t pid) override {
        std::lock_guard l(m);
        return present_[pid];
    }
    std::unique_ptr<bm::UsbDevice> open(std::uint16_t, std::uint16_t pid, bm::UsbStatus& status) override {
        std::lock_guard l(m);
        // Counts attempts, failed ones included, so a test can show that no open was even tried.
        ++opens_;
        if (!present_[pid]) {
            status = bm::UsbStatus::noDevice;
            return nullptr;
        }
        if (auto it = openStatus.find(pid); it != openStatus.end() && it->second != bm::UsbStatus::ok) {
            status = it->second;
            return nullptr;
        }
        status = bm::UsbStatus::ok;
        // Balanced by the device's destructor, so openDevices() gives the handles still alive.
        ++openDevices_;
        return std::make_unique<FakeUsbDevice>(*this, pid);
    }
    // No time passes here: the duration is added up and the call returns, unless the hook itself
    // waits.
    void sleepFor(std::chrono::milliseconds d) override {
        std::function<void(std::chrono::milliseconds)> hook;
        {
            std::lock_guard l(m);
            slept_ += d;
            hook = onSleep;
        }
        if (hook) hook(d);
    }

    std::size_t pending() {
        std::lock_guard l(m);
        return reads.size();
    }

    // Completes the oldest queued read with `data` (truncated to its length) and `status`, on
    // the calling thread, as the event thread would. False when none is queued.
    bool completeNext(bm::UsbStatus status, const std::vector<std::uint8_t>& data = {}) {
        Read r;
        {
            std::lock_guard l(m);
            if (reads.empty()) return false;
            r = std::move(reads.front());
            reads.pop_front();
        }
        // Bytes beyond the read's length are lost, not kept for the next read: 10 bytes given to a
        // read of 4 deliver 4.
        const std::size_t n = std::min(data.size(), r.length);
        std::copy_n(data.begin(), n, r.buffer);
        // Called without the lock, since a completion may queue its next read and submitBulkIn
        // takes the same mutex.
        r.done(status, n);
        return true;
    }

    // The device leaves the bus: every queued read completes with noDevice, later ones are refused.
    void unplug() {
        {
            std::lock_guard l(m);
            // Set before the queue is drained: a completion that submits again is then refused,
            // which lets the loop below come to an end.
            unplugged = true;
            for (auto& [pid, on] : present_) on = false;
        }
        while (completeNext(bm::UsbStatus::noDevice)) {
        }
    }

    std::vector<ControlRecord> controlsWith(std::uint8_t request) {
        std::lock_guard l(m);
        std::vector<ControlRecord> out;
        for (auto& c : controls_)
            if (c.request == request) out.push_back(c);
        return out;
    }

    std::mutex m;
    // Oldest first, across endpoints and devices.
    std::deque<Read> reads;

private:
    friend class FakeUsbDevice;
    template <class T>
    T locked(const T& field) {
        // The return value is copied before the guard is destroyed, so the caller gets a snapshot
        // that later writes cannot touch.
        std::lock_guard l(m);
        return field;
    }
    std::vector<ControlRecord> controls_;
    std::vector<BulkRecord> bulkOuts_;
    std::chrono::milliseconds slept_{0};
    int opens_ = 0;
    int submits_ = 0;
    int openDevices_ = 0;
};

inline FakeUsbDevice::~FakeUsbDevice() {
    // Endpoint 0 matches every queued read, so no completion is left behind for a device that is
    // gone. It comes before the lock because cancelBulkIn takes the mutex itself.
    cancelBulkIn(0);
    std::lock_guard l(t_.m);
    --t_.openDevices_;
}

inline std::string FakeUsbDevice::productName() { return t_.productName; }

inline bm::UsbStatus FakeUsbDevice::controlOut(std::uint8_t type, std::uint8_t req, std::uint16_t value,
                                               std::uint16_t index, std::span<const std::uint8_t> data,
                                               std::chrono::milliseconds) {
    ControlRecord rec{type, req, value, index, {data.begin(), data.end()}};
    std::function<bm::UsbStatus(const ControlRecord&)> hook;
    {
        std::lock_guard l(t_.m);
        if (t_.unplugged) return bm::UsbStatus::noDevice;
        // Logged before the hook decides, so a request the hook fails still shows in controls().
        t_.controls_.push_back(rec);
        hook = t_.onControlOut;
    }
    return hook ? hook(rec) : bm::UsbStatus::ok;
}

inline bm::UsbStatus FakeUsbDevice::controlIn(std::uint8_t type, std::uint8_t req, std::uint16_t value,
                                              std::uint16_t index, std::span<std::uint8_t> data,
                                              std::chrono::milliseconds, std::size_t& got) {
    std::lock_guard l(t_.m);
    got = 0;
    if (t_.unplugged) return bm::UsbStatus::noDevice;
    t_.controls_.push_back({type, req, value, index, {}});
    if (t_.controlInStatus != bm::UsbStatus::ok) return t_.controlInStatus;
    auto& reply = t_.controlInReply[req];
    // The shorter of reply and buffer wins: a 4-byte reply to a 2-byte request gives got = 2.
    got = std::min(reply.size(), data.size());
    std::copy_n(reply.begin(), got, data.begin());
    return bm::UsbStatus::ok;
}

inline bm::UsbStatus FakeUsbDevice::bulkOut(std::uint8_t ep, std::span<const std::uint8_t> data,
                                            std::chrono::milliseconds) {
    std::lock_guard l(t_.m);
    if (t_.unplugged) return bm::UsbStatus::noDevice;
    t_.bulkOuts_.push_back({ep, {data.begin(), data.end()}});
    return bm::UsbStatus::ok;
}

inline bm::UsbStatus FakeUsbDevice::bulkIn(std::uint8_t, std::span<std::uint8_t> data, std::chrono::milliseconds,
                                           std::size_t& got) {
    std::lock_guard l(t_.m);
    if (t_.unplugged) return bm::UsbStatus::noDevice;
    // Only the count is set, the buffer stays as it was: 6 bytes, or fewer when the buffer is
    // smaller.
    got = std::min<std::size_t>(data.size(), 6);
    return bm::UsbStatus::ok;  // an acknowledgement nobody reads
}

inline bm::UsbStatus FakeUsbDevice::submitBulkIn(std::uint8_t ep, std::uint8_t* buffer, std::size_t length,
                                                 std::chrono::milliseconds, Completion done) {
    std::lock_guard l(t_.m);
    // A refused read is never queued, so its completion never runs and the caller must not wait
    // for one.
    if (t_.unplugged) return bm::UsbStatus::noDevice;
    ++t_.submits_;
    t_.reads.push_back({ep, buffer, length, std::move(done)});
    return bm::UsbStatus::ok;
}

inline void FakeUsbDevice::cancelBulkIn(std::uint8_t ep) {
    // Reads are first moved out under the lock and completed after it. A read that a completion
    // submits meanwhile is therefore not cancelled in this pass, and all the completions have
    // returned when this function does.
    std::deque<FakeUsbTransport::Read> cancelled;
    {
        std::lock_guard l(t_.m);
        for (auto it = t_.reads.begin(); it != t_.reads.end();) {
            if (ep == 0 || it->endpoint == ep) {
                cancelled.push_back(std::move(*it));
                it = t_.reads.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& r : cancelled) r.done(bm::UsbStatus::cancelled, 0);
}

// A bus the transport cannot reach, as reachBus throws it, and the reason a start then gives.
struct UnreachableBus {
    const char* why;
    std::function<void()> reach;
    std::string reason;
};
inline std::vector<UnreachableBus> unreachableBuses() {
    // Captured by value below, because the returned functions outlive this local; the same text is
    // both thrown and expected.
    const std::string libusbError = "libusb could not be initialised: Other error";
    return {{"no thread for libusb", [] { throw bm::ThreadsRefused(); }, std::string(bm::kNoThreadReason)},
            {"libusb's own error", [libusbError] { throw bm::UsbUnavailable(libusbError); }, libusbError}};
}

}  // namespace bmtest
