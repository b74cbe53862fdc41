// TextToSpeech: the streaming reply, its event counter, and chunk sequences with their pumps.
#include <deque>
#include <variant>

#include "tts_internal.h"

namespace larkspur::voice {

// What a pump hands to its sequence: chunks, then the end (normal or with an error).
struct TtsChunkSequence::State {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<TtsChunk> chunks;
  bool ended = false;
  std::exception_ptr error;

  void push(TtsChunk chunk) {
    std::lock_guard guard(lock);
    chunks.push_back(std::move(chunk));
    changed.notify_all();
  }
  void end(std::exception_ptr failure) {
    std::lock_guard guard(lock);
    if (ended) return;
    ended = true;
    error = std::move(failure);
    changed.notify_all();
  }
};

TtsChunkSequence::~TtsChunkSequence() {
  pump_.request_stop();
  if (pump_.joinable()) pump_.join();
}

std::optional<TtsChunk> TtsChunkSequence::next() {
  std::unique_lock guard(state_->lock);
  state_->changed.wait(guard, [&] { return !state_->chunks.empty() || state_->ended; });
  if (!state_->chunks.empty()) {
    TtsChunk chunk = std::move(state_->chunks.front());
    state_->chunks.pop_front();
    return chunk;
  }
  if (state_->error) std::rethrow_exception(state_->error);
  return std::nullopt;
}

void TtsChunkSequence::cancel() {
  pump_.request_stop();
  if (pump_.joinable() && pump_.get_id() != std::this_thread::get_id()) pump_.join();
  state_->end(nullptr);
}

void TextToSpeech::streamEvent(bool drained) {
  std::lock_guard lock(streamLock_);
  if (drained) streamDrained_ = true;
  ++streamTextGeneration_;
  streamCondition_.notify_all();
}

void TextToSpeech::pushText(const std::string& text) {
  if (text.empty()) return;
  withHandle("Call load() before pushText().", [&](int32_t handle) { api_->ttsPushText(handle, text); });
  std::lock_guard lock(streamLock_);
  streamDrained_ = false;
  ++streamTextGeneration_;
  streamCondition_.notify_all();
}

void TextToSpeech::flush() {
  withHandle("Call load() before flush().", [&](int32_t handle) { api_->ttsFlush(handle); });
  streamEvent(false);
}

void TextToSpeech::endInput() {
  withHandle("Call load() before endInput().", [&](int32_t handle) { api_->ttsEndInput(handle); });
  streamEvent(false);
}

void TextToSpeech::cancelStream() {
  bool cancelled = false;
  {
    // The core reports a cancelled reply once, at the next chunk request. Taken here, under
    // the chunk lock so that no other request comes between: left for whoever asks next, it
    // would end the next reply before its first chunk. After the cancel that request finds
    // the report, or no reply at all, never a chunk.
    std::lock_guard chunkLock(chunkLock_);
    withHandle("Call load() before cancelStream().", [&](int32_t handle) {
      api_->ttsCancel(handle);
      const TTSNextChunk report = api_->ttsNextChunk(handle);
      const auto* none = std::get_if<TTSNoChunk>(&report);
      cancelled = none != nullptr && *none == TTSNoChunk::cancelled;
    });
  }
  // A cancelled reply is over: a pump that delivers it ends. With no reply in progress
  // nothing ended, and a consumer waiting for the next reply goes on waiting.
  streamEvent(cancelled);
}

bool TextToSpeech::isStreaming() {
  std::shared_lock lock(native_->lock);
  return native_->handle >= 0 && api_->ttsIsStreaming(native_->handle) > 0;
}

std::optional<TtsChunk> TextToSpeech::nextChunk() {
  // The core keeps one chunk record per synthesizer, replaced by the next request: requests
  // and the copies made of their records go one at a time.
  std::lock_guard chunkLock(chunkLock_);
  TTSNextChunk next = withHandle("Call load() before nextChunk().",
                                 [&](int32_t handle) { return api_->ttsNextChunk(handle); });
  if (auto* chunk = std::get_if<TTSChunk>(&next)) {
    return TtsChunk{std::move(chunk->samples), static_cast<int32_t>(chunk->sampleRate), std::move(chunk->text),
                    chunk->utteranceId, chunk->isFinal};
  }
  if (std::get<TTSNoChunk>(next) != TTSNoChunk::notYetBuffered) streamEvent(true);
  return std::nullopt;
}

std::unique_ptr<TtsChunkSequence> TextToSpeech::stream(const std::string& text) {
  return startPump([this, text] {
    pushText(text);
    endInput();
  });
}

std::unique_ptr<TtsChunkSequence> TextToSpeech::chunks() {
  return startPump([] {});
}

std::unique_ptr<TtsChunkSequence> TextToSpeech::startPump(std::function<void()> producer) {
  auto state = std::make_shared<TtsChunkSequence::State>();
  std::unique_ptr<TtsChunkSequence> sequence(new TtsChunkSequence(state));
  uint64_t closes;
  {
    // The sequence starts undrained here, before the caller goes on: a cancel or an end of
    // the reply that comes before the pump thread runs is not undone by it.
    std::lock_guard lock(streamLock_);
    ++runningPumps_;
    closes = closes_;
    streamDrained_ = false;
    ++streamTextGeneration_;
    streamCondition_.notify_all();
  }
  sequence->pump_ = std::jthread([this, state, producer = std::move(producer), closes](std::stop_token stop) {
    runPump(state, producer, closes, stop);
    // The last touch of this object: its destructor waits for the count to reach zero.
    std::lock_guard lock(streamLock_);
    --runningPumps_;
    streamCondition_.notify_all();
  });
  return sequence;
}

void TextToSpeech::runPump(const std::shared_ptr<TtsChunkSequence::State>& state,
                           const std::function<void()>& producer, uint64_t closes, std::stop_token stop) {
  // A failure after a close() since the sequence was made ends it normally.
  auto endWith = [&](std::exception_ptr failure) {
    std::lock_guard lock(streamLock_);
    state->end(closes_ != closes ? nullptr : failure);
  };
  // Wakes a pump that waits for text when its consumer lets go.
  std::stop_callback wake(stop, [this] {
    std::lock_guard lock(streamLock_);
    ++streamTextGeneration_;
    streamCondition_.notify_all();
  });
  // A sequence that ends before its reply does leaves nobody to deliver the rest: the core's
  // reply is cancelled, or it would refuse one-shot speech and run on into the next reply.
  // (After a close() there is no synthesizer left to cancel on.)
  auto abandonReply = [this] {
    try {
      cancelStream();
    } catch (...) {
    }
  };
  try {
    producer();
  } catch (...) {
    // What was refused never became part of a reply: one in flight is someone else's.
    endWith(std::current_exception());
    return;
  }
  bool replyEnded = false;
  while (!stop.stop_requested()) {
    uint64_t snapshot;
    {
      std::lock_guard lock(streamLock_);
      snapshot = streamTextGeneration_;
      if (streamDrained_) {
        replyEnded = true;
        break;
      }
    }
    std::optional<TtsChunk> chunk;
    try {
      chunk = nextChunk();
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      abandonReply();
      endWith(failure);
      return;
    }
    if (chunk) {
      state->push(std::move(*chunk));
      continue;
    }
    std::unique_lock lock(streamLock_);
    streamCondition_.wait(lock, [&] { return streamTextGeneration_ != snapshot || stop.stop_requested(); });
  }
  if (!replyEnded) abandonReply();
  state->end(nullptr);
}

}  // namespace larkspur::voice
