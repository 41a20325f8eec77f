// Loading a settings file against its number of keys: the store alone, and the store with the
// whole AppState load on top. Both should grow linearly (see the fitted complexity); a file of
// 100,000 keys once took 35 s. Then hostile files of as many keys: keys crafted to share one
// value of an unkeyed hash (once 23-33 s), and keys all inside one nested object (once 13-16 s).
#include "platform/defaults_store.h"
#include "platform/log.h"
#include "state/app_state.h"
#include "support/colliding_keys.h"
#include "support/program.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// A settings file of the program's own keys (a default save) followed by `extra` unknown ones.
class SettingsFile {
public:
    explicit SettingsFile(std::int64_t extra) {
        {
            bm::DefaultsStore store(path_);
            bm::AppState(store).saveSettings();
        }
        bm::DefaultsStore store(path_);
        for (std::int64_t i = 0; i < extra; ++i) store.setInteger("extra" + std::to_string(i), i);
        store.flush();
    }
    const std::string& path() const { return path_; }

private:
    bmtest::TempDir dir_;
    std::string path_ = dir_.path() + "/settings.json";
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

// A file of `count` keys written as text: ordinary or colliding names, at the top level or all
// inside one nested object.
class HostileFile {
public:
    HostileFile(std::size_t count, bool colliding, bool nested) {
        std::vector<std::string> keys;
        if (colliding) {
            keys = bmtest::collidingKeys(count);
        } else {
            for (std::size_t i = 0; i < count; ++i) keys.push_back("key" + std::to_string(i));
        }
        std::string object = "{";
        for (std::size_t i = 0; i < keys.size(); ++i) object += (i ? ",\n\"" : "\"") + keys[i] + "\": " + std::to_string(i);
        object += "}";
        std::ofstream(path_) << (nested ? "{\"nested\": " + object + ", \"settingsSaved\": true}" : object);
    }
    const std::string& path() const { return path_; }

private:
    bmtest::TempDir dir_;
    std::string path_ = dir_.path() + "/settings.json";
};

// range(0): 0 ordinary keys, 1 colliding keys, 2 ordinary keys in one nested object.
void BM_StoreLoadHostile(benchmark::State& state) {
    const HostileFile file(100000, state.range(0) == 1, state.range(0) == 2);
    state.SetLabel(state.range(0) == 0 ? "ordinary" : state.range(0) == 1 ? "colliding" : "one nested object");
    for (auto _ : state) {
        bm::DefaultsStore store(file.path(), /*readOnly=*/true);
        benchmark::DoNotOptimize(store.contains("settingsSaved"));
    }
}
BENCHMARK(BM_StoreLoadHostile)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
