/*
 * Passes each list of microphone users from the poll to the detector logic and hands the
 * applications it returns to onDetected.
 */
#include "quillet/capture/meeting_detector.h"

namespace quillet {

MeetingDetector::MeetingDetector(platform::MainLoop& main, platform::Executor& reader,
                                 audiokit::MeetingDetectorLogic logic, MicrophonePoll::Read read)
    : logic_(std::move(logic)), poll_(main, reader, std::move(read)) {}

void MeetingDetector::start() {
  // With false the first read waits a full interval instead of running at once.
  poll_.start([this](const std::vector<std::string>& ids, double now) { poll(ids, now); }, false);
}

void MeetingDetector::stop() {
  poll_.stop();
  // Without this reset, a call already announced would stay unannounced after the next start().
  logic_.reset();
}

void MeetingDetector::poll(const std::vector<std::string>& bundleIds, double now) {
  const bool capturing = isCapturing ? isCapturing() : false;
  // This application never keeps an identifier from being announced.
  for (const audiokit::MeetingApp& app : logic_.update(bundleIds, now, {}, capturing)) {
    if (onDetected) onDetected(app);
  }
}

}  // namespace quillet
