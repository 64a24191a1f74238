// LineBlock: consecutive lines of one source on their way from a reader to a tab's worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace log_processor {

// Consecutive lines of one source handed to the worker together: their bytes one after the other in one text,
// with where each ends. A reader fills one block per piece it reads instead of one string and one queue message
// per line; the worker stores a block exactly as it would store its lines one by one. Every line of a block is
// valid UTF-8 (add repairs what is not), so the worker knows each record's text before it reads the line.
struct LineBlock {
  // Lines per block and bytes per block at which a reader sends the block it fills (a longer line goes alone).
  static constexpr size_t kMaxLines = 1024;
  static constexpr size_t kMaxBytes = size_t{256} << 10;

  std::string text;
  std::vector<uint32_t> ends;  // the end of each line in `text`
  std::string pod, container;

  size_t size() const { return ends.size(); }
  bool empty() const { return ends.empty(); }
  std::string_view line(size_t i) const {
    const size_t from = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(from, ends[i] - from);
  }
  // Appends a line, its invalid UTF-8 sequences replaced by U+FFFD; false when there were any.
  bool add(std::string_view line);
  // Whether the block has reached a size at which it goes out.
  bool full() const { return ends.size() >= kMaxLines || text.size() >= kMaxBytes; }
  // Takes the first `n` lines out into a block of their own (same source).
  LineBlock take_front(size_t n);
};

}  // namespace log_processor
