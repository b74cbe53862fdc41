/*
 * Builds the Pacing that reads the steady clock and waits by putting the calling thread to sleep.
 */
#include "larkspur/voice/pacing.h"

#include <chrono>
#include <thread>

namespace larkspur::voice {

Pacing Pacing::real() {
  return Pacing{[] { return Duration(std::chrono::steady_clock::now().time_since_epoch()); },
                [](Duration d) { std::this_thread::sleep_for(d); }};
}

}  // namespace larkspur::voice
