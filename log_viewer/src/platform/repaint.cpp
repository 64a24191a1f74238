// The process-wide repaint hook.
#include "platform/repaint.h"

#include <memory>
#include <mutex>

namespace repaint {

namespace {
std::mutex g_mutex;
// The handler is shared so `request` can copy it under the lock and call it outside. A handler
// replaced meanwhile stays alive for that call, and the handler may call `set_handler` without
// deadlocking.
std::shared_ptr<std::function<void()>> g_handler;
}  // namespace

void set_handler(std::function<void()> handler) {
  std::lock_guard lock(g_mutex);
  g_handler = handler ? std::make_shared<std::function<void()>>(std::move(handler)) : nullptr;
}

void request() {
  std::shared_ptr<std::function<void()>> h;
  {
    std::lock_guard lock(g_mutex);
    h = g_handler;
  }
  if (h) (*h)();
}

}  // namespace repaint
