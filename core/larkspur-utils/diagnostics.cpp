#include "larkspur-utils/diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <locale>
#include <sstream>
#include <thread>

namespace larkspur {

const char* source_base_name(const char* path) {
  if (path == nullptr) return "";
  if (const char* slash = std::strrchr(path, '/')) return slash + 1;
  if (const char* backslash = std::strrchr(path, '\\')) return backslash + 1;
  return path;
}

std::string current_thread_label() {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  // std::thread::id prints the pthread handle in decimal; the prefix shows it as an address.
  out << std::showbase << std::hex << static_cast<unsigned long>(pthread_self());
  return out.str();
}

void write_diagnostic(const char* file, int line, const char* function, const char* format, ...) {
  std::string prefix = "Thread " + current_thread_label() + ":" + source_base_name(file) + ":" +
                       std::to_string(line) + ":" + (function ? function : "") + "(): ";
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int body = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text = prefix;
  if (body > 0) {
    text.resize(prefix.size() + static_cast<size_t>(body) + 1);
    std::vsnprintf(text.data() + prefix.size(), static_cast<size_t>(body) + 1, format, args);
    text.resize(prefix.size() + static_cast<size_t>(body));
  }
  va_end(args);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
}

}  // namespace larkspur
