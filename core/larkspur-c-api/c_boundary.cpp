#include "larkspur-c-api/c_boundary.h"

#include "larkspur-utils/diagnostics.h"

namespace larkspur {

void log_boundary_failure(const char* failure, const char* message) noexcept {
  LARKSPUR_LOG("%s: %s\n", failure ? failure : "", message ? message : "");
}

}  // namespace larkspur
