// Waiting in a test for a condition that another thread or process makes true: polled every 2 ms until it holds
// or a generous bound has passed, so a loaded machine only makes the test slower, never wrong.
#pragma once

#include <chrono>
#include <thread>
#include <utility>

namespace test_support {

template <class F>
bool eventually(F&& done, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace test_support
