// Speed of the summon animation: the scene at a time, and one drawn frame of the fold on
// a 2560×1440 overlay with a 1280×800 window picture.
#include <benchmark/benchmark.h>

#include "animation/origami_painter.h"
#include "quillet/animation/origami_stage.h"

namespace quillet {
namespace {

const anim::Rect kMonitor{0, 0, 2560, 1440};
const anim::Rect kWindow{640, 320, 1280, 800};

void BM_SceneAtTime(benchmark::State& state) {
  OrigamiStage stage(kMonitor, 1);
  stage.dismissFlight(anim::Snapshot::filled(1280, 800, {0.2, 0.6, 1, 1}), anim::Rect{100, 10, 20, 20}, kWindow);
  double t = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(stage.sceneAt(t));
    t = t > 2.2 ? 0 : t + 1.0 / 60;
  }
}
BENCHMARK(BM_SceneAtTime);

// Frames at 60 per second through the fold (the part with the large sheet), each
// clearing and redrawing only what changed.
void BM_FoldFrame(benchmark::State& state) {
  OrigamiStage stage(kMonitor, 1);
  stage.dismissFlight(anim::Snapshot::filled(1280, 800, {0.2, 0.6, 1, 1}), std::nullopt, kWindow);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 2560, 1440);
  gtk::OrigamiPainter painter(kMonitor.height);
  double t = 0;
  for (auto _ : state) {
    painter.renderFrame(surface, stage.sceneAt(t));
    t = t > 0.84 ? 0 : t + 1.0 / 60;
  }
  cairo_surface_destroy(surface);
}
BENCHMARK(BM_FoldFrame)->Unit(benchmark::kMillisecond);

// The worst frame: the whole picture on the sheet at its first moment.
void BM_FlatFrame(benchmark::State& state) {
  OrigamiStage stage(kMonitor, 1);
  stage.dismissFlight(anim::Snapshot::filled(1280, 800, {0.2, 0.6, 1, 1}), std::nullopt, kWindow);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 2560, 1440);
  gtk::OrigamiPainter painter(kMonitor.height);
  for (auto _ : state) painter.renderFrame(surface, stage.sceneAt(0));
  cairo_surface_destroy(surface);
}
BENCHMARK(BM_FlatFrame)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillet
