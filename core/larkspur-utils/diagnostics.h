// The core's diagnostic line: one line on standard error, prefixed with the calling
// thread, the source file's base name, the line and the function:
//   "Thread 0x7f..:file.cpp:42:function(): message"
// Each call site decides whether to write; the writer has no level of its own. Writing
// never throws and needs no heap memory for lines of ordinary length, so it is safe on
// paths that report a failed allocation.
#pragma once

#include <string>

namespace larkspur {

// Text after the last '/' of `path`, else after the last '\\', else the whole path.
const char* source_base_name(const char* path) noexcept;

// The calling thread's identifier as printed in the prefix.
std::string current_thread_label();

// Writes the prefix and the formatted message with one write, then a newline.
void write_diagnostic(const char* file, int line, const char* function, const char* format, ...) noexcept
    __attribute__((format(printf, 4, 5)));

}  // namespace larkspur

#define LARKSPUR_LOG(...) ::larkspur::write_diagnostic(__FILE__, __LINE__, __func__, __VA_ARGS__)
