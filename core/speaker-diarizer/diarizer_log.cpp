/*
 * Writes one diagnostic line to standard error in a single fprintf call, with the file's directory
 * stripped.
 */
#include "speaker-diarizer/diarizer_log.h"

#include <cstdio>
#include <locale>
#include <sstream>
#include <thread>

namespace zezizirad {

void diarizer_log(const char* file, int line, const char* function, const std::string& message) {
  std::ostringstream thread;
  // The classic locale keeps digit grouping out of the thread id.
  thread.imbue(std::locale::classic());
  thread << std::this_thread::get_id();
  // std::string cannot be built from a null pointer, so null becomes empty text.
  std::string base(file ? file : "");
  const size_t slash = base.find_last_of('/');
  if (slash != std::string::npos) {
    base = base.substr(slash + 1);
  } else if (const size_t back = base.find_last_of('\\'); back != std::string::npos) {
    base = base.substr(back + 1);
  }
  std::fprintf(stderr, "Thread %s:%s:%d:%s(): %s\n", thread.str().c_str(), base.c_str(), line,
               function ? function : "", message.c_str());
}

}  // namespace zezizirad
