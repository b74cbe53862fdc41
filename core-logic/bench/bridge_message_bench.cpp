// Parsing a message of the largest size the bridge accepts, against the JSON
// parser alone on the same text.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "quillet/bridge_message.h"
#include "quillet/number_text.h"
#include "quillet/pcm_codec.h"

namespace {

// Pads `head` + filler + `tail` to exactly the byte limit.
std::string exactly_max(const std::string& head, const std::string& tail) {
  return head + std::string(quillet::Bridge::max_message_bytes - head.size() - tail.size(), ' ') + tail;
}

// Many small objects of every kind of value, as menu command lists and states carry.
std::string mixed_message() {
  std::string items;
  for (int i = 0; items.size() < quillet::Bridge::max_message_bytes - 400; ++i) {
    if (i > 0) items += ",";
    items += R"({"id":"note.cmd)" + std::to_string(i) + R"(","title":"Command number )" + std::to_string(i) +
             R"( \u00e9","group":"note","shortcut":"cmd+shift+)" + std::to_string(i % 10) +
             R"(","enabled":true,"checked":null,"weight":)" + quillet::format_fixed(i * 0.25, 6) + "}";
  }
  return exactly_max(R"({"v":1,"type":"commands","id":"r1","payload":{"items":[)" + items + "]", "}}");
}

// One page chunk of microphone audio as Base64, the bulk of the bridge's traffic.
std::string audio_message() {
  const std::string head = R"({"v":1,"type":"transcribe.audio","payload":{"stream":"me","b64":")";
  const size_t samples = (quillet::Bridge::max_message_bytes - head.size() - 16) / 16 * 3;
  const std::string b64 = quillet::PCMCodec::encode(std::vector<float>(samples, 0.25f));
  return exactly_max(head + b64 + "\"", "}}");
}

void parse_bridge(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto m = quillet::BridgeMessage::parse_text(text);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void parse_json_alone(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

const std::string kMixed = mixed_message();
const std::string kAudio = audio_message();

BENCHMARK_CAPTURE(parse_bridge, mixed, kMixed);
BENCHMARK_CAPTURE(parse_json_alone, mixed, kMixed);
BENCHMARK_CAPTURE(parse_bridge, audio, kAudio);
BENCHMARK_CAPTURE(parse_json_alone, audio, kAudio);

}  // namespace
