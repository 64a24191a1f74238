// The pod list pane: the pod query of the selected namespaces, the filter, the ticked pods and the request that
// loads their logs into a new tab; with the duration text of the since slider.
#include "pod_list_view.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

#include "platform/core/ascii.h"
#include "platform/ui/icons.h"
#include "platform/core/logging.h"
#include "platform/core/regex.h"
#include "platform/ui/text_field.h"
#include "style.h"
#include "util.h"
#include "util_ui.h"

namespace pod_list_view {

namespace {

// The logging target of this view's own messages; the notice that pods are being loaded logs under
// the service's target instead.
constexpr const char* kTarget = "quillet::pod_list_view";

// Built once, on first use, and shared by every parse. Each of the three groups is optional and
// runs from a digit to the last matching unit letter, so for "1d 2h 30m" the groups take "1d",
// "2h" and "30m".
const regex::Regex& since_regex() {
  static const regex::Regex SINCE_REGEX = expect_valid_regex(
      regex::Regex::compile(R"((?P<days>\d.*d)?\s?(?P<hours>\d.*h)?\s?(?P<min>\d.*m)?)"));
  return SINCE_REGEX;
}

// The number of one part of a typed duration: its text without the unit letter, 0 when absent or unreadable.
int64_t since_group_value(const std::optional<std::string_view>& group, char unit) {
  // A part the text does not contain adds nothing to the total.
  if (!group) return 0;
  std::string digits;
  for (char c : *group)
    if (c != unit) digits += c;
  int32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Anything left unread, such as "3x0" from "3x0m", or a number beyond the 32-bit range gives 0.
  // The 64-bit return lets the caller multiply by 86400 without overflow.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

// What a pod's state shows in the first column: a glyph, its colour and the tooltip text.
struct StateMark {
  const char* mark;
  ImU32 color;
  const char* hover;
};

// Pending, Running and Terminated share one glyph and differ only in colour; Succeeded has its own
// glyph in grey.
StateMark state_mark(kube_svc::PodState state) {
  using kube_svc::PodState;
  switch (state) {
    case PodState::Pending: return {"\xe2\x8f\xba", IM_COL32(223, 216, 86, 255), "Pending"};
    case PodState::Running: return {"\xe2\x8f\xba", IM_COL32(86, 159, 95, 255), "Running"};
    case PodState::Terminated: return {"\xe2\x8f\xba", IM_COL32(233, 64, 64, 255), "Terminating"};
    case PodState::Succeeded: return {"\xe2\x9c\x94", IM_COL32(160, 160, 160, 255), "Succeeded"};
    // Undefined, and any value outside the listed cases, falls through to the grey "?" below.
    case PodState::Undefined: break;
  }
  return {"?", IM_COL32(160, 160, 160, 255), "Undefined"};
}

// A check box whose label is the pod's state mark in its colour, a gap of 2, then the pod's name: one item, so
// a click on the name ticks the pod as a click on the box does.
bool pod_checkbox(const char* id, bool* value, const StateMark& mark, const std::string& name) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // In a collapsed or skipped window nothing is laid out, and the box reports no click.
  if (window->SkipItems) return false;
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImGuiID item = window->GetID(id);
  const float square = ImGui::GetFrameHeight();
  const ImVec2 mark_size = ImGui::CalcTextSize(mark.mark);
  const ImVec2 name_size = ImGui::CalcTextSize(name.c_str());
  const float gap = 2.0f * style::zoom_factor();
  const ImVec2 pos = window->DC.CursorPos;
  // For example, a frame height of 19, inner spacing 4, a mark 10 wide, a gap of 2 and a name 100
  // wide give 135.
  const float width = square + style.ItemInnerSpacing.x + mark_size.x + gap + name_size.x;
  const ImRect bb(pos, ImVec2(pos.x + width, pos.y + square));
  // The layout advances even for a clipped row. ItemAdd then returns false, so a clipped row is
  // neither drawn nor clickable.
  ImGui::ItemSize(bb, style.FramePadding.y);
  if (!ImGui::ItemAdd(bb, item)) return false;
  bool hovered = false, held = false;
  // Button behaviour over the whole rectangle is what lets a click on the mark or the name tick
  // the pod.
  const bool pressed = ImGui::ButtonBehavior(bb, item, &hovered, &held);
  if (pressed) {
    *value = !*value;
    // Lets the usual edited-item queries see the toggle.
    ImGui::MarkItemEdited(item);
  }
  // Only the square part gets the frame and the check mark.
  const ImRect box(pos, ImVec2(pos.x + square, pos.y + square));
  ImGui::RenderNavHighlight(bb, item);
  ImGui::RenderFrame(box.Min, box.Max,
                     ImGui::GetColorU32(held && hovered ? ImGuiCol_FrameBgActive
                                        : hovered       ? ImGuiCol_FrameBgHovered
                                                        : ImGuiCol_FrameBg),
                     true, style.FrameRounding);
  if (*value) {
    // The mark is inset by a sixth of the square, at least 1 pixel: a square of 19 gives a pad of
    // 3 and a mark 13 wide.
    const float pad = std::max(1.0f, IM_FLOOR(square / 6.0f));
    ImGui::RenderCheckMark(window->DrawList, ImVec2(box.Min.x + pad, box.Min.y + pad),
                           ImGui::GetColorU32(ImGuiCol_CheckMark), square - pad * 2.0f);
  }
  // The FramePadding.y offset puts the text on the same line as text inside a frame of this
  // height.
  const ImVec2 text_at(box.Max.x + style.ItemInnerSpacing.x, box.Min.y + style.FramePadding.y);
  window->DrawList->AddText(text_at, mark.color, mark.mark);
  // The name uses the style's text colour, so it dims with the rest when disabled. The mark keeps
  // its state colour.
  ImGui::RenderText(ImVec2(text_at.x + mark_size.x + gap, text_at.y), name.c_str());
  return pressed;
}

// A slider over 64-bit seconds whose rail left of the handle is filled with the selection colour. The handle
// is narrow: ImGui's minimum grab size is also the scroll bars' minimum handle length (40), far too wide for it.
bool trailing_fill_slider(const char* id, int64_t* value, int64_t min, int64_t max, const char* text,
                          ImGuiSliderFlags flags) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return false;
  ImGuiContext& g = *ImGui::GetCurrentContext();
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImGuiID item = window->GetID(id);
  const ImVec2 pos = window->DC.CursorPos;
  // The width comes from CalcItemWidth, so a SetNextItemWidth before the call applies.
  const ImRect frame(pos, ImVec2(pos.x + ImGui::CalcItemWidth(), pos.y + ImGui::GetFrameHeight()));
  ImGui::ItemSize(frame, style.FramePadding.y);
  if (!ImGui::ItemAdd(frame, item)) return false;
  const bool hovered = ImGui::ItemHoverable(frame, item);
  // A left click on the slider or a navigation activation makes it the active item, which
  // SliderBehavior needs in order to drag. Claiming left and right keeps those keys for the
  // slider, so they do not move the navigation focus away.
  if ((hovered && g.IO.MouseClicked[0]) || g.NavActivateId == item) {
    ImGui::SetActiveID(item, window);
    ImGui::SetFocusID(item, window);
    ImGui::FocusWindow(window);
    g.ActiveIdUsingNavDirMask |= (1 << ImGuiDir_Left) | (1 << ImGuiDir_Right);
  }
  // Read after the activation above, so the frame on which it was clicked already draws as active.
  const bool active = g.ActiveId == item;
  ImGui::RenderNavHighlight(frame, item);
  ImGui::RenderFrame(frame.Min, frame.Max,
                     ImGui::GetColorU32(active ? ImGuiCol_FrameBgActive : hovered ? ImGuiCol_FrameBgHovered
                                                                                  : ImGuiCol_FrameBg),
                     true, style.FrameRounding);
  // Pushed only around SliderBehavior, which computes the handle rectangle. Popping it at once
  // leaves the grab size of scroll bars and other sliders as it was.
  ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, ImGui::GetFrameHeight() * 0.5f);
  ImRect grab;
  // Dragging, keys, the logarithmic mapping and clamping follow the flags; the handle's rectangle
  // comes back in grab.
  const bool changed = ImGui::SliderBehavior(frame, item, ImGuiDataType_S64, value, &min, &max, text, flags, &grab);
  ImGui::PopStyleVar();
  if (changed) ImGui::MarkItemEdited(item);
  // The fill and the handle are drawn only when SliderBehavior gave the handle a width.
  if (grab.Max.x > grab.Min.x) {
    ImDrawList* dl = window->DrawList;
    const style::Visuals& vis = style::visuals();
    // Through the style's alpha, so that a disabled slider is dimmed like the other widgets.
    dl->AddRectFilled(frame.Min, ImVec2((grab.Min.x + grab.Max.x) / 2.0f, frame.Max.y),
                      ImGui::GetColorU32(vis.selection_bg.vec4()), style.FrameRounding);
    const style::WidgetVisuals& state = active ? vis.active : hovered ? vis.hovered : vis.inactive;
    dl->AddRectFilled(grab.Min, grab.Max, ImGui::GetColorU32(state.bg_fill.vec4()), style.GrabRounding);
    // The border is at least 1 pixel wide, even when the style's stroke is thinner.
    dl->AddRect(grab.Min, grab.Max, ImGui::GetColorU32(state.fg_stroke.color.vec4()), style.GrabRounding, 0,
                std::max(1.0f, state.fg_stroke.width));
  }
  // Drawn last and centred, so the duration text stays readable over the fill and the handle.
  ImGui::RenderTextClipped(frame.Min, frame.Max, text, nullptr, nullptr, ImVec2(0.5f, 0.5f));
  return changed;
}

// Copies of the ticked pods. It gives nullopt both when no list is ready and when nothing is
// ticked, which is what keeps the load controls disabled.
std::optional<std::vector<kube_svc::PodData>> ticked(const std::vector<kube_svc::PodData>* pods) {
  if (!pods) return std::nullopt;
  std::vector<kube_svc::PodData> out;
  for (const auto& p : *pods)
    if (p.selected) out.push_back(p);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::string format_duration(std::chrono::seconds span) {
  const int64_t s = span.count();
  // For 93780 s: d = 1, h = 26 − 24 = 2 and m = 1563 − 60·26 = 3, giving "1d 2h 3m". Seconds are
  // dropped.
  const int64_t d = s / 86400, h = s / 3600 - 24 * d, m = s / 60 - 60 * (s / 3600);
  std::string out;
  auto part = [&out](int64_t v, char unit) {
    if (!out.empty()) out += ' ';
    out += std::to_string(v);
    out += unit;
  };
  // Zero parts are left out, so 86460 gives "1d 1m". A span under a minute, or a negative one,
  // gives an empty string.
  if (s >= 86400) part(d, 'd');
  if (h > 0) part(h, 'h');
  if (m > 0) part(m, 'm');
  return out;
}

std::string format_since(int64_t seconds) { return format_duration(std::chrono::seconds(seconds)); }

// Returns nullopt only when the pattern does not match. Otherwise a part that is absent or
// unreadable counts as 0: "1d 2h 30m" gives 86400 + 7200 + 1800 = 95400, and text without a
// readable part gives 0.
std::optional<int64_t> parse_since(std::string_view text) {
  const auto& re = since_regex();
  auto caps = re.captures(text);
  if (!caps) return std::nullopt;
  auto group = [&](const char* name) -> std::optional<std::string_view> {
    for (const auto& [n, idx] : re.names())
      if (n == name && static_cast<size_t>(idx) < caps->size()) return (*caps)[idx];
    return std::nullopt;
  };
  return since_group_value(group("days"), 'd') * 86400 + since_group_value(group("hours"), 'h') * 3600 +
         since_group_value(group("min"), 'm') * 60;
}

std::string arrived_text(size_t pods) { return fmt::format("{} pods so far", pods); }

int64_t clamp_since(int64_t seconds) {
  const int64_t v = std::clamp(seconds, kSinceMin, kSinceMax);
  // Rounds half up to the nearest step counted from the minimum. With a minimum of 60 and a step
  // of 60, for instance, 89 gives (29 + 30) / 60 = 0 and so 60, while 90 gives 1 and so 120.
  const int64_t steps = (v - kSinceMin + kSinceStep / 2) / kSinceStep;
  // Rounding up can pass the maximum when the range is not a whole number of steps; min brings the
  // result back to it.
  return std::min(kSinceMin + steps * kSinceStep, kSinceMax);
}

PodListView::PodListView(app_view::AppCtx& ctx) : subscription_(ctx.subscribe_updates()) {}

// Pairs with the subscription taken in the constructor; without this call the context keeps the
// subscription after the pane is gone.
void PodListView::on_close(app_view::AppCtx& ctx) { ctx.unsubscribe(subscription_.id()); }

void PodListView::load_pods(app_view::AppCtx& ctx) {
  // Without a context, namespaces and a service nothing is requested, and any earlier request
  // stays in place.
  if (!ctx.kube_ctx || !ctx.namespaces || !ctx.kube_svc) return;
  std::string names;
  for (const auto& ns : *ctx.namespaces) {
    if (!names.empty()) names += ", ";
    names += ns.namespace_;
  }
  LOG_INFO("quillet::kube_svc", "Loading pods for namespaces '{}' in context '{}'", names, *ctx.kube_ctx);
  // Each request gets its own counter, shared with the service, so its progress starts from 0.
  pods_arrived_ = std::make_shared<std::atomic<size_t>>(0);
  pods_promise_ = ctx.kube_svc->get_pods(*ctx.kube_ctx, *ctx.namespaces, pods_arrived_);
  // Records which cluster the list comes from; the load request checks it before publishing.
  pods_context_ = ctx.kube_ctx;
  // So that a failure of this new request is logged once.
  failure_logged_ = false;
}

std::vector<kube_svc::PodData>* PodListView::pods_mut() {
  // Null while there is no request, while it runs, or when it failed.
  if (!pods_promise_) return nullptr;
  auto* result = pods_promise_->ready_mut();
  if (!result || !result->ok()) return nullptr;
  return &**result;
}

void PodListView::show(app_view::AppCtx& ctx) {
  // A requested reload runs once, before the toolbar and the list are drawn.
  if (reload_pending_) {
    reload_pending_ = false;
    load_pods(ctx);
  }
  pod_toolbar(ctx);
  ImGui::Dummy(ImVec2(0, 4));
  // The filter row is drawn even with no list, so its change flag is kept until the table can use
  // it.
  bool selection_changed = pod_filter_row();
  ImGui::Separator();

  if (!ctx.namespaces) {
    util::text_in_middle("No namespace selected");
    return;
  }
  if (!pods_promise_) return;
  auto* result = pods_promise_->ready_mut();
  if (!result) {
    loading_spinner();
    // A listing of many pages takes a while: how far it has come.
    if (const size_t arrived = pods_arrived_ ? pods_arrived_->load() : 0; arrived > 0)
      util::centered_text(arrived_text(arrived));
    return;
  }
  if (!result->ok()) {
    // show runs every frame, so the flag limits the log to one line per failed request.
    if (!failure_logged_) LOG_ERROR(kTarget, "Failed to load pods: {}", result->error());
    failure_logged_ = true;
    return;
  }
  // A tick by hand ends "select all": the rows keep their own ticks from here on.
  if (pod_table(**result)) {
    select_all_ = false;
    select_all_applied_ = true;
    selection_changed = true;
  }
  // The ticked list is rebuilt only when something changed, not on every frame.
  if (selection_changed) update_selected_pods();
}

void PodListView::update_selected_pods() { selected_pods_ = ticked(pods_mut()); }

// With no list, the selection is empty too, so the load controls become disabled.
void PodListView::clear_pods() {
  pods_promise_.reset();
  pods_context_.reset();
  selected_pods_.reset();
  select_all_ = false;
  select_all_applied_ = false;
}

void PodListView::pod_toolbar(app_view::AppCtx& ctx) {
  // At most one message is handled per frame; other message kinds are ignored.
  if (auto msg = subscription_.poll()) {
    if (std::holds_alternative<app_view::NamespacesSelected>(*msg))
      load_pods(ctx);
    else if (std::holds_alternative<app_view::KubeContextSelected>(*msg))
      // The listed pods belong to the cluster they were listed from: kept, they would be loaded against the
      // new one.
      clear_pods();
  }

  if (util::icon(icons::arrows_clockwise).button("refresh_pods")) load_pods(ctx);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Refresh");
  ImGui::SameLine();

  bool load = false, load_previous = false;
  load_controls(ctx, load, load_previous);
  load_previous_ = load_previous;
  if (!load && !load_previous) return;

  // The selection is emptied on every press, even when nothing is published, so the controls stay
  // disabled until pods are ticked again.
  auto pods = std::move(selected_pods_);
  selected_pods_.reset();
  // Published only when the list belongs to the context that is selected now.
  if (pods && ctx.kube_ctx && pods_context_ == ctx.kube_ctx)
    ctx.publish(app_view::LoadSelectedPods{LoadPodsData{std::move(*pods), since_seconds_, *ctx.kube_ctx,
                                                        load_previous_}});
  select_all_ = false;
  // Unticks every pod after a load, so the next selection starts empty.
  if (auto* list = pods_mut())
    for (auto& p : *list) p.selected = false;
}

void PodListView::load_controls(app_view::AppCtx&, bool& load, bool& load_previous) {
  // Nothing ticked disables all three controls. Their tooltips allow the disabled state, so they
  // still show.
  const bool enabled = selected_pods_.has_value();
  ImGui::BeginGroup();
  if (!enabled) ImGui::BeginDisabled();
  load = ImGui::Button("Load logs");
  ImGui::SameLine();
  since_slider();
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("The duration since logs should be loaded");
  ImGui::SameLine();
  load_previous = util::icon(icons::tray).button("load_previous");
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("Load previous logs");
  if (!enabled) ImGui::EndDisabled();
  ImGui::EndGroup();
}

// A logarithmic slider over whole seconds shown as a duration. Ctrl+click or a double click turns it into a text
// field for a typed duration ("1d 2h 30m"), read when Enter or a click elsewhere closes it; the slider's own
// number field is switched off because it accepts digits only.
void PodListView::since_slider() {
  // Leaves one frame height and two item spacings for the button after it, but never less than 60:
  // with 300 available, a frame of 20 and spacing 8, the slider is 264 wide.
  const float width = std::max(60.0f, ImGui::GetContentRegionAvail().x - ImGui::GetFrameHeight() -
                                          ImGui::GetStyle().ItemSpacing.x * 2);
  ImGui::SetNextItemWidth(width);
  if (since_typed_) {
    // Focus is asked for until the field first becomes active. Without the flag, the first frame,
    // before the field is active, would read as the field being closed.
    if (!since_typing_focused_) ImGui::SetKeyboardFocusHere();
    ImGui::PushStyleColor(ImGuiCol_FrameBg, style::visuals().extreme_bg.vec4());  // text fields
    const bool entered = text_field::input("##since_text", nullptr, *since_typed_,
                                           ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll);
    ImGui::PopStyleColor();
    if (ImGui::IsItemActive()) since_typing_focused_ = true;
    // Enter, or losing activity after having had it, closes the field. Text that cannot be parsed
    // leaves the old value in place.
    if (entered || (since_typing_focused_ && !ImGui::IsItemActive())) {
      if (auto typed = parse_since(*since_typed_)) since_seconds_ = clamp_since(*typed);
      since_typed_.reset();
    }
    return;
  }
  // A ctrl-click activates the slider, which may already move the value to the clicked point; this
  // value is put back.
  const int64_t before = since_seconds_;
  const std::string text = format_since(since_seconds_);
  trailing_fill_slider("##since", &since_seconds_, kSinceMin, kSinceMax, text.c_str(),
                       ImGuiSliderFlags_Logarithmic | ImGuiSliderFlags_AlwaysClamp | ImGuiSliderFlags_NoInput);
  const bool ctrl_click = ImGui::IsItemActivated() && ImGui::GetIO().KeyCtrl;
  const bool double_click = ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
  if (ctrl_click || double_click) {
    if (ctrl_click) since_seconds_ = before;
    // Ends the drag, so the slider stops taking the mouse while the text field replaces it.
    ImGui::ClearActiveID();
    since_typed_ = format_since(since_seconds_);
    since_typing_focused_ = false;
  }
  // Snapped to the step on every frame, so dragged values land on whole steps too.
  since_seconds_ = clamp_since(since_seconds_);
}

bool PodListView::pod_filter_row() {
  bool changed = false;
  if (ImGui::Checkbox("##select_all", &select_all_)) {
    changed = true;
    // Marks "select all" as not applied yet, so the table copies it to the shown rows.
    select_all_applied_ = false;
  }
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Select all pods");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(-FLT_MIN);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, style::visuals().extreme_bg.vec4());  // text fields
  if (text_field::input("##pod_filter", "Filter pods", filter_)) changed = true;
  ImGui::PopStyleColor();
  return changed;
}

// Returns true only when a row was ticked by hand.
bool PodListView::pod_table(std::vector<kube_svc::PodData>& pods) {
  // The rows shown this frame: pods hidden by the filter are unticked, the others follow "select all" until a
  // row is ticked by hand.
  std::vector<size_t> shown;
  shown.reserve(pods.size());
  for (size_t i = 0; i < pods.size(); ++i) {
    auto& pod = pods[i];
    // Hidden pods are unticked, so a filter never lets pods the user cannot see be loaded.
    if (!ascii::contains_ignoring_case(pod.name, filter_)) {
      pod.selected = false;
      continue;
    }
    // Until a hand tick, the shown rows follow "select all", including rows that a new filter text
    // reveals.
    if (!select_all_applied_) pod.selected = select_all_;
    shown.push_back(i);
  }

  bool changed = false;
  // The table scrolls both ways itself: wide names scroll sideways, long lists down.
  const ImGuiTableFlags flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_ScrollX | ImGuiTableFlags_ScrollY |
                                ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit;
  // A clipped table returns false, and then EndTable must not be called.
  if (!ImGui::BeginTable("pod_table", 3, flags, ImVec2(0, ImGui::GetContentRegionAvail().y))) return false;
  // Keeps the header row in view while the list scrolls.
  ImGui::TableSetupScrollFreeze(0, 1);
  const float zoom = style::zoom_factor();
  ImGui::TableSetupColumn("Pod", ImGuiTableColumnFlags_WidthFixed, 220 * zoom);
  ImGui::TableSetupColumn("Namespace", ImGuiTableColumnFlags_WidthFixed, 65 * zoom);
  ImGui::TableSetupColumn("Age", ImGuiTableColumnFlags_WidthFixed, 50 * zoom);
  ImGui::TableNextRow(ImGuiTableRowFlags_Headers, 20 * zoom);
  for (int c = 0; c < 3; ++c) {
    ImGui::TableSetColumnIndex(c);
    ImGui::TableHeader(ImGui::TableGetColumnName(c));
  }

  // Every row exactly get_row_height tall, the height the clipper is told: a taller row would leave the last
  // pods beyond the scroll range. The check box shrinks its vertical padding to fit.
  const float row_height = util::get_row_height();
  const ImGuiStyle& style = ImGui::GetStyle();
  // For a row of 24, cell padding 2 and a font of 13: (24 − 4 − 13) / 2 = 3.5, so the 20-pixel box
  // and the padding fill exactly 24.
  const float frame_pad_y = std::max(0.0f, (row_height - 2.0f * style.CellPadding.y - ImGui::GetFontSize()) / 2.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(style.FramePadding.x, frame_pad_y));
  // Taken once, so every age in the frame is measured from the same instant.
  const auto now = std::chrono::system_clock::now();
  ImGuiListClipper clipper;
  // Only the rows in view are built each frame.
  clipper.Begin(static_cast<int>(shown.size()), row_height);
  while (clipper.Step()) {
    for (int r = clipper.DisplayStart; r < clipper.DisplayEnd; ++r) {
      if (r < 0 || static_cast<size_t>(r) >= shown.size()) throw std::logic_error("Invalid pod idx");
      auto& pod = pods[shown[r]];
      ImGui::TableNextRow(ImGuiTableRowFlags_None, row_height);
      // The index into the full list stays the same for a pod when the filter changes, so its ID
      // is stable.
      ImGui::PushID(static_cast<int>(shown[r]));

      ImGui::TableSetColumnIndex(0);
      const StateMark mark = state_mark(pod.state);
      if (pod_checkbox("##tick", &pod.selected, mark, pod.name)) changed = true;
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", mark.hover);

      ImGui::TableSetColumnIndex(1);
      ImGui::TextUnformatted(pod.namespace_.c_str());

      ImGui::TableSetColumnIndex(2);
      if (pod.created_at) {
        // A creation time later than now gives a negative age, which shows as an empty cell.
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *pod.created_at);
        ImGui::TextUnformatted(format_duration(age).c_str());
      }
      ImGui::PopID();
    }
  }
  ImGui::PopStyleVar();
  ImGui::EndTable();
  return changed;
}

}  // namespace pod_list_view
