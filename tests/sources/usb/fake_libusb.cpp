/*
 * Defines libusb functions under their own names, so calls linked to them arrive here and are
 * answered from an in-memory bus or passed on to the system's library. Where an argument is a
 * device, handle, list or transfer, the bus looks up its address to decide who answers; where none
 * identifies the owner, the held flag decides. Contexts are real ones even while the bus is held.
 * A submitted transfer waits in the queued set until it is cancelled, then moves to the done
 * queue, and the event function runs its callback. One mutex guards the bus's containers and
 * counters.
 */
#include "fake_libusb.h"

#include <libusb-1.0/libusb.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/thread.h"

namespace {

// Its address is handed out as a libusb_device*. The bus keeps each one behind a unique_ptr, so
// growing the vector does not move it.
struct Device {
    std::uint16_t vid, pid;
    std::string product;
};

struct Handle {
    const Device* device;
};

// What the bus holds. Never destroyed: the transport's event thread may still wait on it after
// the test let the bus go.
struct Bus {
    std::mutex m;
    std::condition_variable completions;
    // Atomic because several functions read it without taking the mutex.
    std::atomic<bool> held{false};
    std::vector<std::unique_ptr<Device>> devices;
    int initError = 0;
    int contextsMade = 0;
    std::set<libusb_device**> lists;
    std::set<Handle*> handles;
    std::set<libusb_transfer*> transfers;  // made here
    std::set<libusb_transfer*> queued;     // submitted, not completed
    std::deque<libusb_transfer*> done;     // for the event loop to complete

    // Compares addresses without dereferencing the argument, so a real libusb device can be passed
    // too. It takes the mutex, which is not recursive, so a caller must not already hold it.
    bool isDevice(libusb_device* d) {
        std::lock_guard l(m);
        return std::any_of(devices.begin(), devices.end(), [&](const auto& p) { return reinterpret_cast<libusb_device*>(p.get()) == d; });
    }
    // Gives null for a handle that was not opened here, which callers take as the sign to forward
    // the call. Locks the mutex itself, like the other lookups.
    Handle* handle(libusb_device_handle* h) {
        std::lock_guard l(m);
        auto* f = reinterpret_cast<Handle*>(h);
        return handles.count(f) ? f : nullptr;
    }
    bool ownsTransfer(libusb_transfer* t) {
        std::lock_guard l(m);
        return transfers.count(t) > 0;
    }
};

Bus& bus() {
    static Bus* b = new Bus;
    return *b;
}

// The system's libusb function `name`.
template <class F>
F systemLibusb(const char* name) {
    // Looking the name up through this library's own handle finds the system's function. A plain
    // call by name would come back to the definition in this file and recurse.
    static void* lib = dlopen("libusb-1.0.so.0", RTLD_NOW | RTLD_LOCAL);
    void* f = lib ? dlsym(lib, name) : nullptr;
    if (!f) std::abort();
    return reinterpret_cast<F>(f);
}
// Takes both the pointer type and the looked-up name from one token, so the two cannot disagree.
#define SYSTEM(fn) (systemLibusb<decltype(&fn)>(#fn))

}  // namespace

namespace bmtest {

// Open handles, lists and transfers are not reset, so openDevices() also counts handles left open
// earlier.
FakeLibusb::FakeLibusb() {
    Bus& b = bus();
    std::lock_guard l(b.m);
    b.devices.clear();
    b.initError = 0;
    b.contextsMade = 0;
    b.held = true;
}

// Only drops the flag. The devices stay until the next construction, so handles still open keep a
// valid device pointer and can still be closed here.
FakeLibusb::~FakeLibusb() { bus().held = false; }

void FakeLibusb::addDevice(std::uint16_t vid, std::uint16_t pid, std::string product) {
    std::lock_guard l(bus().m);
    bus().devices.push_back(std::make_unique<Device>(Device{vid, pid, std::move(product)}));
}

// The error stays in force for each later init until it is replaced or a new FakeLibusb resets it;
// 0 lets init succeed again.
void FakeLibusb::failInit(int error) {
    std::lock_guard l(bus().m);
    bus().initError = error;
}

int FakeLibusb::contextsMade() const {
    std::lock_guard l(bus().m);
    return bus().contextsMade;
}

int FakeLibusb::openDevices() const {
    std::lock_guard l(bus().m);
    return static_cast<int>(bus().handles.size());
}

}  // namespace bmtest

// ---------------------------------------------------------------------------------------------
// The libusb functions the transport calls.

int libusb_init(libusb_context** ctx) {
    Bus& b = bus();
    if (b.held) {
        // An empty thread is started and joined just to learn whether one can be started at all;
        // if not, init fails with errno set to EAGAIN.
        std::optional<std::thread> monitor = bm::tryStartThread([] {});
        if (!monitor) {
            errno = EAGAIN;
            return LIBUSB_ERROR_OTHER;
        }
        monitor->join();
        std::lock_guard l(b.m);
        if (b.initError != 0) {
            // Clears any stale errno, so the injected error cannot be mistaken for the thread
            // failure above.
            errno = 0;
            return b.initError;
        }
    }
    const int rc = SYSTEM(libusb_init)(ctx);
    if (b.held && rc == LIBUSB_SUCCESS) {
        std::lock_guard l(b.m);
        ++b.contextsMade;
    }
    return rc;
}

ssize_t libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
    Bus& b = bus();
    if (!b.held) return SYSTEM(libusb_get_device_list)(ctx, list);
    // The context is asked as the system's would be, so a dead one still fails here.
    libusb_device** system = nullptr;
    const ssize_t n = SYSTEM(libusb_get_device_list)(ctx, &system);
    if (n < 0) return n;
    SYSTEM(libusb_free_device_list)(system, 1);
    std::lock_guard l(b.m);
    // One extra slot holds the terminating null: two devices take three slots, and the call
    // returns 2.
    auto* out = new libusb_device*[b.devices.size() + 1];
    for (std::size_t i = 0; i < b.devices.size(); ++i) out[i] = reinterpret_cast<libusb_device*>(b.devices[i].get());
    out[b.devices.size()] = nullptr;
    b.lists.insert(out);
    *list = out;
    return static_cast<ssize_t>(b.devices.size());
}

void libusb_free_device_list(libusb_device** list, int unrefDevices) {
    Bus& b = bus();
    {
        std::lock_guard l(b.m);
        // Only arrays recorded by the list call are deleted here. The unref flag has no effect on
        // them, since the bus owns the devices.
        if (b.lists.erase(list)) {
            delete[] list;
            return;
        }
    }
    SYSTEM(libusb_free_device_list)(list, unrefDevices);
}

int libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
    if (!bus().isDevice(dev)) return SYSTEM(libusb_get_device_descriptor)(dev, desc);
    const auto* d = reinterpret_cast<const Device*>(dev);
    *desc = libusb_device_descriptor{};
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->idVendor = d->vid;
    desc->idProduct = d->pid;
    // A nonzero index tells the caller that a product string exists; the indexes left at zero mean
    // no string.
    desc->iProduct = 2;
    desc->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
}

int libusb_open(libusb_device* dev, libusb_device_handle** handle) {
    Bus& b = bus();
    if (!b.isDevice(dev)) return SYSTEM(libusb_open)(dev, handle);
    // Each open makes its own handle, so opening one device twice counts as two until both are
    // closed.
    auto* h = new Handle{reinterpret_cast<const Device*>(dev)};
    std::lock_guard l(b.m);
    b.handles.insert(h);
    *handle = reinterpret_cast<libusb_device_handle*>(h);
    return LIBUSB_SUCCESS;
}

void libusb_close(libusb_device_handle* handle) {
    Bus& b = bus();
    Handle* h = b.handle(handle);
    if (!h) return SYSTEM(libusb_close)(handle);
    std::lock_guard l(b.m);
    b.handles.erase(h);
    delete h;
}

int libusb_set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) {
    return bus().handle(handle) ? LIBUSB_SUCCESS : SYSTEM(libusb_set_auto_detach_kernel_driver)(handle, enable);
}

int libusb_get_configuration(libusb_device_handle* handle, int* config) {
    if (!bus().handle(handle)) return SYSTEM(libusb_get_configuration)(handle, config);
    *config = 1;
    return LIBUSB_SUCCESS;
}

int libusb_set_configuration(libusb_device_handle* handle, int config) {
    return bus().handle(handle) ? LIBUSB_SUCCESS : SYSTEM(libusb_set_configuration)(handle, config);
}

int libusb_claim_interface(libusb_device_handle* handle, int number) {
    return bus().handle(handle) ? LIBUSB_SUCCESS : SYSTEM(libusb_claim_interface)(handle, number);
}

int libusb_release_interface(libusb_device_handle* handle, int number) {
    return bus().handle(handle) ? LIBUSB_SUCCESS : SYSTEM(libusb_release_interface)(handle, number);
}

int libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index, unsigned char* data, int length) {
    const Handle* h = bus().handle(handle);
    if (!h) return SYSTEM(libusb_get_string_descriptor_ascii)(handle, index, data, length);
    const std::string& name = h->device->product;
    // Leaves room for the terminating zero, so length must be at least 1. A 12-character name with
    // length 8 copies 7 characters and returns 7.
    const int n = std::min(static_cast<int>(name.size()), length - 1);
    std::memcpy(data, name.data(), static_cast<std::size_t>(n));
    data[n] = 0;
    return n;
}

int libusb_control_transfer(libusb_device_handle* handle, uint8_t requestType, uint8_t request, uint16_t value,
                            uint16_t index, unsigned char* data, uint16_t length, unsigned int timeout) {
    if (!bus().handle(handle))
        return SYSTEM(libusb_control_transfer)(handle, requestType, request, value, index, data, length, timeout);
    // Reads come back as zeros and written data is dropped; both report the full length as
    // transferred.
    if ((requestType & LIBUSB_ENDPOINT_IN) && length > 0) std::memset(data, 0, length);
    return length;
}

int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                         int* transferred, unsigned int timeout) {
    if (!bus().handle(handle)) return SYSTEM(libusb_bulk_transfer)(handle, endpoint, data, length, transferred, timeout);
    // Inbound reads time out at once with no bytes, without waiting for the given timeout;
    // outbound data is accepted whole.
    if (endpoint & LIBUSB_ENDPOINT_IN) {
        *transferred = 0;
        return LIBUSB_ERROR_TIMEOUT;
    }
    *transferred = length;
    return LIBUSB_SUCCESS;
}

libusb_transfer* libusb_alloc_transfer(int isoPackets) {
    Bus& b = bus();
    // There is no object to look up yet, so the flag decides. The transfer is then remembered, and
    // stays with the bus even after the flag drops.
    if (!b.held) return SYSTEM(libusb_alloc_transfer)(isoPackets);
    const std::size_t bytes = sizeof(libusb_transfer) + sizeof(libusb_iso_packet_descriptor) * static_cast<std::size_t>(isoPackets);
    auto* t = static_cast<libusb_transfer*>(std::calloc(1, bytes));
    std::lock_guard l(b.m);
    b.transfers.insert(t);
    return t;
}

void libusb_free_transfer(libusb_transfer* transfer) {
    Bus& b = bus();
    {
        std::lock_guard l(b.m);
        if (b.transfers.erase(transfer)) {
            std::free(transfer);
            return;
        }
    }
    SYSTEM(libusb_free_transfer)(transfer);
}

int libusb_submit_transfer(libusb_transfer* transfer) {
    Bus& b = bus();
    if (!b.ownsTransfer(transfer)) return SYSTEM(libusb_submit_transfer)(transfer);
    std::lock_guard l(b.m);
    // Nothing here completes a queued transfer with data; only a cancel takes it out.
    b.queued.insert(transfer);
    return LIBUSB_SUCCESS;
}

int libusb_cancel_transfer(libusb_transfer* transfer) {
    Bus& b = bus();
    if (!b.ownsTransfer(transfer)) return SYSTEM(libusb_cancel_transfer)(transfer);
    std::lock_guard l(b.m);
    // A transfer not in flight, such as one already cancelled, is refused, so it cannot enter the
    // done queue twice.
    if (!b.queued.erase(transfer)) return LIBUSB_ERROR_NOT_FOUND;
    transfer->status = LIBUSB_TRANSFER_CANCELLED;
    transfer->actual_length = 0;
    // The callback is left to the event loop, as libusb cancels asynchronously.
    b.done.push_back(transfer);
    b.completions.notify_all();
    return LIBUSB_SUCCESS;
}

int libusb_handle_events_timeout_completed(libusb_context* ctx, timeval* tv, int* completed) {
    Bus& b = bus();
    std::deque<libusb_transfer*> ready;
    {
        std::unique_lock l(b.m);
        // Pending transfers keep the loop here after the bus is let go, so their cancellations
        // still get callbacks. The mutex is released first because the system's call may block.
        if (!b.held && b.queued.empty() && b.done.empty()) {
            l.unlock();
            return SYSTEM(libusb_handle_events_timeout_completed)(ctx, tv, completed);
        }
        const auto wait = std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
        // Releases the mutex while waiting, so a cancel can get in. The predicate catches
        // transfers finished before the wait began and ignores spurious wakeups.
        b.completions.wait_for(l, wait, [&] { return !b.done.empty(); });
        ready.swap(b.done);
    }
    // Runs without the mutex, because a callback may submit or free a transfer, and those
    // functions lock it. After a timeout the list is empty and the call still succeeds.
    for (libusb_transfer* t : ready) t->callback(t);
    return LIBUSB_SUCCESS;
}
