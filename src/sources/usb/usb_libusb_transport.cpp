/*
 * Implements the USB interface on libusb, turning its return codes and transfer states into
 * UsbStatus. A transport makes one libusb context and one event thread, retrying later if either
 * was refused; open() throws without both and otherwise yields a LibusbDevice that owns the
 * claimed handle. Control and plain bulk calls block the caller, while queued reads sit in the
 * device's pending_ set until the event thread retires them and calls their Completion. Devices
 * have to be destroyed before their transport, because closing one relies on that thread and
 * context.
 */
#include "sources/usb/usb_transport.h"

#include <libusb-1.0/libusb.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/log.h"
#include "platform/thread.h"

namespace bm {

std::string_view describe(UsbStatus status) {
    switch (status) {
    case UsbStatus::ok: return "ok";
    case UsbStatus::timeout: return "timed out";
    case UsbStatus::stall: return "endpoint stalled";
    case UsbStatus::noDevice: return "device disconnected";
    case UsbStatus::cancelled: return "cancelled";
    case UsbStatus::permission: return "permission denied";
    case UsbStatus::busy: return "device busy (in use by another program)";
    case UsbStatus::overflow: return "overflow";
    case UsbStatus::error: return "I/O error";
    }
    return "I/O error";
}

std::string openFailureText(UsbStatus status) {
    if (status == UsbStatus::permission)
        return "permission denied opening the USB device: install the udev rule (see "
               "docs/usb-permissions.md) and replug it";
    return std::string(describe(status));
}

namespace {

UsbStatus fromLibusb(int rc) {
    switch (rc) {
    case LIBUSB_SUCCESS: return UsbStatus::ok;
    case LIBUSB_ERROR_TIMEOUT: return UsbStatus::timeout;
    case LIBUSB_ERROR_PIPE: return UsbStatus::stall;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND: return UsbStatus::noDevice;
    case LIBUSB_ERROR_ACCESS: return UsbStatus::permission;
    case LIBUSB_ERROR_BUSY: return UsbStatus::busy;
    case LIBUSB_ERROR_OVERFLOW: return UsbStatus::overflow;
    default: return UsbStatus::error;
    }
}

UsbStatus fromTransferStatus(libusb_transfer_status s) {
    switch (s) {
    case LIBUSB_TRANSFER_COMPLETED: return UsbStatus::ok;
    case LIBUSB_TRANSFER_TIMED_OUT: return UsbStatus::timeout;
    case LIBUSB_TRANSFER_STALL: return UsbStatus::stall;
    case LIBUSB_TRANSFER_NO_DEVICE: return UsbStatus::noDevice;
    case LIBUSB_TRANSFER_CANCELLED: return UsbStatus::cancelled;
    case LIBUSB_TRANSFER_OVERFLOW: return UsbStatus::overflow;
    default: return UsbStatus::error;
    }
}

// libusb takes 0 as no time limit, so a zero duration waits for ever. Durations must not be
// negative, as the cast would turn -1 into a huge timeout.
unsigned int ms(std::chrono::milliseconds t) { return static_cast<unsigned int>(t.count()); }

class LibusbDevice;

// Travels with a transfer as its user_data. submitBulkIn allocates it, and it is deleted either
// there, when the submit fails, or in onComplete once the read ends.
struct PendingRead {
    LibusbDevice* owner;
    std::uint8_t endpoint;
    UsbDevice::Completion done;
};

class LibusbDevice final : public UsbDevice {
public:
    LibusbDevice(libusb_device_handle* h, std::string name) : handle_(h), name_(std::move(name)) {}

    ~LibusbDevice() override {
        // Endpoint 0 here means reads on every endpoint. Cancelling only asks: each read leaves
        // pending_ later, when onComplete runs on the event thread, so destroying the device from
        // within a completion would block the very thread the loop waits for.
        cancelBulkIn(0);
        // Completions run on the event thread; wait for every queued read to retire before the
        // handle (and the buffers the owner frees next) go away.
        for (int i = 0; i < 300; ++i) {
            {
                // Held only for the check and dropped before the sleep, because onComplete needs
                // the same mutex to take its transfer out of the set.
                std::lock_guard lock(mutex_);
                if (pending_.empty()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        libusb_release_interface(handle_, 0);
        libusb_close(handle_);
    }

    std::string productName() override { return name_; }

    UsbStatus controlOut(std::uint8_t type, std::uint8_t req, std::uint16_t value, std::uint16_t index,
                         std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) override {
        // The const_cast only satisfies libusb's signature: with the direction bit of type set to
        // out, the buffer is read and not written. The length field is 16 bits wide, so data may
        // hold at most 65535 bytes.
        int rc = libusb_control_transfer(handle_, type, req, value, index,
                                         const_cast<std::uint8_t*>(data.data()),
                                         static_cast<std::uint16_t>(data.size()), ms(timeout));
        // A control transfer returns the bytes moved or a negative error, so 64 is a success,
        // though fromLibusb would map it to error.
        return rc < 0 ? fromLibusb(rc) : UsbStatus::ok;
    }

    UsbStatus controlIn(std::uint8_t type, std::uint8_t req, std::uint16_t value, std::uint16_t index,
                        std::span<std::uint8_t> data, std::chrono::milliseconds timeout,
                        std::size_t& transferred) override {
        int rc = libusb_control_transfer(handle_, type, req, value, index, data.data(),
                                         static_cast<std::uint16_t>(data.size()), ms(timeout));
        transferred = rc < 0 ? 0 : static_cast<std::size_t>(rc);
        return rc < 0 ? fromLibusb(rc) : UsbStatus::ok;
    }

    UsbStatus bulkOut(std::uint8_t ep, std::span<const std::uint8_t> data,
                      std::chrono::milliseconds timeout) override {
        int done = 0;
        int rc = libusb_bulk_transfer(handle_, ep, const_cast<std::uint8_t*>(data.data()),
                                      static_cast<int>(data.size()), &done, ms(timeout));
        return fromLibusb(rc);
    }

    UsbStatus bulkIn(std::uint8_t ep, std::span<std::uint8_t> data, std::chrono::milliseconds timeout,
                     std::size_t& transferred) override {
        int done = 0;
        int rc = libusb_bulk_transfer(handle_, ep, data.data(), static_cast<int>(data.size()), &done,
                                      ms(timeout));
        // Set on failure too, because a read that times out may already have received part of its
        // data.
        transferred = static_cast<std::size_t>(done);
        return fromLibusb(rc);
    }

    UsbStatus submitBulkIn(std::uint8_t ep, std::uint8_t* buffer, std::size_t length,
                           std::chrono::milliseconds timeout, Completion done) override {
        libusb_transfer* t = libusb_alloc_transfer(0);
        if (!t) return UsbStatus::error;
        auto* p = new PendingRead{this, ep, std::move(done)};
        libusb_fill_bulk_transfer(t, handle_, ep, buffer, static_cast<int>(length), &LibusbDevice::onComplete,
                                  p, ms(timeout));
        // Held across submit and insert. The event thread may finish the read at once, and its
        // onComplete then waits here until the transfer is in pending_; otherwise it would erase
        // first and the insert would leave a freed pointer in the set.
        std::lock_guard lock(mutex_);
        int rc = libusb_submit_transfer(t);
        // A refused transfer never reaches onComplete, so both allocations are freed here and done
        // is dropped without being called.
        if (rc != LIBUSB_SUCCESS) {
            delete p;
            libusb_free_transfer(t);
            return fromLibusb(rc);
        }
        pending_.insert(t);
        return UsbStatus::ok;
    }

    void cancelBulkIn(std::uint8_t ep) override {
        // onComplete erases a transfer under this mutex before freeing it, so each pointer visited
        // here is still valid. libusb_cancel_transfer only requests the abort; the completion
        // follows on the event thread.
        std::lock_guard lock(mutex_);
        for (libusb_transfer* t : pending_)
            if (ep == 0 || t->endpoint == ep) libusb_cancel_transfer(t);
    }

private:
    static void LIBUSB_CALL onComplete(libusb_transfer* t) {
        auto* p = static_cast<PendingRead*>(t->user_data);
        UsbStatus status = fromTransferStatus(t->status);
        auto bytes = static_cast<std::size_t>(t->actual_length);
        {
            std::lock_guard lock(p->owner->mutex_);
            p->owner->pending_.erase(t);
        }
        libusb_free_transfer(t);
        // The callback is moved out and called last, with mutex_ released and nothing of p or t
        // still needed, so it may queue the next read through submitBulkIn, which takes the same
        // mutex.
        Completion done = std::move(p->done);
        delete p;
        if (done) done(status, bytes);
    }

    libusb_device_handle* handle_;
    std::string name_;
    std::mutex mutex_;
    std::set<libusb_transfer*> pending_;
};

// Whether a thread can be made at this moment (one is made and joined).
bool threadCanBeMade() {
    std::optional<std::thread> probe = tryStartThread([] {});
    if (!probe) return false;
    probe->join();
    return true;
}

class LibusbTransport final : public UsbTransport {
public:
    LibusbTransport() {
        std::lock_guard lock(mutex_);
        libusb_context* ctx = makeContext();
        if (ctx && !eventsRunning(ctx))
            logLine("USB: ⚠️ no thread could be made for USB events; a USB receiver's start makes it, or says why");
    }

    ~LibusbTransport() override {
        // Set before the join so that the event loop sees it on its next round and ends. The
        // context is freed only after the thread that uses it has gone.
        quit_.store(true);
        std::lock_guard lock(mutex_);
        if (thread_.joinable()) thread_.join();
        if (libusb_context* ctx = ctx_.load()) libusb_exit(ctx);
    }

    bool present(std::uint16_t vid, std::uint16_t pid) override {
        libusb_context* ctx = context();
        return ctx && find(ctx, vid, pid) != nullptr;
    }

    void reachBus() override { reach(); }

    std::unique_ptr<UsbDevice> open(std::uint16_t vid, std::uint16_t pid, UsbStatus& status) override {
        libusb_context* ctx = reach();
        libusb_device** list = nullptr;
        if (libusb_get_device_list(ctx, &list) < 0) {
            status = UsbStatus::error;
            return nullptr;
        }
        // Stands when the loop finds no match. The first match decides: a failure to open or claim
        // it replaces this value and ends the search, so a second device with the same ids is not
        // tried.
        status = UsbStatus::noDevice;
        std::unique_ptr<UsbDevice> result;
        for (libusb_device** d = list; *d; ++d) {
            libusb_device_descriptor desc{};
            if (libusb_get_device_descriptor(*d, &desc) != 0 || desc.idVendor != vid || desc.idProduct != pid)
                continue;
            libusb_device_handle* h = nullptr;
            int rc = libusb_open(*d, &h);
            if (rc != LIBUSB_SUCCESS) {
                status = fromLibusb(rc);
                break;
            }
            // Has libusb detach a kernel driver bound to the interface when it is claimed and
            // reattach it on release; the claim would otherwise fail as busy.
            libusb_set_auto_detach_kernel_driver(h, 1);
            int cfg = 0;
            // Written only when another configuration is active, as setting the current one again
            // makes the device do a light reset. It comes before the claim because a configuration
            // cannot be changed while interfaces are claimed.
            if (libusb_get_configuration(h, &cfg) == 0 && cfg != 1) libusb_set_configuration(h, 1);
            rc = libusb_claim_interface(h, 0);
            if (rc != LIBUSB_SUCCESS) {
                status = fromLibusb(rc);
                libusb_close(h);
                break;
            }
            char name[128] = {0};
            if (desc.iProduct)
                libusb_get_string_descriptor_ascii(h, desc.iProduct, reinterpret_cast<unsigned char*>(name),
                                                   sizeof name - 1);
            status = UsbStatus::ok;
            result = std::make_unique<LibusbDevice>(h, name);
            break;
        }
        libusb_free_device_list(list, 1);
        return result;
    }

    void sleepFor(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }

private:
    // Why libusb could not be initialised: no thread for it, or its own error.
    struct InitFailure {
        bool noThread;
        int rc;
        bool operator==(const InitFailure&) const = default;
        std::string cause() const { return noThread ? std::string(kNoThreadReason) : libusb_strerror(rc); }
    };

    // The context, made now when an earlier try had none; null when it still cannot be.
    libusb_context* context() {
        // Fast path without the lock. makeContext looks at ctx_ again under the mutex, so two
        // callers that both see null here cannot each make a context.
        if (libusb_context* ctx = ctx_.load()) return ctx;
        std::lock_guard lock(mutex_);
        return makeContext();
    }

    // The context and the event thread, each made now when an earlier try had none. Without
    // either no device can be opened or complete a transfer: throws why (ThreadsRefused, or
    // UsbUnavailable with libusb's error), and the next call tries again.
    libusb_context* reach() {
        std::lock_guard lock(mutex_);
        libusb_context* ctx = makeContext();
        if (!ctx) {
            if (failure_->noThread) throw ThreadsRefused();
            throw UsbUnavailable("libusb could not be initialised: " + failure_->cause());
        }
        if (!eventsRunning(ctx)) throw ThreadsRefused();
        return ctx;
    }

    // mutex_ held. A failure is logged when its reason is new, and the context made after one.
    libusb_context* makeContext() {
        if (libusb_context* ctx = ctx_.load()) return ctx;
        libusb_context* ctx = nullptr;
        // Cleared so that a stale EAGAIN from an earlier call is not mistaken for a refused
        // thread. The value is copied right after libusb_init, before another call can overwrite
        // it.
        errno = 0;
        const int rc = libusb_init(&ctx);
        const int error = errno;
        if (rc == LIBUSB_SUCCESS) {
            ctx_.store(ctx);
            if (failure_) logLine("USB: libusb initialised");
            failure_.reset();
            return ctx;
        }
        // libusb makes a thread of its own (its hotplug monitor). Refused one, it answers only
        // LIBUSB_ERROR_OTHER, pthread_create's EAGAIN left in errno; refused for want of address
        // space, a thread made here now is refused too.
        const InitFailure now{error == EAGAIN || !threadCanBeMade(), rc};
        if (failure_ != now)
            logLine("USB: ⚠️ libusb could not be initialised: " + now.cause() + "; a USB receiver's start tries again, or says why");
        failure_ = now;
        return nullptr;
    }

    // mutex_ held. True once the event thread runs; makes it first when the system had none to
    // give before.
    bool eventsRunning(libusb_context* ctx) {
        if (thread_.joinable()) return true;
        std::optional<std::thread> events = tryStartThread([this, ctx] {
            while (!quit_.load()) {
                // 0 s and 100000 µs: each wait ends after about 100 ms even without USB traffic,
                // which lets the loop see quit_.
                timeval tv{0, 100000};
                libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
            }
        });
        if (!events) return false;
        thread_ = std::move(*events);
        return true;
    }

    static libusb_device* find(libusb_context* ctx, std::uint16_t vid, std::uint16_t pid) {
        libusb_device** list = nullptr;
        if (libusb_get_device_list(ctx, &list) < 0) return nullptr;
        libusb_device* found = nullptr;
        for (libusb_device** d = list; *d; ++d) {
            libusb_device_descriptor desc{};
            if (libusb_get_device_descriptor(*d, &desc) == 0 && desc.idVendor == vid && desc.idProduct == pid) {
                found = *d;
                break;
            }
        }
        libusb_free_device_list(list, 1);
        return found;  // only compared against null
    }

    std::atomic<libusb_context*> ctx_{nullptr};  // made once, kept until the transport goes
    std::atomic<bool> quit_{false};
    std::mutex mutex_;  // held while the context or the event thread is made, and at the end
    std::optional<InitFailure> failure_;  // the last try's, while there is no context
    std::thread thread_;
};

}  // namespace

std::shared_ptr<UsbTransport> makeLibusbTransport() { return std::make_shared<LibusbTransport>(); }

std::shared_ptr<UsbTransport> defaultUsbTransport() {
    // The first call makes it, and C++ lets just one thread run that initialisation; later calls
    // share the same object.
    static std::shared_ptr<UsbTransport> transport = makeLibusbTransport();
    return transport;
}

}  // namespace bm
