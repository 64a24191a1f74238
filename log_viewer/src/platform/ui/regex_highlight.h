// A code highlighter for regular expressions in a one-line text field: the pattern is split into coloured
// pieces (groups and their names, character classes, quantifiers, escapes, alternation, anchors) and drawn over
// the field's own text in a dark or a light code theme.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace regex_highlight {

enum class TokenKind : uint8_t {
  Literal,      // plain characters
  Group,        // "(", ")", "(?:", "(?i)", "(?<" and ">" of a named group
  GroupName,    // the name of a named group
  Class,        // a character class "[...]" with its content
  Quantifier,   // "*", "+", "?", "{n,m}" and a lazy or possessive "?" / "+" after them
  Escape,       // "\t", "\d", "\.", ... (inside a class too)
  Alternation,  // "|"
  Anchor,       // "^", "$" and the any-character "."
};

// A piece of the pattern: bytes [begin, end) of one kind.
struct Token {
  size_t begin = 0;
  size_t end = 0;
  TokenKind kind = TokenKind::Literal;
  bool operator==(const Token&) const = default;
};

// The pieces of `pattern`, in order, covering every byte. An unfinished pattern (an open class or group) is
// split as far as it goes; the rest keeps the kind it started with.
std::vector<Token> tokenize(std::string_view pattern);

enum class CodeTheme { Dark, Light };

// The colour of a kind of piece in a theme.
ImVec4 color(CodeTheme theme, TokenKind kind);

// A one-line text field whose text is drawn highlighted. It keeps the pieces of the text it last drew until the
// text changes, so that frames over an unchanged pattern do not scan it again.
class RegexField {
 public:
  // The field over `text` with the hint `hint`, `width` wide. Returns true when the text changed in this frame
  // (as ImGui::InputText does).
  bool show(const char* label, const char* hint, std::string& text, float width, CodeTheme theme,
            ImGuiInputTextFlags flags = 0);

  // How many times the field scanned a text for its pieces.
  size_t scans() const { return scans_; }

 private:
  const std::vector<Token>& pieces(const std::string& text);

  std::string scanned_;
  std::vector<Token> tokens_;
  size_t scans_ = 0;
};

}  // namespace regex_highlight
