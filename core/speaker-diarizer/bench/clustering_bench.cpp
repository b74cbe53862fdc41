// Speed of the speaker clustering on meeting-sized inputs: hard VBx clustering of 3,000
// embeddings (1,000 chunks of 3 local speakers, about an hour of meeting at the engine's
// chunk step), and the centroid linkage that dominates it, against the full-scan form.
//
// The clustering trains on the embeddings of local speakers active long enough in their
// chunk: "meeting_3000_1666_trained" has one silent slot per chunk and a second speaker in
// two chunks of three (1,666 trained), "all_3000_trained" has three speakers in every chunk.
// Each case runs several repetitions and reports their min, median and max; goal for the
// all-trained case: under 0.4 s.
#include "bench_extremes.h"
#include "speaker-diarizer/clustering_test_data.h"
#include "speaker-diarizer/hard_vbx.h"
#include "speaker-diarizer/linkage.h"
#include "speaker-diarizer/linkage_reference.h"
#include "speaker-diarizer/training_filter.h"

#include <benchmark/benchmark.h>

namespace zezizirad {
namespace {

constexpr int kChunks = 1000;
constexpr int kSlots = 3;
constexpr int kFrames = 589;
constexpr int kSpeakers = 6;

// A meeting of six speakers taking turns: each chunk hears the current speaker and, in two
// chunks of three, the next one as well; the third slot is silent. With `all_slots` every
// slot speaks (three speakers per chunk), so every embedding is trained on.
testing::Meeting meeting(bool all_slots) {
  std::vector<std::vector<int>> who(kChunks);
  for (int c = 0; c < kChunks; ++c) {
    const int a = (c / 30) % kSpeakers;
    const int b = (a + 1) % kSpeakers;
    const int d = (a + 3) % kSpeakers;
    who[c] = all_slots ? std::vector<int>{a, b, d} : std::vector<int>{a, c % 3 ? b : -1, -1};
  }
  return testing::make_meeting(who, kFrames, 5, 0.02f, kSpeakers);
}

int training_count(const testing::Meeting& m) {
  std::vector<int> chunks, speakers;
  Eigen::MatrixXd train;
  filter_train::filter_embeddings_train(m.chunks, m.frames, m.slots, m.dim, m.embeddings.data(),
                                        m.segmentations.data(), 0.2, chunks, speakers, train);
  return static_cast<int>(train.rows());
}

void hard_vbx(benchmark::State& state, bool all_slots) {
  const plda_vbx::PldaModel plda = testing::shipped_plda();
  const testing::Meeting m = meeting(all_slots);
  const clustering_vbx::VbxClusteringParams params;
  std::vector<std::int32_t> out;
  for (auto _ : state) {
    clustering_vbx::vbx_clustering_hard(plda, params, m.chunks, m.frames, m.slots, m.dim,
                                        m.embeddings.data(), m.segmentations.data(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["embeddings"] = m.chunks * m.slots;
  state.counters["trained"] = training_count(m);
  state.counters["clusters"] = *std::max_element(out.begin(), out.end()) + 1;
}

void repeated(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)
      ->Apply(quillet::bench::extremes);
}

BENCHMARK_CAPTURE(hard_vbx, meeting_3000_1666_trained, false)->Apply(repeated);
BENCHMARK_CAPTURE(hard_vbx, all_3000_trained, true)->Apply(repeated);

// Condensed distances of the first n length-normalised embeddings of the all-slots meeting.
std::vector<double> distances(int n) {
  const testing::Meeting m = meeting(true);
  std::vector<double> points(static_cast<std::size_t>(n) * m.dim);
  for (int i = 0; i < n; ++i) {
    double norm = 0.0;
    for (int d = 0; d < m.dim; ++d) norm += double(m.embeddings[i * m.dim + d]) * m.embeddings[i * m.dim + d];
    for (int d = 0; d < m.dim; ++d) points[i * m.dim + d] = m.embeddings[i * m.dim + d] / std::sqrt(norm);
  }
  std::vector<double> condensed;
  scipy_linkage::pdist_euclidean(points, n, m.dim, condensed);
  return condensed;
}

void pdist(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const testing::Meeting m = meeting(true);
  std::vector<double> points(m.embeddings.begin(), m.embeddings.begin() + static_cast<std::ptrdiff_t>(n) * m.dim);
  std::vector<double> condensed;
  for (auto _ : state) {
    scipy_linkage::pdist_euclidean(points, n, m.dim, condensed);
    benchmark::DoNotOptimize(condensed.data());
  }
  state.SetComplexityN(n);
}
BENCHMARK(pdist)->Arg(500)->Arg(1000)->Arg(2000)->Arg(3000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oNSquared);

std::vector<double> linkage_of(const std::vector<double>& condensed, int n) {
  std::vector<double> tree;
  scipy_linkage::linkage_centroid_naive(condensed, n, tree);
  return tree;
}

// `linkage` is the linkage under test: ours, or the full scan at every step.
void centroid_linkage(benchmark::State& state,
                      std::vector<double> (*linkage)(const std::vector<double>&, int)) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<double> condensed = distances(n);
  for (auto _ : state) benchmark::DoNotOptimize(linkage(condensed, n).data());
  state.SetComplexityN(n);
}
BENCHMARK_CAPTURE(centroid_linkage, lazy_nearest, &linkage_of)
    ->Arg(500)->Arg(1000)->Arg(2000)->Arg(3000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oNSquared);
BENCHMARK_CAPTURE(centroid_linkage, full_scan,
                  +[](const std::vector<double>& d, int n) { return testing::reference_linkage(d, n); })
    ->Arg(250)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oNCubed);

}  // namespace
}  // namespace zezizirad
