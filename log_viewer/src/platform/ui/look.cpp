// The look in force, set by the application's theme.
#include "platform/ui/look.h"

namespace look {

namespace {

struct Current {
  Visuals visuals;
  float zoom = 1.0f;
};

Current& state() {
  static Current c;
  return c;
}

}  // namespace

const Visuals& current() { return state().visuals; }

float zoom_factor() { return state().zoom; }

void set_current(const Visuals& visuals, float zoom) {
  state().visuals = visuals;
  state().zoom = zoom;
}

}  // namespace look
