// A small plot drawn on ImGui's draw list: bar charts that can stand on each other, axis labels and grid marks
// given by the caller, a hover text per bar and a hover label at the pointer, and zoom and pan of the x axis
// that are remembered per plot id from frame to frame.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace plot {

// 8-bit RGBA with straight (not premultiplied) alpha.
struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Color&) const = default;
  bool transparent() const { return a == 0; }
  ImU32 u32() const { return IM_COL32(r, g, b, a); }
};
inline constexpr Color kTransparent{0, 0, 0, 0};

// The colour with every channel of its linear, premultiplied form multiplied by `factor` (0.2 gives a faint
// colour of the same hue), brought back to straight 8-bit sRGB.
Color linear_multiply(Color c, float factor);

// The visible range of one axis in plot units.
struct Range {
  double min = 0, max = 1;
  double span() const { return max - min; }
};

struct Bar {
  double argument = 0;  // x: the middle of the bar
  double value = 0;     // its height above `base`
  double base = 0;      // where it stands
  double width = 0.5;   // in x units
  Color fill = kTransparent;
  Color outline = kTransparent;
  float outline_width = 0;  // points
  std::string name;
  double top() const { return base + value; }
};

struct BarChart;
// The text shown while the pointer rests on a bar.
using BarFormatter = std::function<std::string(const Bar&, const BarChart&)>;

struct BarChart {
  std::string name;
  std::vector<Bar> bars;
  Color color = kTransparent;
  BarFormatter element_formatter;

  // Takes `c` as the chart's colour; every bar whose fill and outline are both transparent gets the faint colour
  // (linear_multiply by 0.2) as fill and `c` as outline.
  void set_color(Color c);
  // Stands bar i on the highest top among bar i of every chart in `below` (all charts have their bars in the
  // same order); without charts below, the bars stand on 0.
  void stack_on(std::span<const BarChart> below);
};

// One grid position on an axis. `step_size` is the distance of the marks it belongs to: the wider it is on
// screen, the stronger its grid line and label (major marks carry a larger step size than minor ones).
struct GridMark {
  double value = 0;
  double step_size = 1;
};

using AxisFormatter = std::function<std::string(double value, Range visible)>;
// The marks of an axis over its visible range. Marks whose step size is at most `min_step` (axis units) show
// neither a grid line nor a label at this scale, so the spacer may leave them out.
using GridSpacer = std::function<std::vector<GridMark>(Range visible, double min_step)>;
using PointerFormatter = std::function<std::string(double x, double y)>;

struct Plot {
  const char* id = "plot";  // zoom and pan are kept under this id in the current id scope
  float width = 0, height = 0;  // points; 0 takes the available width / height
  // Space around the data as fractions of the visible span, on either side (x) and above and below (y).
  float margin_x = 0.05f, margin_y = 0.05f;
  // The wheel zooms the x axis around the pointer, a drag with the primary button pans it, a horizontal wheel
  // (or Shift with the wheel) scrolls it, and a double click returns to the bounds of the data. There is no box
  // zoom and no legend.
  bool allow_zoom = true, allow_drag = true, allow_scroll = true, allow_double_click_reset = true;
  AxisFormatter x_formatter, y_formatter;  // empty: no labels
  GridSpacer x_grid, y_grid;               // empty: no grid
  // Screen distance (points) of a mark's step over which its label fades in, and its grid line.
  Range label_spacing{40, 70};
  Range grid_spacing{8, 300};
  PointerFormatter label_formatter;  // the hover label at the pointer, when no bar is hovered
  Color background{255, 255, 255, 255};
};

struct Response {
  bool hovered = false;
  // The primary button was pressed and released on the plot in this frame without dragging.
  bool clicked = false;
  // The pointer in plot coordinates while it is over the plot area.
  std::optional<double> pointer_x, pointer_y;
  // The text shown at the pointer in this frame (a bar's hover text or the hover label); empty when none.
  std::string hover_text;
  Range x, y;  // the visible bounds of this frame
};

// The part of the x axis that a frame shows, and how finely: `units_per_point` is the x span of one point
// column of the plot area, and the columns begin at `column_origin` and every `units_per_point` from there.
struct View {
  Range visible;
  double units_per_point = 1;
  double column_origin = 0;
};

// Bars handed over frame by frame, once the frame's visible range is known, so that a chart of many bars gives
// only those that can be seen and told apart: no more than about one per point column.
struct BarSource {
  // The extent of all the bars: x over their edges, y over their bases and tops. `any` is false without bars.
  Range x, y;
  bool any = false;
  // The charts to draw in the frame (in drawing order). The reference stays valid until the next call.
  std::function<const std::vector<BarChart>&(const View&)> charts;
};

// Draws the plot with `charts` in their order at the cursor and handles its input.
Response show(const Plot& plot, const std::vector<BarChart>& charts);
// Draws the plot with the charts that `source` gives for the visible range; the bounds shown while the user has
// not zoomed or panned are the source's extent with the plot's margins, widened (y) to the charts of the frame.
Response show(const Plot& plot, const BarSource& source);

// The bounds shown while the user has not zoomed or panned: the charts' extent with the plot's margins.
void data_bounds(const Plot& plot, const std::vector<BarChart>& charts, Range& x, Range& y);

}  // namespace plot
