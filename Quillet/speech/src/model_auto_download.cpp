/*
 * Provides one process-wide record whose id starts as the v2 Parakeet variant's.
 */
#include "quillet/speech/model_auto_download.h"

#include "quillet/speech_catalogue.h"

namespace quillet {

ModelAutoDownload::ModelAutoDownload() : id(ParakeetVariant::v2().id) {}

ModelAutoDownload& ModelAutoDownload::shared() {
  // Never deleted, so it stays valid during static destruction.
  static ModelAutoDownload* record = new ModelAutoDownload();
  return *record;
}

}  // namespace quillet
