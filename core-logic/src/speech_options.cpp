/*
 * Decides which speech option is in effect and describes the list for the page. default_id ranks
 * the options, resolve puts an available saved choice ahead of that ranking, and fallback finds a
 * replacement for one given id. payload uses both default_id and resolve, so the flagged default
 * and the reported choice can differ. List order breaks ties throughout.
 */
#include "quillet/speech_options.h"

#include <algorithm>

namespace quillet::SpeechChoice {
namespace {

// The result points into `options`, so it is valid only while that vector lives unchanged; nullptr
// means no match.
template <typename Pred>
const SpeechOption* first(const std::vector<SpeechOption>& options, Pred pred) {
  auto found = std::find_if(options.begin(), options.end(), pred);
  return found == options.end() ? nullptr : &*found;
}

}  // namespace

std::optional<std::string> default_id(const std::vector<SpeechOption>& options) {
  // Being preferred counts only once the option is installed. The two later passes ask for
  // availability alone, so the default may still need a download.
  const SpeechOption* chosen =
      first(options, [](const SpeechOption& o) { return o.preferred && o.available && o.installed; });
  if (!chosen) chosen = first(options, [](const SpeechOption& o) { return o.built_in && o.available; });
  if (!chosen) chosen = first(options, [](const SpeechOption& o) { return o.available; });
  if (!chosen) return std::nullopt;
  return chosen->id;
}

std::optional<std::string> resolve(const std::optional<std::string>& saved,
                                   const std::vector<SpeechOption>& options) {
  if (saved && first(options, [&](const SpeechOption& o) { return o.id == *saved && o.available; })) {
    return saved;
  }
  return default_id(options);
}

std::optional<std::string> fallback(std::string_view id, const std::vector<SpeechOption>& options) {
  std::vector<const SpeechOption*> candidates;
  for (const SpeechOption& o : options) {
    if (o.id != id && o.available && o.installed) candidates.push_back(&o);
  }
  if (candidates.empty()) return std::nullopt;
  // The default is taken over the full list, so it can be `id` itself or an option not yet
  // installed; it is used only if it is also a candidate.
  const auto byDefault = default_id(options);
  if (byDefault) {
    for (const SpeechOption* c : candidates) {
      if (c->id == *byDefault) return byDefault;
    }
  }
  return candidates.front()->id;
}

Object payload(const std::vector<SpeechOption>& options, const std::optional<std::string>& saved,
               const std::map<std::string, double, std::less<>>& downloading) {
  const auto byDefault = default_id(options);
  Array models;
  models.reserve(options.size());
  for (const SpeechOption& o : options) {
    Object model{{"id", o.id},
                 {"label", o.label},
                 {"detail", o.detail},
                 {"bytes", o.bytes},
                 {"builtIn", o.built_in},
                 {"installed", o.installed},
                 {"available", o.available},
                 {"default", byDefault.has_value() && *byDefault == o.id}};
    if (o.reason) model["reason"] = *o.reason;
    // Progress for an id that is not listed is ignored.
    if (auto progress = downloading.find(o.id); progress != downloading.end()) {
      model["downloading"] = progress->second;
    }
    models.emplace_back(std::move(model));
  }
  Object out{{"models", std::move(models)}};
  if (auto choice = resolve(saved, options)) out["choice"] = *choice;
  return out;
}

}  // namespace quillet::SpeechChoice
