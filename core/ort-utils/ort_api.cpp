/*
 * Fetches the runtime's function table once and turns a failed status into a diagnostic and false.
 */
#include "ort-utils/ort_api.h"

#include "larkspur-utils/diagnostics.h"

namespace larkspur {

const OrtApi* ort_api() {
  static const OrtApi* api = OrtGetApiBase()->GetApi(kOrtApiVersion);
  return api;
}

bool ort_status_ok(const OrtApi* api, OrtStatus* status, const char* file, int line, const char* function) {
  if (status == nullptr) return true;
  // The message belongs to the status, so it is written before the release.
  write_diagnostic(file, line, function, "ORT Error: %s", api->GetErrorMessage(status));
  api->ReleaseStatus(status);
  return false;
}

}  // namespace larkspur
