// A voice agent under test: what it says, its errors and unmatched utterances recorded,
// its answer timer on a manual clock, and scripts of utterances and time-outs to run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "larkspur/voice/agent_flow.h"
#include "testing/manual_loop.h"

namespace larkspur::voice::testing {

using Said = std::vector<std::string>;

// Waits for something that must happen soon; a test failure after 10 s instead of a hang.
void eventually(const std::function<bool()>& done, const char* what);

// One step of a script: an utterance, or the clock moving on by `seconds`, once a question
// waits with a time-out (`timesOut`) or at once.
struct Step {
  std::string utterance;
  double seconds = 0;
  bool timesOut = false;
};
inline Step after(double seconds) { return {"", seconds, true}; }
inline Step later(double seconds) { return {"", seconds, false}; }

class Recorder {
 public:
  Recorder();

  Said said();
  Said errors();
  Said unmatched();
  void note(const std::string& event);
  Said events();
  // Lets the waiting question's time-out pass once it has been set.
  void timeOut(double seconds);
  // Runs one script step; after a time-out an utterance waits until a question waits again.
  void run(const Step& step);

  std::mutex mu;
  std::function<void(const std::string&)> onSpeak;  // called after recording; set under `mu`
  std::shared_ptr<quillet::platform::testing::ManualLoop> loop =
      std::make_shared<quillet::platform::testing::ManualLoop>();
  std::unique_ptr<AgentFlow> flow = std::make_unique<AgentFlow>(loop);

 private:
  Said said_, errors_, unmatched_, events_;
  bool timedOut_ = false;
};

}  // namespace larkspur::voice::testing
