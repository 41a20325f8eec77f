// hidapi on hidraw: non-blocking reads, so every call returns at once on the main thread.
#include "services/knob/hid_backend.h"

#include <hidapi.h>

#include <cwchar>

namespace bm {

namespace {

// Reduces a wide string to printable ASCII, with '?' for each other character, so the result can
// go into a log line. Null gives an empty string.
std::string narrow(const wchar_t* text) {
    std::string out;
    if (!text) return out;
    for (; *text; ++text) out += (*text >= 0x20 && *text < 0x7F) ? static_cast<char>(*text) : '?';
    return out;
}

class HidapiDevice final : public HidDevice {
public:
    // Takes ownership of the handle, which the destructor closes. In non-blocking mode hid_read
    // returns 0 when no report waits, which is what readReport() promises.
    explicit HidapiDevice(hid_device* d) : d_(d) { hid_set_nonblocking(d_, 1); }
    ~HidapiDevice() override { hid_close(d_); }
    int readReport(std::uint8_t* buffer, std::size_t size) override { return hid_read(d_, buffer, size); }
    void writeReport(const std::uint8_t* data, std::size_t size) override { hid_write(d_, data, size); }
    std::string product() override { return property(&hid_get_product_string); }
    std::string serial() override { return property(&hid_get_serial_number_string); }

private:
    std::string property(int (*get)(hid_device*, wchar_t*, size_t)) {
        wchar_t buf[128] = {};
        // Asking for 127 of the 128 zeroed elements keeps the last one zero, so narrow() finds an
        // end even if the text fills the buffer. A failed query looks the same as a device without
        // the string.
        if (get(d_, buf, 127) != 0) return {};
        return narrow(buf);
    }
    hid_device* d_;
};

class HidapiBackend final : public HidBackend {
public:
    ~HidapiBackend() override {
        if (initialised_) hid_exit();
    }
    bool init(std::string& error) override {
        // Once initialised, further calls skip hid_init() and succeed. After a failure the flag
        // stays false, so a later call tries again and the destructor skips hid_exit().
        if (!initialised_ && hid_init() != 0) {
            error = narrow(hid_error(nullptr));
            return false;
        }
        initialised_ = true;
        return true;
    }
    std::vector<std::string> enumerate(std::uint16_t vendor, std::uint16_t product) override {
        std::vector<std::string> paths;
        hid_device_info* list = hid_enumerate(vendor, product);
        for (hid_device_info* d = list; d; d = d->next)
            if (d->path) paths.emplace_back(d->path);
        // The paths were copied into strings above, so the list can go.
        hid_free_enumeration(list);
        return paths;
    }
    std::unique_ptr<HidDevice> open(const std::string& path, std::string& error) override {
        hid_device* d = hid_open_path(path.c_str());
        if (!d) {
            error = narrow(hid_error(nullptr));
            // The caller prints this text, so it must not be empty.
            if (error.empty()) error = "permission denied or device busy";
            return nullptr;
        }
        return std::make_unique<HidapiDevice>(d);
    }

private:
    bool initialised_ = false;
};

}  // namespace

std::unique_ptr<HidBackend> makeHidapiBackend() { return std::make_unique<HidapiBackend>(); }

}  // namespace bm
