// Reading a setting is served from memory: no file is touched, whatever the file's size.
#include <benchmark/benchmark.h>

#include "quillet/platform/defaults_store.h"
#include "testing/temp_folder.h"

namespace quillet::platform {
namespace {

// A store of `range(0)` stored keys beside a few registered defaults.
struct Fixture {
  testing::TempFolder folder{"quillet-defaults-bench"};
  DefaultsStore store;

  explicit Fixture(int64_t keys) : store(folder / "preferences.json") {
    store.registerDefaults({{"helperPort", int64_t{52849}}, {"pageZoom", 1.0}});
    std::map<std::string, std::optional<DefaultsValue>> values;
    for (int64_t i = 0; i < keys; ++i) values["key" + std::to_string(i)] = DefaultsValue("value " + std::to_string(i));
    store.update(values);
  }
};

void BM_ReadRegisteredDefault(benchmark::State& state) {
  Fixture f(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(f.store.intValue("helperPort"));
}
BENCHMARK(BM_ReadRegisteredDefault)->Arg(10)->Arg(1000);

void BM_ReadStoredText(benchmark::State& state) {
  Fixture f(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(f.store.stringValue("key7"));
}
BENCHMARK(BM_ReadStoredText)->Arg(10)->Arg(1000);

// Writing, for comparison: each write reaches the disk (fsync) before it returns.
void BM_WriteInt(benchmark::State& state) {
  Fixture f(10);
  int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(f.store.set("counter", ++i));
}
BENCHMARK(BM_WriteInt);

}  // namespace
}  // namespace quillet::platform
