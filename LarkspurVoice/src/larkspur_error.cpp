/*
 * Translates in both directions: negative result codes of the core become LarkspurError
 * exceptions, and a stored exception of whatever type becomes a message.
 */
#include "larkspur/voice/larkspur_error.h"

#include <string>

namespace larkspur::voice {

void checkError(int32_t code) {
  switch (code) {
    case -1:
      throw LarkspurError::unknown("Unknown error");
    case -2:
      throw LarkspurError::invalidHandle("Invalid handle");
    case -3:
      throw LarkspurError::invalidArgument("Invalid argument");
    case -4:
      throw LarkspurError::busy("A streaming reply is in flight. Finish it with endInput(), or drop it with cancelStream().");
    default:
      // Zero and positive codes are results and return normally.
      if (code < 0) throw LarkspurError::custom("Unknown error code: " + std::to_string(code), code);
  }
}

std::string describeError(const std::exception_ptr& error) {
  if (!error) return "Unknown error";
  try {
    // An exception_ptr can only be examined by throwing it again; the handlers go from most
    // specific to least.
    std::rethrow_exception(error);
  } catch (const LarkspurError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

}  // namespace larkspur::voice
