// The result of a platform operation: success, or a failure with a readable message.
#pragma once

#include <string>
#include <utility>

namespace quillet::platform {

class Status {
 public:
  enum class Code { kOk, kFailed, kPermissionDenied };

  Status() = default;
  static Status success() { return Status(); }
  static Status failed(std::string message) { return Status(Code::kFailed, std::move(message)); }
  static Status permissionDenied(std::string message) {
    return Status(Code::kPermissionDenied, std::move(message));
  }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  Code code_ = Code::kOk;
  std::string message_;
};

}  // namespace quillet::platform
