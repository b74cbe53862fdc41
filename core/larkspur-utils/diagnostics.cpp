#include "larkspur-utils/diagnostics.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace larkspur {
namespace {

// Lines up to this size are formed on the stack; longer ones take heap memory when there
// is some and are cut to this size when there is none.
constexpr size_t kStackLine = 2048;

int thread_label(char* out, size_t size) noexcept {
  // The pthread handle printed as an address, as the prefix shows it.
  return std::snprintf(out, size, "%#lx", static_cast<unsigned long>(pthread_self()));
}

}  // namespace

const char* source_base_name(const char* path) noexcept {
  if (path == nullptr) return "";
  if (const char* slash = std::strrchr(path, '/')) return slash + 1;
  if (const char* backslash = std::strrchr(path, '\\')) return backslash + 1;
  return path;
}

std::string current_thread_label() {
  char label[32];
  thread_label(label, sizeof label);
  return label;
}

void write_diagnostic(const char* file, int line, const char* function, const char* format, ...) noexcept {
  char label[32];
  thread_label(label, sizeof label);
  char stack[kStackLine];
  const int prefix = std::snprintf(stack, sizeof stack, "Thread %s:%s:%d:%s(): ", label, source_base_name(file),
                                   line, function ? function : "");
  if (prefix < 0) return;
  const size_t head = static_cast<size_t>(prefix) < sizeof stack ? static_cast<size_t>(prefix) : sizeof stack - 1;

  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int body = std::vsnprintf(stack + head, sizeof stack - head, format, copy);
  va_end(copy);
  char* text = stack;
  size_t length = head + (body > 0 ? static_cast<size_t>(body) : 0);
  if (length + 2 > sizeof stack) {
    // Too long for the stack: the whole line on the heap, or the cut line without it.
    char* heap = static_cast<char*>(std::malloc(length + 2));
    if (heap != nullptr) {
      std::memcpy(heap, stack, head);
      std::vsnprintf(heap + head, length + 1 - head, format, args);
      text = heap;
    } else {
      length = sizeof stack - 2;
    }
  }
  va_end(args);
  text[length] = '\n';
  std::fwrite(text, 1, length + 1, stderr);
  if (text != stack) std::free(text);
}

}  // namespace larkspur
