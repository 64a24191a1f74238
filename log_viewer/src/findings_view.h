// The findings of a log view's active searches: the entries in the toolbar (icon, name and count of each
// search), and one window per search listing its rows, where the search is renamed, recoloured, given a new
// pattern, removed or kept as a saved search.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app_view.h"
#include "components/log_data_table.h"
#include "search_svc.h"

namespace findings_view {

inline constexpr const char* kTarget = "quillet::findings_view";

// The state of one findings window.
struct WndState {
  std::string name;           // the Name field
  std::string query;          // the Search field
  std::string applied_query;  // the pattern text last applied from the Search field
  std::string window_id;      // from the search's id, so the window keeps its place while the search lives
  kube_svc::Rgba color;       // the Color button
  bool open = false;

  // The closed window of a search, its fields taken from the search.
  static WndState from(const kube_svc::Search& search);
};

class FindingsView {
 public:
  // Fields in their documented order.
  std::unordered_map<uuid::Uuid, WndState> windows;  // one per search whose window was drawn; never removed
  uuid::Uuid selected;                               // all zero: none
  kube_svc::SharedSearchSvc search_svc;
  std::shared_ptr<kube_svc::Search> save_request;
  std::optional<components::log_data_table::ClickedRow> clicked_row;

  void set_data(kube_svc::SharedSearchSvc svc) { search_svc = std::move(svc); }

  // The entries, in the order of the service's searches. Selecting one opens its window and closes the others.
  // Returns the search that a middle click asked to remove; the caller sends the removal once it holds no
  // lock of the rows or the service (the send reads the service's sending end under its lock).
  std::shared_ptr<kube_svc::Search> show();

  // The open findings windows, then the requests made in them (applied with no lock of the service held) and
  // a search to keep as a saved search (appended to the settings record with the toast "Added to saved
  // searches").
  void show_windows(const std::vector<components::log_data_table::ColumnDef>& columns, app_view::AppCtx& ctx);

 private:
  struct Requests {
    std::shared_ptr<kube_svc::Search> recolor;
    kube_svc::Rgba color;
    std::shared_ptr<kube_svc::Search> rename;
    std::string name;
    std::shared_ptr<kube_svc::Search> remove;
    std::shared_ptr<kube_svc::Search> repattern;
    std::string pattern;
  };
  void window_content(const std::shared_ptr<kube_svc::Search>& search, WndState& st,
                      const std::vector<log_processor::Row>& rows,
                      const std::vector<components::log_data_table::ColumnDef>& columns,
                      components::log_data_table::ColumnLayout& layout, Requests& req);
  // The column widths of each window's table (its table state is fresh every frame, its widths are not).
  std::unordered_map<uuid::Uuid, components::log_data_table::ColumnLayout> table_layouts_;
  void apply(Requests& req);
};

// Draws a one-line text field; true in the frame in which it loses the keyboard focus with Enter pressed.
bool input_text_entered(const char* label, std::string& text, const char* hint = nullptr);
// Whether Enter (either key) was pressed in this frame.
bool enter_pressed();
// An ImGui colour edit reduced to its button, over an 8-bit colour; true when the colour changed.
bool color_button(const char* id, kube_svc::Rgba& color);

}  // namespace findings_view
