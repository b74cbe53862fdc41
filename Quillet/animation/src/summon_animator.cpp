/*
 * Shows and hides a window, either with a plain opacity fade or with an origami flight drawn on an
 * overlay. Both directions ignore the call while a flight is running, then try to set up a flight
 * and fall back to the fade if that fails or motion is to be kept small. The later steps are
 * timers on the main loop; they own the flight but hold the animator's state weakly, so the
 * overlay is closed and the completion runs even after the animator is released.
 */
#include "quillet/animation/summon_animator.h"

#include <chrono>
#include <cmath>

namespace quillet {

using anim::Rect;
using platform::Duration;

namespace {

constexpr Duration kFrame = std::chrono::microseconds(16667);

Duration seconds(double s) {
  // Delays stay finite and non-negative, so every clean-up step runs.
  if (!std::isfinite(s) || s < 0) s = 0;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

double secondsBetween(Duration from, Duration to) { return std::chrono::duration<double>(to - from).count(); }

// Fades `target` to `to` over `duration` seconds on frame ticks of the main loop, then
// runs `end` once. `owns` says whether the fade may still touch the target.
void runFade(platform::MainLoop& loop, std::shared_ptr<Fadeable> target, double to, double duration,
             std::function<bool()> owns, std::function<void()> end) {
  anim::Fade fade{target->opacity(), to, duration};
  Duration start = loop.clock().uptime();
  platform::MainLoop* l = &loop;
  auto ticker = std::make_shared<platform::TimerHandle>();
  // The ticks hold the target weakly; the end step below holds it strongly, so it lives until the
  // fade is finished.
  std::weak_ptr<Fadeable> weak = target;
  *ticker = loop.repeat(kFrame, Duration{0}, [l, weak, fade, start, owns] {
    auto t = weak.lock();
    if (t && owns()) t->setOpacity(fade.at(secondsBetween(start, l->clock().uptime())));
  });
  loop.postAfter(seconds(duration), [ticker, target, end = std::move(end)] {
    // Stop the ticks first, so that none can change the opacity again after the end step has set
    // it.
    ticker->cancel();
    end();
  });
}

}  // namespace

// What outlives the animator object: delayed steps hold it weakly, so a released
// animator only skips its own bookkeeping.
struct SummonAnimator::State {
  // Set for overlay flights but not for plain fades, which may therefore be overtaken by a newer
  // call.
  bool animating = false;
  // The newest window-changing call per window: an older fade's late steps must not undo
  // what a newer call did to the same window.
  std::map<const SummonWindow*, uint64_t> generation;
  uint64_t next = 0;

  uint64_t claim(const SummonWindow* w) { return generation[w] = ++next; }
  bool owns(const SummonWindow* w, uint64_t g) const {
    auto it = generation.find(w);
    return it != generation.end() && it->second == g;
  }
};

struct SummonAnimator::Flight {
  Monitor monitor;
  std::shared_ptr<OrigamiStage> stage;
  std::unique_ptr<SummonOverlay> overlay;
  std::optional<Rect> target;
};

SummonAnimator::SummonAnimator(platform::MainLoop& loop, SummonHost& host, OrigamiColours colours)
    : loop_(loop), host_(host), colours_(colours), state_(std::make_shared<State>()) {}

SummonAnimator::~SummonAnimator() = default;

bool SummonAnimator::isAnimating() const { return state_->animating; }

std::optional<Monitor> SummonAnimator::screenFor(const Rect& frame) const {
  std::vector<Monitor> all = host_.monitors();
  if (all.empty() || !frame.finite()) return std::nullopt;
  auto area = [&](const Monitor& m) {
    Rect r = m.frame.intersection(frame);
    return r.width * r.height;
  };
  size_t best = 0;
  double bestArea = area(all[0]);
  for (size_t i = 1; i < all.size(); ++i) {
    double a = area(all[i]);
    if (a > bestArea) {
      best = i;
      bestArea = a;
    }
  }
  // Without an overlap of real area, as for a window off-screen or of zero size, the primary
  // monitor is used.
  if (bestArea > 0) return all[best];
  auto primary = host_.primaryMonitor();
  if (primary && *primary < all.size()) return all[*primary];
  return std::nullopt;
}

std::optional<Rect> SummonAnimator::homeTarget(const Monitor& monitor) const {
  if (!home) return std::nullopt;
  std::optional<Rect> r = home();
  if (!r || !r->finite()) return std::nullopt;
  if (!monitor.frame.contains({r->midX(), r->midY()})) return std::nullopt;
  return r;
}

void SummonAnimator::fade(const Window& window, bool in, bool reduced, Completion completion) {
  uint64_t g = state_->claim(window.get());
  std::weak_ptr<State> weak = state_;
  auto owns = [weak, w = window.get(), g] {
    auto s = weak.lock();
    // With the animator gone no newer call can have claimed the window, so the fade still finishes
    // its work.
    return !s || s->owns(w, g);
  };
  auto end = [window, in, owns, completion = std::move(completion)] {
    if (owns() && !in) {
      // Hide before restoring the opacity, or the window would flash up in full just as it should
      // vanish.
      window->hide();
      window->setOpacity(1);
    }
    if (owns() && in) window->setOpacity(1);
    // Runs even when a newer call owns the window, so an overtaken caller is still told.
    if (completion) completion();
  };
  if (!host_.canFade()) {  // opacity does not show without a compositor: go or come at once
    end();
    return;
  }
  double duration = in ? (reduced ? 0.12 : 0.16) : (reduced ? 0.1 : 0.14);
  runFade(loop_, window, in ? 1.0 : 0.0, duration, owns, std::move(end));
}

std::shared_ptr<SummonAnimator::Flight> SummonAnimator::startFlight(const Window& window) {
  if (!host_.canFade()) return nullptr;  // an overlay needs a compositor as much as opacity does
  auto monitor = screenFor(window->frame());
  if (!monitor) return nullptr;
  auto flight = std::make_shared<Flight>();
  flight->monitor = *monitor;
  flight->stage = std::make_shared<OrigamiStage>(monitor->frame, monitor->scale, colours_);
  flight->overlay = host_.makeOverlay(*monitor, flight->stage, loop_.clock().uptime());
  if (!flight->overlay) return nullptr;
  flight->target = homeTarget(*monitor);
  return flight;
}

void SummonAnimator::dismiss(const Window& window, std::shared_ptr<const anim::Snapshot> image, bool instant,
                             Completion completion) {
  if (state_->animating || !window) return;
  if (image) lastLook = image;
  bool reduced = host_.reducedMotion();
  std::shared_ptr<Flight> flight = instant || reduced ? nullptr : startFlight(window);
  if (!flight) return fade(window, false, reduced, std::move(completion));

  OrigamiStage::Delays delays = flight->stage->dismissFlight(image, flight->target, window->frame());
  // The window is hidden only after the overlay is up, so a failed overlay leaves it in place for
  // the fade.
  if (!flight->overlay->show()) {
    flight->overlay->close();
    return fade(window, false, reduced, std::move(completion));
  }
  // Takes the window from a fade still running on it, whose late steps then leave it alone.
  state_->claim(window.get());
  state_->animating = true;
  window->hide();

  std::weak_ptr<State> weak = state_;
  if (flight->target) {
    loop_.postAfter(seconds(delays.hop), [this, weak] {
      // The state dies with the animator, so a successful lock also means that `this` is still
      // valid.
      if (weak.lock() && onHome) onHome();
    });
  }
  loop_.postAfter(seconds(delays.end), [flight, weak, completion = std::move(completion)] {
    flight->overlay->close();
    // Cleared before the completion runs, so that the completion may start the next animation.
    if (auto s = weak.lock()) s->animating = false;
    if (completion) completion();
  });
}

void SummonAnimator::summon(const Window& window, bool instant, Completion completion) {
  if (state_->animating || !window) return;
  // Transparent before it is presented, so the window does not show ahead of the animation.
  window->setOpacity(0);
  window->present();
  bool reduced = host_.reducedMotion();
  std::shared_ptr<Flight> flight = instant || reduced ? nullptr : startFlight(window);
  if (!flight) return fade(window, true, reduced, std::move(completion));

  double total = flight->stage->summonFlight(lastLook, flight->target, window->frame());
  if (!flight->overlay->show()) {
    flight->overlay->close();
    return fade(window, true, reduced, std::move(completion));
  }
  uint64_t g = state_->claim(window.get());
  state_->animating = true;
  if (flight->target && onHome) onHome();

  std::weak_ptr<State> weak = state_;
  platform::MainLoop* loop = &loop_;
  // Read now because the step below may run after the animator is gone and so does not go through
  // it to the host.
  bool canFade = host_.canFade();
  loop_.postAfter(seconds(total), [loop, canFade, flight, weak, window, g, completion = std::move(completion)]() mutable {
    auto s = weak.lock();
    // The real window appears first; the overlay then fades away to leave it in view.
    if (!s || s->owns(window.get(), g)) window->setOpacity(1);
    auto end = [flight, weak, completion = std::move(completion)] {
      flight->overlay->close();
      if (auto st = weak.lock()) st->animating = false;
      if (completion) completion();
    };
    if (!canFade) return end();
    // Points at the overlay but shares ownership of the flight, so the fade keeps the whole flight
    // alive.
    std::shared_ptr<Fadeable> overlay(flight, flight->overlay.get());
    runFade(*loop, overlay, 0, 0.12, [] { return true; }, std::move(end));
  });
}

}  // namespace quillet
