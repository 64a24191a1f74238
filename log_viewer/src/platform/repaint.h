// Repaint requests from any thread: background workers ask the window to draw a new frame.
#pragma once

#include <functional>

namespace repaint {

// Installs the function that wakes the window's event loop (the shell sets it; none in tests).
void set_handler(std::function<void()> handler);

// Asks for a new frame. Safe from any thread; does nothing when no window is there.
void request();

}  // namespace repaint
