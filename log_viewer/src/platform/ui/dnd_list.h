// A vertical list whose rows are reordered by dragging them by a handle: rows are identified by a key, the row
// being dragged follows the pointer as a floating copy, and a drag that ends over the list is reported as a
// move from one index of the caller's items to another.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace dnd {

// A finished drag: the item at `from` is taken out and put back at `to`, the items between shifting by one.
struct Move {
  size_t from = 0;
  size_t to = 0;
  bool operator==(const Move&) const = default;
};

// Applies a move to a vector.
template <class T>
void apply(std::vector<T>& items, Move m) {
  if (m.from >= items.size() || m.to >= items.size() || m.from == m.to) return;
  T item = std::move(items[m.from]);
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(m.from));
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(m.to), std::move(item));
}

// One frame of a list. Make it, call row() for every item that is shown (in order, with the item's index in the
// caller's whole vector, so that items left out keep their places), then end().
class List {
 public:
  // `id` keeps the drag state of two lists in one window apart.
  explicit List(std::string_view id);
  ~List();
  List(const List&) = delete;
  List& operator=(const List&) = delete;

  // One row: the handle (`handle_glyph` in `handle_font`), then `body`. While this row is dragged, `body` is
  // called a second time inside the floating copy with floating = true; what it draws there must change nothing.
  void row(std::string_view key, size_t index, std::string_view handle_glyph, ImFont* handle_font,
           const std::function<void(bool floating)>& body);

  // Ends the list; the move of a drag released over the list in this frame, if any.
  std::optional<Move> end();

  // Whether a row of this list is being dragged.
  bool dragging() const { return dragged_ != 0; }

 private:
  struct RowRect {
    size_t index;
    float top, bottom;
  };
  ImGuiID id_;
  ImGuiID dragged_ = 0;  // key id of the dragged row, 0 when none
  size_t from_ = 0;
  bool dragged_seen_ = false;
  bool ended_ = false;
  float left_ = 0, right_ = 0;
  std::vector<RowRect> rows_;
};

}  // namespace dnd
