// The regular-expression highlighter: a small scanner of the pattern syntax (PCRE's groups, named groups, classes,
// quantifiers, escapes, alternation and anchors), the two code themes, and a text field that draws its text in
// those colours. The field's own text is drawn transparent; the coloured pieces and the text cursor are drawn at
// the same places, following the field's horizontal scroll.
#include "platform/ui/regex_highlight.h"

#include <imgui_internal.h>

#include <cctype>
#include <cmath>

#include "platform/ui/text_field.h"

namespace regex_highlight {

namespace {

// Bytes of the UTF-8 character that starts at `i` (1 for a stray byte).
size_t char_len(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  return i + n <= s.size() ? n : s.size() - i;
}

class Scanner {
 public:
  explicit Scanner(std::string_view p) : p_(p) {}

  std::vector<Token> run() {
    while (i_ < p_.size()) step();
    return std::move(out_);
  }

 private:
  void emit(size_t end, TokenKind kind) {
    if (end <= i_) return;
    if (kind == TokenKind::Literal && !out_.empty() && out_.back().kind == TokenKind::Literal && out_.back().end == i_)
      out_.back().end = end;
    else
      out_.push_back({i_, end, kind});
    i_ = end;
  }
  bool at(size_t k, char c) const { return k < p_.size() && p_[k] == c; }

  // The end of an escape that starts with the backslash at `k`.
  size_t escape_end(size_t k) const {
    if (k + 1 >= p_.size()) return p_.size();
    const char c = p_[k + 1];
    size_t e = k + 1 + char_len(p_, k + 1);
    // \x{...}, \p{...}, \P{...}, \g{...}, \k{...}, \N{...}, \o{...}; \k<name>, \k'name'; \cX.
    if ((c == 'x' || c == 'p' || c == 'P' || c == 'g' || c == 'k' || c == 'N' || c == 'o') && at(e, '{')) {
      const size_t close = p_.find('}', e);
      return close == std::string_view::npos ? p_.size() : close + 1;
    }
    if (c == 'k' && (at(e, '<') || at(e, '\''))) {
      const size_t close = p_.find(p_[e] == '<' ? '>' : '\'', e + 1);
      return close == std::string_view::npos ? p_.size() : close + 1;
    }
    if (c == 'c' && e < p_.size()) return e + 1;
    return e;
  }

  void step() {
    const char c = p_[i_];
    switch (c) {
      case '\\': emit(escape_end(i_), TokenKind::Escape); return;
      case '[': char_class(); return;
      case '(': group_open(); return;
      case ')': emit(i_ + 1, TokenKind::Group); return;
      case '|': emit(i_ + 1, TokenKind::Alternation); return;
      case '^':
      case '$':
      case '.': emit(i_ + 1, TokenKind::Anchor); return;
      case '*':
      case '+':
      case '?': emit(lazy_end(i_ + 1), TokenKind::Quantifier); return;
      case '{':
        if (const size_t e = counted_end(i_); e != 0) {
          emit(lazy_end(e), TokenKind::Quantifier);
          return;
        }
        break;
      default: break;
    }
    emit(i_ + char_len(p_, i_), TokenKind::Literal);
  }

  // A "?" (lazy) or "+" (possessive) right after a quantifier belongs to it.
  size_t lazy_end(size_t k) const { return at(k, '?') || at(k, '+') ? k + 1 : k; }

  // "{n}", "{n,}", "{n,m}" (and "{,m}"): the end after "}", or 0 when the braces are literal text.
  size_t counted_end(size_t k) const {
    size_t j = k + 1, digits = 0;
    while (j < p_.size() && std::isdigit(static_cast<unsigned char>(p_[j]))) ++j, ++digits;
    if (at(j, ',')) {
      ++j;
      while (j < p_.size() && std::isdigit(static_cast<unsigned char>(p_[j]))) ++j, ++digits;
    }
    return at(j, '}') && digits > 0 ? j + 1 : 0;
  }

  void char_class() {
    // "[", an optional "^", and a "]" that comes first is a member; escapes inside are escapes; "[:alpha:]".
    size_t j = i_ + 1;
    if (at(j, '^')) ++j;
    if (at(j, ']')) ++j;
    emit(j, TokenKind::Class);
    while (i_ < p_.size()) {
      if (p_[i_] == '\\') {
        emit(escape_end(i_), TokenKind::Escape);
        continue;
      }
      if (p_[i_] == '[' && at(i_ + 1, ':')) {
        const size_t close = posix_close(i_ + 2);
        if (close != std::string_view::npos) {
          emit(close + 2, TokenKind::Class);
          continue;
        }
      }
      const bool closing = p_[i_] == ']';
      emit(i_ + char_len(p_, i_), TokenKind::Class);
      if (closing) return;
    }
  }

  // The first ":]" at or after `from`. The answer of the last search holds as long as it lies at or after
  // `from`, so a run of "[:" without an end is searched once, not once for each "[:".
  size_t posix_close(size_t from) {
    if (!posix_close_known_ || (posix_close_ != std::string_view::npos && posix_close_ < from)) {
      posix_close_ = p_.find(":]", from);
      posix_close_known_ = true;
    }
    return posix_close_;
  }

  void group_open() {
    if (!at(i_ + 1, '?') && !at(i_ + 1, '*')) {
      emit(i_ + 1, TokenKind::Group);
      return;
    }
    if (at(i_ + 1, '*')) {  // (*VERB)
      const size_t close = p_.find(')', i_);
      emit(close == std::string_view::npos ? p_.size() : close + 1, TokenKind::Group);
      return;
    }
    const size_t q = i_ + 2;  // after "(?"
    // Named groups: (?<name>, (?P<name>, (?'name'; not the look-behinds (?<= and (?<!.
    size_t name_at = 0;
    char close_ch = '>';
    if (at(q, '<') && !at(q + 1, '=') && !at(q + 1, '!')) {
      name_at = q + 1;
    } else if (at(q, 'P') && at(q + 1, '<')) {
      name_at = q + 2;
    } else if (at(q, '\'')) {
      name_at = q + 1;
      close_ch = '\'';
    }
    if (name_at) {
      emit(name_at, TokenKind::Group);
      size_t e = name_at;
      while (e < p_.size() && p_[e] != close_ch && p_[e] != ')') ++e;
      emit(e, TokenKind::GroupName);
      if (at(e, close_ch)) emit(e + 1, TokenKind::Group);
      return;
    }
    if (at(q, '#')) {  // a comment runs to ")"
      const size_t close = p_.find(')', q);
      emit(close == std::string_view::npos ? p_.size() : close + 1, TokenKind::Group);
      return;
    }
    if (at(q, ':') || at(q, '=') || at(q, '!') || at(q, '>') || at(q, '|')) {
      emit(q + 1, TokenKind::Group);
      return;
    }
    if (at(q, '<') || (at(q, 'P') && (at(q + 1, '=') || at(q + 1, '>')))) {  // look-behind, back reference, call
      emit(q + 2, TokenKind::Group);
      return;
    }
    // Option settings: (?i), (?-i), (?i:...
    size_t e = q;
    while (e < p_.size() && (std::isalpha(static_cast<unsigned char>(p_[e])) || p_[e] == '-' || p_[e] == '^')) ++e;
    if (at(e, ')') || at(e, ':')) ++e;
    emit(e > q ? e : q, TokenKind::Group);
  }

  std::string_view p_;
  size_t i_ = 0;
  std::vector<Token> out_;
  size_t posix_close_ = 0;
  bool posix_close_known_ = false;
};

ImVec4 rgb(int r, int g, int b) { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f); }

}  // namespace

std::vector<Token> tokenize(std::string_view pattern) { return Scanner(pattern).run(); }

ImVec4 color(CodeTheme theme, TokenKind kind) {
  const bool dark = theme == CodeTheme::Dark;
  switch (kind) {
    case TokenKind::Literal: return dark ? rgb(220, 220, 220) : rgb(36, 41, 46);
    case TokenKind::Group: return dark ? rgb(86, 156, 214) : rgb(0, 92, 197);
    case TokenKind::GroupName: return dark ? rgb(78, 201, 176) : rgb(34, 134, 58);
    case TokenKind::Class: return dark ? rgb(206, 145, 120) : rgb(176, 80, 0);
    case TokenKind::Quantifier: return dark ? rgb(197, 134, 192) : rgb(111, 66, 193);
    case TokenKind::Escape: return dark ? rgb(215, 186, 125) : rgb(152, 104, 1);
    case TokenKind::Alternation: return dark ? rgb(255, 123, 114) : rgb(215, 58, 73);
    case TokenKind::Anchor: return dark ? rgb(181, 206, 168) : rgb(0, 128, 128);
  }
  return rgb(128, 128, 128);
}

const std::vector<Token>& RegexField::pieces(const std::string& text) {
  if (scans_ == 0 || text != scanned_) {
    tokens_ = tokenize(text);
    scanned_ = text;
    ++scans_;
  }
  return tokens_;
}

bool RegexField::show(const char* label, const char* hint, std::string& text, float width, CodeTheme theme,
                      ImGuiInputTextFlags flags) {
  ImGui::SetNextItemWidth(width);
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0, 0, 0, 0));  // the hint keeps its own colour
  const bool changed = text_field::input(label, hint, text, flags);
  ImGui::PopStyleColor();
  if (text.empty() || !ImGui::IsItemVisible()) return changed;

  ImGuiContext& g = *ImGui::GetCurrentContext();
  const ImGuiID id = ImGui::GetItemID();
  const ImRect frame(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  const ImVec4 clip(frame.Min.x, frame.Min.y, frame.Max.x, frame.Max.y);
  const ImGuiInputTextState* state = ImGui::GetInputTextState(id);
  const float scroll = state ? state->ScrollX : 0.0f;
  const ImVec2 origin(frame.Min.x + g.Style.FramePadding.x - scroll, frame.Min.y + g.Style.FramePadding.y);
  ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  ImDrawList* dl = ImGui::GetWindowDrawList();

  float x = origin.x;
  for (const Token& t : pieces(text)) {
    if (x > clip.z) break;  // the rest lies beyond the field's right edge
    const char* b = text.data() + t.begin;
    const char* e = text.data() + t.end;
    dl->AddText(font, size, ImVec2(x, origin.y), ImGui::GetColorU32(color(theme, t.kind)), b, e, 0.0f, &clip);
    x += font->CalcTextSizeA(size, FLT_MAX, 0.0f, b, e).x;
  }

  // The field's cursor is drawn in the (transparent) text colour; draw it here instead.
  if (state && ImGui::IsItemActive() && !(flags & ImGuiInputTextFlags_ReadOnly)) {
    const bool blink_on = !g.IO.ConfigInputTextCursorBlink || state->CursorAnim <= 0.0f ||
                          std::fmod(state->CursorAnim, 1.20f) <= 0.80f;
    const int cursor = std::min(state->Stb.cursor, state->CurLenW);
    const int bytes = ImTextCountUtf8BytesFromStr(state->TextW.Data, state->TextW.Data + cursor);
    if (blink_on && bytes <= static_cast<int>(text.size())) {
      const float cx =
          std::floor(origin.x + font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + bytes).x);
      dl->AddLine(ImVec2(cx, origin.y + 0.5f), ImVec2(cx, origin.y + size - 1.5f),
                  ImGui::GetColorU32(color(theme, TokenKind::Literal)));
    }
  }
  return changed;
}

}  // namespace regex_highlight
