// The process-wide record through which a background download of the More Accurate model
// would report its progress to the windows. Nothing in the application starts such a
// download, so the bars it feeds stay hidden. Main loop only.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quillet {

class ModelAutoDownload {
 public:
  static ModelAutoDownload& shared();

  // Set at launch: hands each value to the model download bar of every main window; none
  // hides the bars.
  std::function<void(std::optional<double>)> onProgress;
  // The fraction done while a download runs (0 to 1).
  std::optional<double> current;
  // The More Accurate option's id.
  const std::string id;
  bool running = false;

 private:
  ModelAutoDownload();
};

}  // namespace quillet
