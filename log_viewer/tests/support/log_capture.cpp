// The capture sink's installation.
#include "support/log_capture.h"

#include "platform/core/logging.h"

namespace test_support {

// Sets the default level before adding the sink, so records down to `level` reach it.
LogCapture::LogCapture(spdlog::level::level_enum level) : sink_(std::make_shared<CaptureSink>()) {
  logging::LevelSpec spec;
  spec.default_level = level;
  logging::set_level_spec(spec);
  logging::add_sink(sink_);
}

// Removes the sink, then sets a default LevelSpec, not the spec in force before.
LogCapture::~LogCapture() {
  logging::remove_sink(sink_);
  logging::set_level_spec(logging::LevelSpec{});
}

// A plain substring match on each formatted line.
std::vector<std::string> LogCapture::matching(const std::string& needle) {
  std::vector<std::string> out;
  for (auto& l : lines())
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

}  // namespace test_support
