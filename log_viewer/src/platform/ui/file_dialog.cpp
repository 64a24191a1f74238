// The GTK 3 file choosers, run modally on the UI thread.
#include "platform/ui/file_dialog.h"

#include <gtk/gtk.h>

#include "platform/core/logging.h"

namespace file_dialog {

namespace {
constexpr const char* kTarget = "quillet::file_dialog";

bool ensure_gtk() {
  static const bool ok = gtk_init_check(nullptr, nullptr);
  // Fails without a display GTK can reach; said each time the user asks for a dialog.
  if (!ok) LOG_ERROR(kTarget, "Failed to open a file dialog: GTK could not be initialised");
  return ok;
}

// Lets GTK finish unmapping a destroyed dialog; SDL owns the main loop, so nothing else drains GTK's events.
void drain_events() {
  while (gtk_events_pending()) gtk_main_iteration();
}

std::optional<std::string> run(GtkFileChooserAction action, const char* accept,
                               std::vector<CheckBox>* check_boxes = nullptr) {
  if (!ensure_gtk()) return std::nullopt;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL, accept,
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "Logfile");
    gtk_file_filter_add_pattern(filter, "*.log");
    gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the filter over
  }
  std::vector<GtkToggleButton*> toggles;
  if (check_boxes && !check_boxes->empty()) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    for (const CheckBox& box : *check_boxes) {
      GtkWidget* check = gtk_check_button_new_with_mnemonic(box.label.c_str());
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check), box.ticked);
      gtk_box_pack_start(GTK_BOX(row), check, FALSE, FALSE, 0);
      toggles.push_back(GTK_TOGGLE_BUTTON(check));
    }
    gtk_widget_show_all(row);
    gtk_file_chooser_set_extra_widget(chooser, row);  // owned by the dialog from here on
  }
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);  // not hidden behind the main window, which GTK does not own
  gtk_window_present(GTK_WINDOW(dialog));
  std::optional<std::string> path;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      path = name;
      g_free(name);
    }
    if (path)
      for (size_t i = 0; i < toggles.size(); ++i) (*check_boxes)[i].ticked = gtk_toggle_button_get_active(toggles[i]);
  }
  gtk_widget_destroy(dialog);
  drain_events();
  return path;
}
}  // namespace

std::optional<std::string> pick_file() { return run(GTK_FILE_CHOOSER_ACTION_OPEN, "_Open"); }

std::optional<std::string> save_file(std::vector<CheckBox>& check_boxes) {
  return run(GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", &check_boxes);
}

}  // namespace file_dialog
