// Drawing helpers of the About and new-version windows: a link centred across the window and the link to the
// download page.
#pragma once

#include <imgui.h>

#include <functional>
#include <string>

namespace version_ui {

// A hyperlink-coloured clickable text centred across the content width; true when clicked.
bool centered_link(const std::string& text);

// Opens a URL in the user's web browser (the desktop's handler) unless replaced; failures are not reported.
void open_url(const std::string& url);
// Replaces the opener (tests record the URL instead of starting a browser); an empty function restores it.
void set_url_opener(std::function<void(const std::string&)> opener);

// "Download version: <current>", opening the download page when clicked.
void download_link(const std::string& current);

}  // namespace version_ui
