// The About window's state.
#pragma once

namespace about_view {

class AboutView {
 public:
  bool is_open = false;
  void open() { is_open = true; }
  void show() {}
};

}  // namespace about_view
