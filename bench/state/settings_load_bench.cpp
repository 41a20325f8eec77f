// Loading a settings file against its number of keys: the store alone, and the store with the
// whole AppState load on top. Both should grow linearly (see the fitted complexity); a file of
// 100,000 keys once took 35 s.
#include "platform/defaults_store.h"
#include "platform/log.h"
#include "state/app_state.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// A settings file of the program's own keys (a default save) followed by `extra` unknown ones.
class SettingsFile {
public:
    explicit SettingsFile(std::int64_t extra) {
        char pattern[] = "/tmp/bm_settings_bench_XXXXXX";
        dir_ = ::mkdtemp(pattern) ? pattern : "/tmp";
        path_ = dir_ + "/settings.json";
        {
            bm::DefaultsStore store(path_);
            bm::AppState(store).saveSettings();
        }
        bm::DefaultsStore store(path_);
        for (std::int64_t i = 0; i < extra; ++i) store.setInteger("extra" + std::to_string(i), i);
        store.flush();
    }
    ~SettingsFile() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string dir_, path_;
};

void BM_StoreLoad(benchmark::State& state) {
    const SettingsFile file(state.range(0));
    for (auto _ : state) {
        bm::DefaultsStore store(file.path(), /*readOnly=*/true);
        benchmark::DoNotOptimize(store.contains("settingsSaved"));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_StoreLoad)->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_StoreAndAppStateLoad(benchmark::State& state) {
    const SettingsFile file(state.range(0));
    bm::setLogSink([](std::string_view) {});
    for (auto _ : state) {
        bm::DefaultsStore store(file.path(), /*readOnly=*/true);
        bm::AppState app(store);
        benchmark::DoNotOptimize(app.fftSize.get());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_StoreAndAppStateLoad)->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
