// The text fields of the program over std::string: what a field holds is always valid UTF-8 without NUL bytes,
// whatever text it is handed (a stored setting, a log line, a paste from another program).
#pragma once

#include <imgui.h>

#include <string>

namespace text_field {

// Makes `text` fit for a field: each invalid UTF-8 sequence becomes U+FFFD and NUL bytes are dropped (the
// toolkit's fields end their text at the first NUL, so what follows one would be hidden and then lost).
void make_valid(std::string& text);

// A text field over `text` with the hint `hint` (none when null), as ImGui::InputTextEx draws it: one line
// unless `flags` has ImGuiInputTextFlags_Multiline, `size` as there. The text is made valid before the field
// reads it; the string follows every edit. Returns what the toolkit's field returns.
bool input(const char* label, const char* hint, std::string& text, ImGuiInputTextFlags flags = 0,
           ImVec2 size = ImVec2(0, 0));

// Has every paste into a field of the context of `io` take the clipboard's text as make_valid leaves it.
void filter_clipboard(ImGuiIO& io);

}  // namespace text_field
