// Download benchmarks: the reference every download path is paired with (libcurl alone,
// writing a new file through stdio), and a runner that times several paths in turn in one
// process. Every path writes a file that does not exist yet: what a run wrote is deleted
// after it, outside the timing, so that no path pays for truncating or deleting a large file
// while the others do not, nor writes beside another path's dirty pages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quillet::platform::testing {

// Downloads `url` into `file` with libcurl alone: one easy handle, libcurl's own fwrite to a
// stdio FILE, the receive buffer size that the HTTP client uses, no proxy. Returns the bytes
// received, or -1 when the transfer failed.
std::int64_t bareLibcurlDownload(const std::string& url, const std::filesystem::path& file);

// One way of downloading the benchmark's file. `run` is timed and returns false when it
// failed; `removeOutput` runs before and after each run, untimed, and deletes what it wrote.
struct DownloadPath {
  std::string name;
  std::function<bool()> run;
  std::function<void()> removeOutput;
};

// The reference path: bareLibcurlDownload() of `url` into `file`, which must then hold
// `bytes` bytes; `file` is deleted around each run.
DownloadPath bareLibcurlPath(const std::string& url, const std::filesystem::path& file, std::int64_t bytes);

// Seconds per round of one path, and its throughput against the first path of the same
// round (reference seconds / this path's seconds: 0.95 means 95 % of the reference's speed).
struct PathFigures {
  std::string name;
  std::vector<double> seconds;
  std::vector<double> ratios;
  double minSeconds() const;
  double medianSeconds() const;
  double maxSeconds() const;
  double minRatio() const;
  double medianRatio() const;
  double maxRatio() const;
};

// Runs every path once untimed, then once per round, `rounds` times, starting each round one
// path further on so that none always runs first; removeOutput runs before and after each
// run. Throws std::runtime_error when a path fails.
std::vector<PathFigures> timeInTurn(const std::vector<DownloadPath>& paths, int rounds);

// A table of min / median / max MB/s of `bytes` per path and the ratios to the first path,
// then each path's ratio in every round, in the order of the rounds.
std::string describeFigures(const std::vector<PathFigures>& figures, std::int64_t bytes);

}  // namespace quillet::platform::testing
