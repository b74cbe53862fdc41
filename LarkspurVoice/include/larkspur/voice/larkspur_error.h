// The speech package's one error type, and the rule that turns a core result code into it.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace larkspur::voice {

class LarkspurError : public std::exception {
 public:
  enum class Kind { unknown, invalidHandle, invalidArgument, busy, custom };

  static LarkspurError unknown(std::string message) { return {Kind::unknown, std::move(message), -1}; }
  static LarkspurError invalidHandle(std::string message) { return {Kind::invalidHandle, std::move(message), -2}; }
  static LarkspurError invalidArgument(std::string message) { return {Kind::invalidArgument, std::move(message), -3}; }
  static LarkspurError busy(std::string message) { return {Kind::busy, std::move(message), -4}; }
  static LarkspurError custom(std::string message, int32_t code) { return {Kind::custom, std::move(message), code}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // -1 to -4 for the first four kinds, the stored code for `custom`.
  int32_t errorCode() const { return code_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  LarkspurError(Kind kind, std::string message, int32_t code)
      : kind_(kind), message_(std::move(message)), code_(code) {}
  Kind kind_;
  std::string message_;
  int32_t code_;
};

// Returns for 0 and above; throws the matching LarkspurError for a negative code.
void checkError(int32_t code);

// The text of any error an event or a log line quotes: the message of a LarkspurError, the
// what() of another exception, "Unknown error" for anything else.
std::string describeError(const std::exception_ptr& error);

}  // namespace larkspur::voice
