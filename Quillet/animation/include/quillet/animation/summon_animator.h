// Shows and hides the primary window: the origami fold and swim drawn in an overlay above
// everything, or a short fade of the window's opacity (the caller's "none" style, reduced
// motion, or no screen that can host the overlay). Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "quillet/animation/layers.h"
#include "quillet/animation/origami_stage.h"
#include "quillet/platform/main_loop.h"

namespace quillet {

// Something whose opacity can be faded.
class Fadeable {
 public:
  virtual ~Fadeable() = default;
  virtual double opacity() const = 0;
  virtual void setOpacity(double value) = 0;
};

// The window the animator shows and hides.
class SummonWindow : public Fadeable {
 public:
  // The area the picture covers, in desktop coordinates (y down), in points.
  virtual anim::Rect frame() const = 0;
  virtual void hide() = 0;
  // Shows the window in front with the keyboard focus.
  virtual void present() = 0;
  // A picture of the window's content now; nothing when it cannot be taken.
  virtual std::shared_ptr<const anim::Snapshot> snapshot() = 0;
};

// A monitor in desktop coordinates, with its device scale.
struct Monitor {
  anim::Rect frame;
  double scale = 1;
};

// The transparent window above everything that draws one stage.
class SummonOverlay : public Fadeable {
 public:
  // Puts the overlay in front; false when it cannot be shown.
  virtual bool show() = 0;
  // Takes the overlay away for good and drops what it draws.
  virtual void close() = 0;
};

// What the desktop offers the animator.
class SummonHost {
 public:
  virtual ~SummonHost() = default;
  virtual std::vector<Monitor> monitors() const = 0;
  // The index of the primary monitor in monitors(), if there is one.
  virtual std::optional<size_t> primaryMonitor() const = 0;
  // The user asked for less motion.
  virtual bool reducedMotion() const = 0;
  // Window opacity shows on screen (a compositing manager runs).
  virtual bool canFade() const = 0;
  // An overlay over `monitor` that draws `stage` at (main loop uptime − start) on every
  // frame; nothing when no overlay can be made there.
  virtual std::unique_ptr<SummonOverlay> makeOverlay(const Monitor& monitor,
                                                     std::shared_ptr<const OrigamiStage> stage,
                                                     platform::Duration start) = 0;
};

class SummonAnimator {
 public:
  using Completion = std::function<void()>;
  using Window = std::shared_ptr<SummonWindow>;

  SummonAnimator(platform::MainLoop& loop, SummonHost& host,
                 OrigamiColours colours = OrigamiColours::application());
  ~SummonAnimator();
  SummonAnimator(const SummonAnimator&) = delete;
  SummonAnimator& operator=(const SummonAnimator&) = delete;

  // True from the start of an origami animation until its clean-up ran; meanwhile both
  // operations ignore every call and never call its completion.
  bool isAnimating() const;

  // The window's last picture; an origami summon unfolds it.
  std::shared_ptr<const anim::Snapshot> lastLook;
  // Where the fish lives (desktop coordinates); nothing sends it off the nearer side.
  std::function<std::optional<anim::Rect>()> home;
  // Called when the fish reaches home or leaves it.
  std::function<void()> onHome;

  // Sends the window away; the completion runs once it is gone.
  void dismiss(const Window& window, std::shared_ptr<const anim::Snapshot> image, bool instant,
               Completion completion);
  // Brings the window back, in front and focused at once, visible when the completion runs.
  void summon(const Window& window, bool instant, Completion completion);

  // The monitor that hosts the animation of a window frame: the one it overlaps most
  // (ties to the earlier), else the primary one; nothing for a frame that is not finite.
  std::optional<Monitor> screenFor(const anim::Rect& frame) const;

 private:
  struct State;
  struct Flight;

  void fade(const Window& window, bool in, bool reduced, Completion completion);
  std::optional<anim::Rect> homeTarget(const Monitor& monitor) const;
  std::shared_ptr<Flight> startFlight(const Window& window);

  platform::MainLoop& loop_;
  SummonHost& host_;
  OrigamiColours colours_;
  std::shared_ptr<State> state_;
};

}  // namespace quillet
