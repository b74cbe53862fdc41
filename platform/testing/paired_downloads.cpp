/*
 * Times several ways of downloading the same file against each other. timeInTurn() runs each path
 * once per round and stores its seconds and its ratio to the path at index 0, which is the
 * reference by position alone. describeFigures() turns those figures into text. bareLibcurlPath()
 * wraps the plain libcurl download as a path that a caller can put first.
 */
#include "testing/paired_downloads.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace quillet::platform::testing {
namespace {

// Takes a copy because sorting reorders it. An even count gives the mean of the middle two, so {4,
// 1, 3, 2} yields 2.5; no values yield 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double lowest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double highest(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

}  // namespace

std::int64_t bareLibcurlDownload(const std::string& url, const std::filesystem::path& file) {
  // Runs once per process, on the first call, and the result is kept: if it failed, later calls
  // return -1 too.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return -1;
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) return -1;
  CURL* easy = curl_easy_init();
  bool ok = easy != nullptr;
  curl_off_t bytes = -1;
  if (ok) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, out);  // libcurl's default writer: fwrite
    // Without a fail-on-error option, an HTTP error reply still ends in CURLE_OK and its body is
    // counted. The size comparison in bareLibcurlPath() is what rejects a body of another length.
    ok = curl_easy_perform(easy) == CURLE_OK;
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &bytes);
    curl_easy_cleanup(easy);
  }
  // fclose() writes out what stdio still buffers, so a full disk may show only here. It stands
  // first in the condition so that the file is closed after a failed transfer as well.
  ok = std::fclose(out) == 0 && ok;
  return ok ? static_cast<std::int64_t>(bytes) : -1;
}

DownloadPath bareLibcurlPath(const std::string& url, const std::filesystem::path& file, std::int64_t bytes) {
  // The lambdas hold copies of the arguments, so the path can outlive the caller's strings.
  return DownloadPath{"bare libcurl (stdio)", [url, file, bytes] { return bareLibcurlDownload(url, file) == bytes; },
                      [file] { std::filesystem::remove(file); }};
}

double PathFigures::minSeconds() const { return lowest(seconds); }
double PathFigures::medianSeconds() const { return median(seconds); }
double PathFigures::maxSeconds() const { return highest(seconds); }
double PathFigures::minRatio() const { return lowest(ratios); }
double PathFigures::medianRatio() const { return median(ratios); }
double PathFigures::maxRatio() const { return highest(ratios); }

std::vector<PathFigures> timeInTurn(const std::vector<DownloadPath>& paths, int rounds) {
  auto runOnce = [](const DownloadPath& path) {
    if (path.removeOutput) path.removeOutput();
    const auto start = std::chrono::steady_clock::now();
    if (!path.run()) throw std::runtime_error(path.name + " failed");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Its file goes at once, so that the next path does not write beside its dirty pages.
    if (path.removeOutput) path.removeOutput();
    return seconds;
  };
  // One untimed round first: whichever path ran first would otherwise pay for warming the
  // server's body and the connection's first use.
  for (const auto& p : paths) runOnce(p);
  std::vector<PathFigures> figures;
  for (const auto& p : paths) figures.push_back(PathFigures{p.name, {}, {}});
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> took(paths.size());
    for (std::size_t k = 0; k < paths.size(); ++k) {
      // Shifts the order by one each round: with three paths, round 0 runs 0, 1, 2 and round 1
      // runs 1, 2, 0. Times are stored by path, not by turn, so the ratios below compare the right
      // ones.
      const std::size_t i = (k + static_cast<std::size_t>(round)) % paths.size();
      took[i] = runOnce(paths[i]);
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
      figures[i].seconds.push_back(took[i]);
      // Needs the whole round finished, as the reference may have run last. A reference of 2.0 s
      // against 2.5 s here gives 0.8.
      figures[i].ratios.push_back(took[0] / took[i]);
    }
  }
  return figures;
}

std::string describeFigures(const std::vector<PathFigures>& figures, std::int64_t bytes) {
  const double mb = static_cast<double>(bytes) / 1e6;
  std::string out;
  char line[256];
  std::snprintf(line, sizeof line, "%-28s %10s %10s %10s   %s\n", "path", "min MB/s", "median", "max",
                "speed / reference: min median max");
  out += line;
  for (const auto& f : figures) {
    // Speed is the inverse of time, so the longest time gives the lowest speed: 500 MB in 2 to 4 s
    // prints a minimum of 125 and a maximum of 250 MB/s. The ratios are speeds already and keep
    // their order.
    std::snprintf(line, sizeof line, "%-28s %10.0f %10.0f %10.0f   %.3f %.3f %.3f (%zu rounds)\n", f.name.c_str(),
                  mb / f.maxSeconds(), mb / f.medianSeconds(), mb / f.minSeconds(), f.minRatio(), f.medianRatio(),
                  f.maxRatio(), f.seconds.size());
    out += line;
  }
  // Starts at 1 because the reference's ratios to itself say nothing.
  for (std::size_t i = 1; i < figures.size(); ++i) {
    out += "  per round, " + figures[i].name + ":";
    for (const double ratio : figures[i].ratios) {
      std::snprintf(line, sizeof line, " %.3f", ratio);
      out += line;
    }
    out += "\n";
  }
  return out;
}

}  // namespace quillet::platform::testing
