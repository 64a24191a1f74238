// LineBlock: adding lines and cutting a block in two.
#include "line_block.h"

#include <cstddef>

#include "platform/core/utf8.h"

namespace log_processor {

bool LineBlock::add(std::string_view line) {
  // Invalid UTF-8 is stored in its lossy form, and false tells the caller so.
  const bool valid = utf8::is_valid(line);
  if (valid) text.append(line);
  else text.append(utf8::lossy(line));
  // ends holds cumulative end offsets: line i spans from ends[i-1] (0 for the first line) to
  // ends[i].
  ends.push_back(static_cast<uint32_t>(text.size()));
  return valid;
}

LineBlock LineBlock::take_front(size_t n) {
  LineBlock front;
  front.pod = pod;
  front.container = container;
  // When n reaches the line count, everything moves out by swap and this block is left empty.
  if (n >= ends.size()) {
    front.text.swap(text);
    front.ends.swap(ends);
    return front;
  }
  // With ends {5,12,20} and n=2, the cut is 12: the front gets 12 bytes and ends {5,12}, and this
  // block keeps ends {8}.
  const uint32_t cut = n == 0 ? 0 : ends[n - 1];
  front.text.assign(text, 0, cut);
  front.ends.assign(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(n));
  text.erase(0, cut);
  ends.erase(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(n));
  for (auto& e : ends) e -= cut;
  return front;
}

}  // namespace log_processor
