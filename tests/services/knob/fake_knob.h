#pragma once
// The tuning knob behind a fake HID layer: reports the test queues are read as the knob's input,
// output reports (the LEDs) are kept, and the backend lists and opens the knobs attached.
#include "services/knob/hid_backend.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bmtest {

using KnobReport = std::vector<std::uint8_t>;

struct FakeKnob {
    std::deque<KnobReport> input;
    std::vector<KnobReport> output;  // every output report, report ID first
    bool gone = false;
    std::string product = "RC-28", serial = "0123";
};

class FakeKnobDevice final : public bm::HidDevice {
public:
    explicit FakeKnobDevice(std::shared_ptr<FakeKnob> k) : k_(std::move(k)) {}
    int readReport(std::uint8_t* buffer, std::size_t size) override {
        if (k_->gone) return -1;
        if (k_->input.empty()) return 0;
        KnobReport r = k_->input.front();
        k_->input.pop_front();
        const std::size_t n = std::min(size, r.size());
        std::copy_n(r.begin(), n, buffer);
        return static_cast<int>(n);
    }
    void writeReport(const std::uint8_t* data, std::size_t size) override { k_->output.emplace_back(data, data + size); }
    std::string product() override { return k_->product; }
    std::string serial() override { return k_->serial; }

private:
    std::shared_ptr<FakeKnob> k_;
};

struct FakeKnobBackend final : bm::HidBackend {
    std::map<std::string, std::shared_ptr<FakeKnob>>* attached;
    bool* refuseOpen;
    bool init(std::string&) override { return true; }
    std::vector<std::string> enumerate(std::uint16_t vendor, std::uint16_t product) override {
        std::vector<std::string> out;
        if (vendor != 0x0C26 || product != 0x001E) return out;
        for (auto& [path, knob] : *attached) out.push_back(path);
        return out;
    }
    std::unique_ptr<bm::HidDevice> open(const std::string& path, std::string& error) override {
        if (*refuseOpen || !attached->count(path)) {
            error = "Permission denied";
            return nullptr;
        }
        return std::make_unique<FakeKnobDevice>(attached->at(path));
    }
};

}  // namespace bmtest
