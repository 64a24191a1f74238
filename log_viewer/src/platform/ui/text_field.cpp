// Text fields over std::string: the text is made valid before the toolkit's field reads it, and the field's
// resize callback keeps the string's length at the edited text's length.
#include "platform/ui/text_field.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cstring>

#include "platform/core/utf8.h"

namespace text_field {

namespace {

int resize(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* s = static_cast<std::string*>(data->UserData);
    s->resize(static_cast<size_t>(data->BufTextLen));
    data->Buf = s->data();
  }
  return 0;
}

// The clipboard as the back end reads it, and the last text handed to a paste.
const char* (*g_clipboard_source)(void* user_data) = nullptr;
std::string g_pasted;

const char* filtered_clipboard(void* user_data) {
  const char* raw = g_clipboard_source ? g_clipboard_source(user_data) : nullptr;
  if (!raw) return nullptr;
  g_pasted = raw;
  make_valid(g_pasted);
  return g_pasted.c_str();
}

}  // namespace

void make_valid(std::string& text) {
  if (text.find('\0') != std::string::npos) text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  if (!utf8::is_valid(text)) text = utf8::lossy(text);
}

bool input(const char* label, const char* hint, std::string& text, ImGuiInputTextFlags flags, ImVec2 size) {
  make_valid(text);
  return ImGui::InputTextEx(label, hint, text.data(), static_cast<int>(text.capacity()) + 1, size,
                            flags | ImGuiInputTextFlags_CallbackResize, resize, &text);
}

void filter_clipboard(ImGuiIO& io) {
  if (io.GetClipboardTextFn == filtered_clipboard) return;
  g_clipboard_source = io.GetClipboardTextFn;
  io.GetClipboardTextFn = filtered_clipboard;
}

}  // namespace text_field
