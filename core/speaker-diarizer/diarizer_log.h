// Diagnostic lines of the diarizer on standard error, with the core library's
// "Thread <id>:<file>:<line>:<function>(): " prefix.
#pragma once

#include <string>

namespace zezizirad {

void diarizer_log(const char* file, int line, const char* function, const std::string& message);

}  // namespace zezizirad

#define ZEZ_LOG(message) ::zezizirad::diarizer_log(__FILE__, __LINE__, __func__, (message))
