// libFuzzer target: the settings file as the store loads, reads, rewrites and sets aside it.
// An input starting with 'D' stands for a deeply nested file: bytes 1-3 give the depth (at most
// 300,000), the rest is what follows the brackets. Files live on tmpfs when there is one, where
// the store's fsync costs nothing.
#include "platform/defaults_store.h"
#include "platform/log.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path dir = [] {
        bm::setLogSink([](std::string_view) {});
        std::string tmpl = fs::is_directory("/dev/shm") ? "/dev/shm/bm-settings-fuzz-XXXXXX" : "/tmp/bm-settings-fuzz-XXXXXX";
        const char* made = ::mkdtemp(tmpl.data());
        if (made == nullptr) std::abort();
        static const std::string made_ = made;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(made_, ec);
        });
        return fs::path(made);
    }();
    std::string text;
    if (size >= 4 && data[0] == 'D') {
        const std::size_t depth = (data[1] | (data[2] << 8) | (std::size_t(data[3]) << 16)) % 300001;
        text = "{\"deep\": " + std::string(depth, '[') + std::string(depth, ']');
        text.append(reinterpret_cast<const char*>(data) + 4, size - 4);
    } else {
        text.assign(reinterpret_cast<const char*>(data), size);
    }
    const fs::path file = dir / "settings.json";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    {
        const bm::DefaultsStore readOnly(file.string(), /*readOnly=*/true);
        for (const auto& key : readOnly.keys()) {
            (void)readOnly.kind(key);
            (void)readOnly.integer(key);
            (void)readOnly.doubleValue(key);
            (void)readOnly.boolean(key);
            (void)readOnly.string(key);
            (void)readOnly.doubleArray(key);
        }
    }
    {
        bm::DefaultsStore store(file.string());
        store.setInteger("fuzzed", 1);
        (void)store.flush();  // writes back whatever loaded
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove(entry.path(), ec);
    return 0;
}
