// Where the application's parts write their log lines: audiokit::log in the application,
// a recorder in tests.
#pragma once

#include <functional>
#include <string_view>

namespace quillet {

using LogLineFunction = std::function<void(std::string_view line)>;

}  // namespace quillet
