#include "quillet/platform/system_log.h"

#include <syslog.h>

#include <mutex>

namespace quillet::platform {

void writeSystemLog(const std::string& identifier, std::string_view message) {
  // openlog keeps the pointer it is given: the identifier must outlive the process's logging.
  static std::once_flag once;
  static std::string ident;
  std::call_once(once, [&] {
    ident = identifier;
    ::openlog(ident.c_str(), LOG_PID, LOG_USER);
  });
  ::syslog(LOG_NOTICE, "%.*s", static_cast<int>(message.size()), message.data());
}

}  // namespace quillet::platform
