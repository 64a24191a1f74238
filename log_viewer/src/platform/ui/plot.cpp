// The plot: layout of the axes and the plot area, the remembered x bounds per plot id, grid and labels with
// their fade, the bars, the hover text and the pointer's input.
#include "platform/ui/plot.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <map>
#include <utility>

namespace plot {

namespace {

// =============================================================================================================
// Colours
// =============================================================================================================

float linear_from_srgb(uint8_t c) {
  const float v = c / 255.0f;
  return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

float srgb_from_linear(float v) {
  v = std::clamp(v, 0.0f, 1.0f);
  return v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

uint8_t to_u8(float v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

ImU32 with_alpha(ImU32 c, float factor) {
  const uint32_t a = (c >> IM_COL32_A_SHIFT) & 0xFF;
  const uint32_t na = static_cast<uint32_t>(std::lround(a * std::clamp(factor, 0.0f, 1.0f)));
  return (c & ~IM_COL32_A_MASK) | (na << IM_COL32_A_SHIFT);
}

// =============================================================================================================
// Memory: the x bounds of each plot, per ImGui context; a context's entries go with it.
// =============================================================================================================

struct Memory {
  bool auto_bounds = true;
  Range x;
  // While the primary button holds the plot: the pointer's x in the last frame. The press frame itself does not
  // pan, so a pointer that moved while no frame was drawn does not throw the chart aside.
  std::optional<float> drag_from;
};

using MemoryKey = std::pair<ImGuiContext*, ImGuiID>;
std::map<MemoryKey, Memory>& memories() {
  static std::map<MemoryKey, Memory> m;
  return m;
}

Memory& memory_of(ImGuiID id) {
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  auto& m = memories();
  const bool first_of_context =
      std::none_of(m.begin(), m.end(), [ctx](const auto& e) { return e.first.first == ctx; });
  if (first_of_context) {
    ImGuiContextHook hook;
    hook.Type = ImGuiContextHookType_Shutdown;
    hook.Callback = [](ImGuiContext* c, ImGuiContextHook*) {
      std::erase_if(memories(), [c](const auto& e) { return e.first.first == c; });
    };
    ImGui::AddContextHook(ctx, &hook);
  }
  return m[{ctx, id}];
}

double remap_clamp(double v, Range from) {
  if (from.max <= from.min) return v >= from.max ? 1.0 : 0.0;
  return std::clamp((v - from.min) / from.span(), 0.0, 1.0);
}

// The bar under the pointer: one whose x extent holds it and whose screen extent, widened by a few points so
// that a bar of height 0 can be hovered, holds its y; a bar that really holds the pointer wins.
struct Hit {
  const BarChart* chart = nullptr;
  const Bar* bar = nullptr;
};

}  // namespace

Color linear_multiply(Color c, float factor) {
  const float a = c.a / 255.0f;
  // Linear, premultiplied, scaled.
  const float lr = linear_from_srgb(c.r) * a * factor, lg = linear_from_srgb(c.g) * a * factor,
              lb = linear_from_srgb(c.b) * a * factor, la = a * factor;
  // Back to premultiplied sRGB, then to straight alpha (what blends the same way over any background).
  const uint8_t out_a = to_u8(la);
  if (out_a == 0) return kTransparent;
  const float af = out_a / 255.0f;
  return Color{to_u8(srgb_from_linear(lr) / af), to_u8(srgb_from_linear(lg) / af), to_u8(srgb_from_linear(lb) / af),
               out_a};
}

void BarChart::set_color(Color c) {
  color = c;
  const Color faint = linear_multiply(c, 0.2f);
  for (Bar& b : bars) {
    if (b.fill.transparent() && b.outline.transparent()) {
      b.fill = faint;
      b.outline = c;
    }
  }
}

void BarChart::stack_on(std::span<const BarChart> below) {
  for (size_t i = 0; i < bars.size(); ++i) {
    bool any = false;
    double base = 0;
    for (const BarChart& other : below) {
      if (i >= other.bars.size()) continue;
      const double top = other.bars[i].top();
      base = any ? std::max(base, top) : top;
      any = true;
    }
    bars[i].base = any ? base : 0.0;
  }
}

namespace {

// The extent of the bars of `charts` (x over their edges, y over their bases and tops) grown into `x` and `y`;
// `any` tells whether they hold an extent yet.
void grow_extent(const std::vector<BarChart>& charts, Range& x, Range& y, bool& any) {
  for (const BarChart& c : charts) {
    for (const Bar& b : c.bars) {
      const double l = b.argument - b.width / 2, r = b.argument + b.width / 2;
      const double lo = std::min(b.base, b.top()), hi = std::max(b.base, b.top());
      if (!any) {
        x = Range{l, r}, y = Range{lo, hi};
        any = true;
      } else {
        x = Range{std::min(x.min, l), std::max(x.max, r)}, y = Range{std::min(y.min, lo), std::max(y.max, hi)};
      }
    }
  }
}

// An extent with the plot's margins; without bars, 0 to 1 on both axes.
void with_margins(const Plot& plot, bool any, Range& x, Range& y) {
  if (!any) x = Range{0, 1}, y = Range{0, 1};
  if (!(x.max > x.min)) x.min -= 0.5, x.max += 0.5;
  if (!(y.max > y.min)) y.max = y.min + 1;
  const double mx = x.span() * plot.margin_x, my = y.span() * plot.margin_y;
  x = Range{x.min - mx, x.max + mx};
  y = Range{y.min - my, y.max + my};
}

}  // namespace

void data_bounds(const Plot& plot, const std::vector<BarChart>& charts, Range& x, Range& y) {
  bool any = false;
  grow_extent(charts, x, y, any);
  with_margins(plot, any, x, y);
}

Response show(const Plot& plot, const std::vector<BarChart>& charts) {
  BarSource source;
  grow_extent(charts, source.x, source.y, source.any);
  source.charts = [&charts](const View&) -> const std::vector<BarChart>& { return charts; };
  return show(plot, source);
}

Response show(const Plot& plot, const BarSource& source) {
  Response out;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImGuiID id = window->GetID(plot.id);
  Memory& mem = memory_of(id);

  Range auto_x = source.x, y = source.y;
  with_margins(plot, source.any, auto_x, y);
  if (mem.auto_bounds || !(mem.x.span() > 0)) {
    mem.auto_bounds = true;
    mem.x = auto_x;
  }

  // Layout: y labels at the left, x labels below, the plot area in the rest.
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImVec2 size(plot.width > 0 ? plot.width : avail.x, plot.height > 0 ? plot.height : avail.y);
  const ImVec2 origin = window->DC.CursorPos;
  const ImRect total(origin, ImVec2(origin.x + size.x, origin.y + size.y));
  ImGui::ItemSize(total);
  if (!ImGui::ItemAdd(total, id)) {
    out.x = mem.x, out.y = y;
    return out;
  }
  // The y axis is laid out for the extent of all bars.
  const float pad = 4.0f;
  const float x_axis_h = plot.x_formatter ? ImGui::GetTextLineHeight() + pad : 0.0f;
  const float plot_h = std::max(1.0f, size.y - x_axis_h);
  const double min_px = std::min(plot.grid_spacing.min, plot.label_spacing.min);
  std::vector<GridMark> y_marks;
  std::vector<std::string> y_labels;
  float y_axis_w = 0;
  auto mark_y = [&](Range r, double height) {
    y_marks = plot.y_grid ? plot.y_grid(r, min_px * r.span() / height) : std::vector<GridMark>{};
    y_labels.clear();
    if (!plot.y_formatter) return;
    y_labels.reserve(y_marks.size());
    for (const GridMark& m : y_marks) {
      y_labels.push_back(plot.y_formatter(m.value, r));
      y_axis_w = std::max(y_axis_w, ImGui::CalcTextSize(y_labels.back().c_str()).x);
    }
  };
  mark_y(y, plot_h);
  if (y_axis_w > 0) y_axis_w += 2 * pad;
  const ImRect frame(ImVec2(total.Min.x + y_axis_w, total.Min.y),
                     ImVec2(total.Max.x, std::max(total.Min.y + 1, total.Max.y - x_axis_h)));

  // Input.
  ImGuiIO& io = ImGui::GetIO();
  bool hovered = false, held = false;
  const bool released_on = ImGui::ButtonBehavior(frame, id, &hovered, &held, ImGuiButtonFlags_MouseButtonLeft);
  const float threshold = io.MouseDragThreshold;
  out.hovered = hovered;
  out.clicked = released_on && io.MouseDragMaxDistanceSqr[0] < threshold * threshold;
  const double ppu_x = frame.GetWidth() / mem.x.span();
  if (held && plot.allow_drag) {
    if (mem.drag_from && io.MousePos.x != *mem.drag_from && std::isfinite(io.MousePos.x)) {
      const double dx = (io.MousePos.x - *mem.drag_from) / ppu_x;
      mem.x.min -= dx, mem.x.max -= dx;
      mem.auto_bounds = false;
    }
    mem.drag_from = io.MousePos.x;
  } else {
    mem.drag_from.reset();
  }
  if (hovered) {
    ImGui::SetItemUsingMouseWheel();
    const float wheel = io.KeyShift ? 0.0f : io.MouseWheel;
    const float wheel_h = io.KeyShift ? io.MouseWheel + io.MouseWheelH : io.MouseWheelH;
    if (plot.allow_zoom && wheel != 0 && std::isfinite(wheel)) {
      // Zoom around the pointer; never further out than the data's bounds.
      const double at = mem.x.min + (io.MousePos.x - frame.Min.x) / ppu_x;
      const double factor = std::pow(1.2, -wheel);
      const double span = std::clamp(mem.x.span() * factor, auto_x.span() * 1e-4, auto_x.span());
      const double left = (at - mem.x.min) / mem.x.span();
      mem.x = Range{at - left * span, at - left * span + span};
      mem.auto_bounds = span >= auto_x.span();
    }
    if (plot.allow_scroll && wheel_h != 0 && std::isfinite(wheel_h)) {
      const double dx = -wheel_h * 20.0 / ppu_x;
      mem.x.min += dx, mem.x.max += dx;
      mem.auto_bounds = false;
    }
    if (plot.allow_double_click_reset && ImGui::IsMouseDoubleClicked(0)) {
      mem.auto_bounds = true;
      mem.x = auto_x;
    }
  }
  const Range x = mem.x;
  const double sx = frame.GetWidth() / x.span();
  const std::vector<BarChart>& charts =
      source.charts(View{x, 1 / sx, x.min - (frame.Min.x - std::floor(frame.Min.x)) / sx});
  {
    // Bars of the frame that stand above the extent (a source's summary of many bars may) widen the y range.
    Range fx, fy;
    bool any = false;
    grow_extent(charts, fx, fy, any);
    Range unused = source.x, wide = source.y;
    if (any && source.any) wide = Range{std::min(wide.min, fy.min), std::max(wide.max, fy.max)};
    else if (any) wide = fy;
    with_margins(plot, source.any || any, unused, wide);
    if (wide.min != y.min || wide.max != y.max) {
      y = wide;
      mark_y(y, frame.GetHeight());
    }
  }
  out.x = x, out.y = y;
  const double sy = frame.GetHeight() / y.span();
  auto to_x = [&](double v) { return static_cast<float>(frame.Min.x + (v - x.min) * sx); };
  auto to_y = [&](double v) { return static_cast<float>(frame.Max.y - (v - y.min) * sy); };
  const bool pointer_in = hovered && frame.Contains(io.MousePos);
  if (pointer_in) {
    out.pointer_x = x.min + (io.MousePos.x - frame.Min.x) / sx;
    out.pointer_y = y.min + (frame.Max.y - io.MousePos.y) / sy;
  }

  ImDrawList* dl = window->DrawList;
  const ImU32 text_col = ImGui::GetColorU32(ImGuiCol_Text);
  dl->AddRectFilled(frame.Min, frame.Max, plot.background.u32());

  // Grid lines and labels; a mark's strength grows with the screen width of its step.
  const std::vector<GridMark> x_marks = plot.x_grid ? plot.x_grid(x, min_px / sx) : std::vector<GridMark>{};
  dl->PushClipRect(frame.Min, frame.Max, true);
  for (const GridMark& m : x_marks) {
    const double spacing = std::abs(m.step_size * sx);
    if (spacing <= plot.grid_spacing.min || m.value < x.min || m.value > x.max) continue;
    const float px = to_x(m.value);
    dl->AddLine(ImVec2(px, frame.Min.y), ImVec2(px, frame.Max.y),
                with_alpha(text_col, 0.3f * static_cast<float>(remap_clamp(spacing, plot.grid_spacing))));
  }
  for (const GridMark& m : y_marks) {
    const double spacing = std::abs(m.step_size * sy);
    if (spacing <= plot.grid_spacing.min || m.value < y.min || m.value > y.max) continue;
    const float py = to_y(m.value);
    dl->AddLine(ImVec2(frame.Min.x, py), ImVec2(frame.Max.x, py),
                with_alpha(text_col, 0.3f * static_cast<float>(remap_clamp(spacing, plot.grid_spacing))));
  }
  dl->PopClipRect();
  if (plot.x_formatter) {
    dl->PushClipRect(ImVec2(frame.Min.x, frame.Max.y), total.Max, true);
    for (const GridMark& m : x_marks) {
      const double spacing = std::abs(m.step_size * sx);
      if (spacing <= plot.label_spacing.min || m.value < x.min || m.value > x.max) continue;
      const std::string label = plot.x_formatter(m.value, x);
      if (label.empty()) continue;
      const float w = ImGui::CalcTextSize(label.c_str()).x;
      const float left = to_x(m.value) - w / 2;
      if (left < frame.Min.x || left + w > frame.Max.x) continue;  // a label cut at the edge would misread
      dl->AddText(ImVec2(left, frame.Max.y + pad / 2),
                  with_alpha(text_col, static_cast<float>(remap_clamp(spacing, plot.label_spacing))), label.c_str());
    }
    dl->PopClipRect();
  }
  if (!y_labels.empty()) {
    dl->PushClipRect(total.Min, ImVec2(frame.Min.x, frame.Max.y), true);
    const float half = ImGui::GetTextLineHeight() / 2;
    for (size_t i = 0; i < y_marks.size(); ++i) {
      const GridMark& m = y_marks[i];
      const double spacing = std::abs(m.step_size * sy);
      if (y_labels[i].empty() || spacing <= plot.label_spacing.min || m.value < y.min || m.value > y.max) continue;
      const float w = ImGui::CalcTextSize(y_labels[i].c_str()).x;
      dl->AddText(ImVec2(frame.Min.x - pad - w, to_y(m.value) - half),
                  with_alpha(text_col, static_cast<float>(remap_clamp(spacing, plot.label_spacing))),
                  y_labels[i].c_str());
    }
    dl->PopClipRect();
  }

  // The bars, and the one under the pointer. Bars narrower than a point are drawn per point column of their
  // chart: the column's extent, in the colour of its tallest counted bar (or as the outline of bars of height
  // 0), which is what the eye can tell apart at that width and keeps a frame of many bars cheap.
  Hit hit, near;
  dl->PushClipRect(frame.Min, frame.Max, true);
  for (const BarChart& chart : charts) {
    struct Column {
      float x = -FLT_MAX;
      float top = FLT_MAX, bottom = -FLT_MAX, tallest = -FLT_MAX;  // of the counted bars
      float line_y = -FLT_MAX;                                      // the lowest bar of height 0
      ImU32 fill = 0, line = 0;
    } col;
    auto flush = [&] {
      if (col.x == -FLT_MAX) return;
      if (col.fill)
        dl->AddRectFilled(ImVec2(col.x, col.top), ImVec2(col.x + 1, col.bottom), col.fill);
      else if (col.line)
        dl->AddRectFilled(ImVec2(col.x, col.line_y - 1), ImVec2(col.x + 1, col.line_y), col.line);
      col = Column{};
    };
    for (const Bar& b : chart.bars) {
      const double l = b.argument - b.width / 2, r = b.argument + b.width / 2;
      if (r < x.min || l > x.max) continue;
      const ImVec2 p0(to_x(l), to_y(std::max(b.base, b.top()))), p1(to_x(r), to_y(std::min(b.base, b.top())));
      if (p1.x - p0.x >= 1.0f) {
        flush();
        if (!b.fill.transparent()) dl->AddRectFilled(p0, p1, b.fill.u32());
        if (!b.outline.transparent() && b.outline_width > 0)
          dl->AddRect(p0, p1, b.outline.u32(), 0, 0, b.outline_width);
      } else {
        const float cx = std::floor((p0.x + p1.x) / 2);
        if (cx != col.x) {
          flush();
          col.x = cx;
        }
        if (b.value != 0 && !b.fill.transparent()) {
          col.top = std::min(col.top, p0.y), col.bottom = std::max(col.bottom, p1.y);
          if (p1.y - p0.y > col.tallest) col.tallest = p1.y - p0.y, col.fill = b.fill.u32();
        } else if (b.value == 0 && !b.outline.transparent() && b.outline_width > 0) {
          col.line_y = std::max(col.line_y, p1.y), col.line = b.outline.u32();
        }
      }
      // The pointer's test widens a narrow bar to one point.
      const float mid = (p0.x + p1.x) / 2;
      if (pointer_in && io.MousePos.x >= std::min(p0.x, mid - 0.5f) && io.MousePos.x <= std::max(p1.x, mid + 0.5f)) {
        if (io.MousePos.y >= p0.y && io.MousePos.y <= p1.y)
          hit = Hit{&chart, &b};
        else if (io.MousePos.y >= p0.y - 3 && io.MousePos.y <= p1.y + 3)
          near = Hit{&chart, &b};
      }
    }
    flush();
  }
  if (!hit.bar) hit = near;
  if (hit.bar) {
    const Bar& b = *hit.bar;
    dl->AddRect(ImVec2(to_x(b.argument - b.width / 2), to_y(std::max(b.base, b.top()))),
                ImVec2(to_x(b.argument + b.width / 2), to_y(std::min(b.base, b.top()))), text_col, 0, 0, 1.5f);
    out.hover_text = hit.chart->element_formatter ? hit.chart->element_formatter(b, *hit.chart) : b.name;
  } else if (pointer_in) {
    const ImU32 cross = with_alpha(text_col, 0.5f);
    dl->AddLine(ImVec2(io.MousePos.x, frame.Min.y), ImVec2(io.MousePos.x, frame.Max.y), cross);
    dl->AddLine(ImVec2(frame.Min.x, io.MousePos.y), ImVec2(frame.Max.x, io.MousePos.y), cross);
    if (plot.label_formatter) out.hover_text = plot.label_formatter(*out.pointer_x, *out.pointer_y);
  }
  dl->PopClipRect();
  dl->AddRect(frame.Min, frame.Max, ImGui::GetColorU32(ImGuiCol_Border));
  if (!out.hover_text.empty()) {
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(out.hover_text.c_str());
    ImGui::EndTooltip();
  }
  return out;
}

}  // namespace plot
