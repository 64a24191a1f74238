// The settings text notation: reader (tokens, structures, the skipper for unknown values) and compact writer.
//
// Index
//   - Reader: tokens
//   - Reader: structures
//   - Reader: any value, for keys that a record does not know
//   - Writer
#include "config_notation.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "platform/core/utf8.h"
#include "unicode_tables.h"

namespace config::notation {

namespace {

bool is_ident_first(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_other(char c) { return is_ident_first(c) || (c >= '0' && c <= '9'); }
bool is_raw_ident_char(char c) { return is_ident_other(c) || c == '+' || c == '-' || c == '.'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns the digit's value when it is below `base`, else -1: '8' in base 8 gives -1, so "0o18"
// stops the integer after its '1'. Letters a–f count in either case, so one function serves bases
// 2, 8, 10 and 16.
int digit_value(char c, int base) {
  int d;
  if (c >= '0' && c <= '9') d = c - '0';
  else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
  else return -1;
  return d < base ? d : -1;
}

// Words for the "expected ..." message of expect(); any other character gives the general "a
// token".
const char* token_name(char c) {
  switch (c) {
    case '(': return "'('";
    case ')': return "')'";
    case '[': return "'['";
    case ']': return "']'";
    case '{': return "'{'";
    case '}': return "'}'";
    case ':': return "':'";
    case ',': return "','";
    case '"': return "'\"'";
    case '\'': return "a character";
    default: return "a token";
  }
}

}  // namespace

const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Eof: return "unexpected end of text";
    case ErrorKind::Expected: return "expected token missing";
    case ErrorKind::WrongRecordName: return "wrong record name";
    case ErrorKind::DuplicateKey: return "duplicate key";
    case ErrorKind::MissingKey: return "missing key";
    case ErrorKind::UnknownVariant: return "unknown value name";
    case ErrorKind::IntegerOutOfRange: return "integer out of range";
    case ErrorKind::UnderscoreAtBeginning: return "integer starts with '_'";
    case ErrorKind::InvalidEscape: return "invalid escape";
    case ErrorKind::UnclosedBlockComment: return "unclosed block comment";
    case ErrorKind::BadExtension: return "bad extension header";
    case ErrorKind::TrailingCharacters: return "trailing characters";
    case ErrorKind::TooDeep: return "nesting too deep";
    case ErrorKind::InvalidUtf8: return "invalid UTF-8";
    case ErrorKind::Check: return "invalid value";
  }
  // Reached only for a value outside the listed kinds, for example one cast from an integer.
  return "error";
}

std::string Error::to_string() const {
  return fmt::format("{} at line {}, column {}: {}", kind_name(kind), position.line, position.column, message);
}

// ---------------------------------------------------------------------------------------------------------------
// Reader: tokens

Reader::Reader(std::string_view text) : text_(text) {
  // The whole text is checked once here, so later steps (decode_utf8, read_text copying bytes) can
  // rely on valid UTF-8; the error points at the first byte that does not decode.
  for (size_t i = 0; i < text_.size();) {
    char32_t cp;
    size_t n = utf8::decode_at(text_, i, cp);
    if (n == 0) fail_at(ErrorKind::InvalidUtf8, "the text is not valid UTF-8", i);
    i += n;
  }
  // Headers are recognised only here, before the value.
  read_headers();
}

Position Reader::position_of(size_t at) const {
  Position p;
  at = std::min(at, text_.size());
  for (size_t i = 0; i < at; ++i) {
    char c = text_[i];
    if (c == '\n') {
      ++p.line;
      p.column = 1;
    } else if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) {
      ++p.column;
    }
  }
  return p;
}

void Reader::fail_at(ErrorKind kind, std::string message, size_t at) const {
  throw ReadError(Error{kind, std::move(message), position_of(at)});
}

void Reader::fail_expected(const char* what) const {
  // At the end of the text the kind is Eof rather than Expected, so a cut-off file reports
  // "unexpected end of text".
  if (at_end()) fail_at(ErrorKind::Eof, fmt::format("the text ends where {} was expected", what), pos_);
  fail_at(ErrorKind::Expected, fmt::format("expected {}", what), pos_);
}

// Each begin_* calls this after consuming its opening bracket, and the matching close calls
// leave(). The error points at that bracket (pos_ - 1). With kMaxDepth at 128, the 129th open
// level fails.
void Reader::enter() {
  if (++depth_ > kMaxDepth)
    fail_at(ErrorKind::TooDeep, fmt::format("values nest deeper than {} levels", kMaxDepth), pos_ ? pos_ - 1 : 0);
}

void Reader::skip_block_comment() {
  size_t start = pos_;
  pos_ += 2;
  int nesting = 1;
  while (nesting > 0) {
    if (at_end()) fail_at(ErrorKind::UnclosedBlockComment, "block comment is not closed", start);
    if (starts_with("/*")) {
      ++nesting;
      pos_ += 2;
    } else if (starts_with("*/")) {
      --nesting;
      pos_ += 2;
    } else {
      ++pos_;
    }
  }
}

void Reader::skip_ws() {
  while (!at_end()) {
    char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++pos_;
    } else if (starts_with("//")) {
      size_t nl = text_.find('\n', pos_);
      pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
    } else if (starts_with("/*")) {
      skip_block_comment();
    } else if (c == '/') {
      fail_at(ErrorKind::Expected, "expected a comment after '/'", pos_);
    } else {
      break;
    }
  }
}

// Every token test goes through skip_ws first, so whitespace and comments may come before any
// token.
bool Reader::consume(char c) {
  skip_ws();
  if (!at_end() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  return false;
}

void Reader::expect(char c) {
  if (!consume(c)) fail_expected(token_name(c));
}

// Accepts headers such as #![enable(implicit_some, unwrap_newtypes,)]. Because consume skips
// whitespace, comments may sit between the tokens. Several headers may follow one another, and
// naming an extension twice only sets its flag again.
void Reader::read_headers() {
  skip_ws();
  while (!at_end() && text_[pos_] == '#') {
    ++pos_;
    auto bad = [&](const char* what) {
      fail_at(ErrorKind::BadExtension, fmt::format("malformed extension header: expected {}", what), pos_);
    };
    if (!consume('!')) bad("'!'");
    if (!consume('[')) bad("'['");
    skip_ws();
    if (!peek_identifier_start() || read_identifier() != "enable") bad("'enable'");
    if (!consume('(')) bad("'('");
    size_t names = 0;
    for (;;) {
      skip_ws();
      // The trailing-comma exit applies only after a name, so "enable()" fails with "an extension
      // name".
      if (names > 0 && peek() == ')') break;  // after a trailing ","
      if (!peek_identifier_start()) bad("an extension name");
      size_t at = pos_;
      std::string name = read_identifier();
      if (name == "implicit_some") ext_.implicit_some = true;
      else if (name == "unwrap_newtypes") ext_.unwrap_newtypes = true;
      else if (name == "unwrap_variant_newtypes") ext_.unwrap_variant_newtypes = true;
      else fail_at(ErrorKind::BadExtension, fmt::format("unknown extension '{}'", name), at);
      ++names;
      if (!consume(',')) break;
    }
    if (!consume(')')) bad("')'");
    if (!consume(']')) bad("']'");
    skip_ws();
  }
}

bool Reader::peek_identifier_start() const {
  if (at_end()) return false;
  char c = text_[pos_];
  // "r#name" is a raw identifier; "r\"" and "r#\"" start raw texts.
  if (c == 'r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '#')
    return pos_ + 2 < text_.size() && is_raw_ident_char(text_[pos_ + 2]);
  // "r\"" starts a raw text and is not an identifier. "r#\"" is refused above, because '"' is not
  // a raw identifier character.
  if (c == 'r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') return false;
  return is_ident_first(c);
}

std::string Reader::read_identifier() {
  skip_ws();
  if (!peek_identifier_start()) fail_expected("an identifier");
  // The "r#" is dropped, so r#type and type give the same key.
  if (starts_with("r#")) {
    pos_ += 2;
    size_t start = pos_;
    while (!at_end() && is_raw_ident_char(text_[pos_])) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }
  size_t start = pos_++;
  while (!at_end() && is_ident_other(text_[pos_])) ++pos_;
  return std::string(text_.substr(start, pos_ - start));
}

char32_t Reader::decode_utf8() {
  char32_t cp = 0;
  // The constructor's check means decode_at does not return 0 here; its length moves pos_ past the
  // whole character.
  pos_ += utf8::decode_at(text_, pos_, cp);  // the whole text was checked in the constructor
  return cp;
}

// Called with pos_ on the backslash; it leaves pos_ after the escape, and every error points at
// the backslash.
char32_t Reader::read_escape() {
  size_t start = pos_++;  // the backslash
  if (at_end()) fail_at(ErrorKind::Eof, "the text ends inside an escape", start);
  char c = text_[pos_++];
  switch (c) {
    case '\\': return U'\\';
    case '"': return U'"';
    case '\'': return U'\'';
    case 'n': return U'\n';
    case 'r': return U'\r';
    case 't': return U'\t';
    case '0': return U'\0';
    case 'x': {
      // "\x41" gives 4 * 16 + 1 = 65. Exactly two digits are required, so "\x4" fails and the
      // value is at most 0xFF.
      int hi = pos_ < text_.size() ? digit_value(text_[pos_], 16) : -1;
      int lo = pos_ + 1 < text_.size() ? digit_value(text_[pos_ + 1], 16) : -1;
      if (hi < 0 || lo < 0) fail_at(ErrorKind::InvalidEscape, "\\x needs exactly two hexadecimal digits", start);
      pos_ += 2;
      return static_cast<char32_t>(hi * 16 + lo);
    }
    case 'u': {
      if (peek() != '{') fail_at(ErrorKind::InvalidEscape, "\\u needs '{'", start);
      ++pos_;
      uint32_t v = 0;
      int n = 0;
      for (int d; pos_ < text_.size() && (d = digit_value(text_[pos_], 16)) >= 0; ++pos_) {
        if (++n > 6) fail_at(ErrorKind::InvalidEscape, "\\u{...} takes at most six hexadecimal digits", start);
        v = v * 16 + static_cast<uint32_t>(d);
      }
      if (n == 0) fail_at(ErrorKind::InvalidEscape, "\\u{...} needs a hexadecimal digit", start);
      if (peek() != '}') fail_at(ErrorKind::InvalidEscape, "\\u{...} needs '}'", start);
      ++pos_;
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        fail_at(ErrorKind::InvalidEscape, fmt::format("\\u{{{:x}}} is not a Unicode scalar value", v), start);
      return static_cast<char32_t>(v);
    }
    default:
      fail_at(ErrorKind::InvalidEscape, "unknown escape", start);
  }
}

// No escapes are processed. For r##"a"#b"## there are two hashes, the closing sequence is "\"##"
// and the content is a"#b; the first closing sequence ends the text.
std::string Reader::read_raw_text() {
  size_t start = pos_++;  // the "r"
  size_t hashes = 0;
  while (peek() == '#') ++hashes, ++pos_;
  if (peek() != '"') fail_expected("'\"' of a raw text");
  ++pos_;
  std::string closing = "\"" + std::string(hashes, '#');
  size_t end = text_.find(closing, pos_);
  if (end == std::string_view::npos) fail_at(ErrorKind::Eof, "raw text is not closed", start);
  std::string out(text_.substr(pos_, end - pos_));
  pos_ = end + closing.size();
  return out;
}

std::string Reader::read_text() {
  skip_ws();
  if (peek() == 'r' && pos_ + 1 < text_.size() && (text_[pos_ + 1] == '"' || text_[pos_ + 1] == '#'))
    return read_raw_text();
  if (peek() != '"' || at_end()) fail_expected("a text");
  size_t start = pos_++;
  std::string out;
  for (;;) {
    if (at_end()) fail_at(ErrorKind::Eof, "text is not closed", start);
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c == '\\') {
      // Escapes are appended as UTF-8. Other bytes are copied one at a time, so multi-byte
      // characters pass through unchanged.
      utf8::append(out, read_escape());
    } else {
      out += c;
      ++pos_;
    }
  }
}

// Exactly one character may stand between the quotes: 'ab' fails at the closing-quote test after
// the a.
char32_t Reader::read_char() {
  skip_ws();
  if (peek() != '\'' || at_end()) fail_expected("a character");
  ++pos_;
  if (at_end()) fail_expected("a character");
  char32_t c = text_[pos_] == '\\' ? read_escape() : decode_utf8();
  if (peek() != '\'' || at_end()) fail_expected("\"'\" closing the character");
  ++pos_;
  return c;
}

bool Reader::read_flag() {
  skip_ws();
  size_t at = pos_;
  if (!peek_identifier_start()) fail_expected("a flag");
  // The whole identifier is read first, so "trueish" fails instead of giving true and leaving
  // "ish".
  std::string id = read_identifier();
  if (id == "true") return true;
  if (id == "false") return false;
  fail_at(ErrorKind::Expected, "expected a flag (true or false)", at);
}

// Reads the sign, the base prefix and the digits, and leaves the range check to read_integer<T>. A
// sign is allowed only when is_signed: "-0x1_0" gives negative, base 16, magnitude 16.
Reader::RawInt Reader::read_integer_raw(bool is_signed) {
  skip_ws();
  size_t at = pos_;
  RawInt v;
  if (peek() == '+' || peek() == '-') {
    if (!is_signed) fail_at(ErrorKind::Expected, "expected an integer without sign", at);
    v.negative = text_[pos_] == '-';
    ++pos_;
  }
  int base = 10;
  // Prefixes are lowercase only: "0X10" reads 0 and leaves "X10" for the caller.
  if (starts_with("0x")) base = 16, pos_ += 2;
  else if (starts_with("0o")) base = 8, pos_ += 2;
  else if (starts_with("0b")) base = 2, pos_ += 2;
  // '_' is refused only right after the sign and prefix; later underscores are skipped anywhere,
  // so "1__000_" reads 1000.
  if (peek() == '_') fail_at(ErrorKind::UnderscoreAtBeginning, "the digits of an integer may not start with '_'", at);
  size_t digits = 0;
  for (; !at_end(); ++pos_) {
    char c = text_[pos_];
    if (c == '_') continue;
    int d = digit_value(c, base);
    if (d < 0) break;
    ++digits;
    uint64_t b = static_cast<uint64_t>(base), ud = static_cast<uint64_t>(d);
    // Saturates instead of wrapping. Once magnitude * base + d would pass UINT64_MAX, the
    // magnitude stays at UINT64_MAX, which is above every limit read_integer checks.
    v.magnitude = v.magnitude > (UINT64_MAX - ud) / b ? UINT64_MAX : v.magnitude * b + ud;
  }
  // A sign or prefix with no digits fails. At the end of the text the kind is Eof; otherwise the
  // error is Expected at the integer's start.
  if (digits == 0) {
    if (at_end()) fail_at(ErrorKind::Eof, "the text ends where an integer was expected", pos_);
    fail_at(ErrorKind::Expected, "expected an integer", at);
  }
  return v;
}

// ---------------------------------------------------------------------------------------------------------------
// Reader: structures

Reader::Seq Reader::begin_record(std::string_view name) {
  // The name is optional: "Point(x: 1)" and "(x: 1)" both open record Point, while "Other(x: 1)"
  // fails with WrongRecordName.
  skip_ws();
  if (peek_identifier_start()) {
    size_t at = pos_;
    std::string id = read_identifier();
    if (id != name) fail_at(ErrorKind::WrongRecordName, fmt::format("expected record '{}', found '{}'", name, id), at);
  }
  expect('(');
  enter();
  return Seq{')'};
}

// Returns true when a member follows. Each member after the first needs a ',', and a ',' just
// before the closing bracket is allowed: in "[1,2,]", after 2 the ',' is taken, then ']' closes.
// Each false return calls leave() to balance the enter() of the begin_* call.
bool Reader::next_item(Seq& seq) {
  skip_ws();
  if (consume(seq.close)) {
    leave();
    return false;
  }
  if (seq.count > 0) {
    if (!consume(',')) {
      std::string what = fmt::format("',' or '{}'", seq.close);
      fail_expected(what.c_str());
    }
    if (consume(seq.close)) {
      leave();
      return false;
    }
  }
  ++seq.count;
  return true;
}

bool Reader::next_field(Seq& seq, std::string& key, size_t* key_at) {
  if (!next_item(seq)) return false;
  skip_ws();
  // Taken after whitespace, so it points at the key's first character (the r of "r#key").
  if (key_at) *key_at = pos_;
  if (!peek_identifier_start()) fail_expected("a key");
  key = read_identifier();
  expect(':');
  return true;
}

// With unwrap_newtypes on it returns false; the caller then reads the member bare and must not
// call end_wrapper, which expects ')' and calls leave().
bool Reader::begin_wrapper(std::string_view name) {
  if (ext_.unwrap_newtypes) return false;
  begin_record(name);  // the same optional name and "("
  return true;
}

void Reader::end_wrapper() {
  consume(',');
  expect(')');
  leave();
}

Reader::Seq Reader::begin_tuple() {
  expect('(');
  enter();
  return Seq{')'};
}

void Reader::tuple_member(Seq& seq) {
  // The caller decides how many members there are; this only requires a ',' before each member
  // after the first.
  if (seq.count++ > 0) expect(',');
}

void Reader::end_tuple(Seq&) {
  consume(',');
  expect(')');
  leave();
}

Reader::Seq Reader::begin_list() {
  expect('[');
  enter();
  return Seq{']'};
}

Reader::Seq Reader::begin_map() {
  expect('{');
  enter();
  return Seq{'}'};
}

Reader::Presence Reader::begin_optional() {
  skip_ws();
  size_t at = pos_;
  if (peek_identifier_start()) {
    std::string id = read_identifier();
    if (id == "None") return Presence::Absent;
    if (id == "Some") {
      expect('(');
      enter();
      return Presence::Wrapped;
    }
    // Another name is rewound to its start, so with implicit_some it is read again as the bare
    // value, for example an enumeration value. Only Wrapped calls enter(), and end_some balances
    // it.
    pos_ = at;
  }
  if (ext_.implicit_some) return Presence::Bare;
  fail_expected("an optional value (None or Some(...))");
}

// Balances the enter() from Some( and, through end_datum, from begin_datum; one trailing ',' may
// come before ')'.
void Reader::end_some() {
  consume(',');
  expect(')');
  leave();
}

void Reader::begin_datum() {
  expect('(');
  enter();
}

void Reader::end_datum() { end_some(); }

void Reader::finish() {
  skip_ws();
  if (!at_end()) fail_at(ErrorKind::TrailingCharacters, "only whitespace and comments may follow the value", pos_);
}

// ---------------------------------------------------------------------------------------------------------------
// Reader: any value, for keys that a record does not know

void Reader::skip_number() {
  // Accepts number forms that read_integer does not, such as "-1_000.5e+3", ".5" and "5.".
  // Hexadecimal, octal and binary numbers go to read_integer_raw, starting again from the sign.
  size_t at = pos_;
  if (peek() == '+' || peek() == '-') ++pos_;
  if (starts_with("0x") || starts_with("0o") || starts_with("0b")) {
    pos_ = at;
    (void)read_integer_raw(true);
    return;
  }
  if (peek() == '_') fail_at(ErrorKind::UnderscoreAtBeginning, "the digits of a number may not start with '_'", at);
  size_t digits = 0;
  while (!at_end() && (is_digit(text_[pos_]) || text_[pos_] == '_')) digits += is_digit(text_[pos_++]);
  if (peek() == '.' && (digits > 0 || (pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1])))) {
    ++pos_;
    while (!at_end() && is_digit(text_[pos_])) ++pos_, ++digits;
  }
  // A lone "+" or "." fails, with the error placed at the number's start.
  if (digits == 0) {
    pos_ = at;
    fail_expected("a number");
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    size_t exp = 0;
    while (!at_end() && is_digit(text_[pos_])) ++pos_, ++exp;
    if (exp == 0) fail_expected("the digits of an exponent");
  }
}

// Contents starting with an identifier and ':' are read as key-value pairs, as in "(a: 1, b:
// [2])"; anything else is read as values, as in "(1, Foo(2))". The look-ahead reads one identifier
// and rewinds.
void Reader::skip_parenthesised() {
  expect('(');
  enter();
  Seq seq{')'};
  skip_ws();
  // Key-value pairs when the content starts with an identifier and ":"; otherwise values.
  bool fields = false;
  if (peek_identifier_start()) {
    size_t at = pos_;
    read_identifier();
    skip_ws();
    fields = peek() == ':' && !at_end();
    pos_ = at;
  }
  std::string key;
  if (fields) {
    while (next_field(seq, key)) skip_value();
  } else {
    while (next_item(seq)) skip_value();
  }
}

void Reader::skip_value() {
  skip_ws();
  if (at_end()) fail_expected("a value");
  char c = text_[pos_];
  // A '"', or an 'r' that starts no raw identifier and is followed by '"' or '#', starts a text;
  // r#name takes the identifier branch.
  if (c == '"' || (c == 'r' && !peek_identifier_start() && pos_ + 1 < text_.size() &&
                   (text_[pos_ + 1] == '"' || text_[pos_ + 1] == '#'))) {
    read_text();
  } else if (c == '\'') {
    read_char();
  } else if (c == '[') {
    Seq seq = begin_list();
    while (next_item(seq)) skip_value();
  } else if (c == '{') {
    Seq seq = begin_map();
    while (next_item(seq)) {
      skip_value();
      expect(':');
      skip_value();
    }
  } else if (c == '(') {
    skip_parenthesised();
  } else if (c == '-' && starts_with("-inf") && !(pos_ + 4 < text_.size() && is_ident_other(text_[pos_ + 4]))) {
    pos_ += 4;
  } else if (is_digit(c) || c == '+' || c == '-' || c == '.') {
    skip_number();
  } else if (peek_identifier_start()) {
    // Names such as true, None or an enumeration value are skipped as they are, together with a
    // following "(...)" such as a record or a datum.
    std::string id = read_identifier();
    if (id == "Some") {
      expect('(');
      enter();
      skip_value();
      end_some();
      return;
    }
    skip_ws();
    if (peek() == '(' && !at_end()) skip_parenthesised();
  } else {
    fail_expected("a value");
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Writer

void Writer::open(char c) {
  // The depth is counted even when it is too deep, and writing goes on; only finish() reports it.
  out_ += c;
  first_.push_back(true);
  if (++depth_ > kMaxDepth) too_deep_ = true;
}

void Writer::close(char c) {
  out_ += c;
  // The guard stops an unmatched close from popping an empty stack; depth_ then goes below zero,
  // and finish() gives nothing.
  if (!first_.empty()) first_.pop_back();
  --depth_;
}

// Writes ',' before each member after the first of the innermost open container, and nothing
// outside any container. For [1,2], open('[') pushes true, the first item() only clears it, and
// the second writes ','.
void Writer::item() {
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
}

// The key is written as given, with no r# prefix or quoting.
void Writer::field(std::string_view key) {
  item();
  out_ += key;
  out_ += ':';
}

void Writer::begin_some() {
  out_ += "Some";
  open('(');
}

void Writer::integer(int64_t v) { out_ += std::to_string(v); }

void Writer::text(std::string_view s) {
  out_ += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = utf8::decode_at(s, i, c);
    if (n == 0) {
      // Not UTF-8: the byte cannot be kept in a text of the notation.
      c = 0xFFFD;
      n = 1;
    }
    i += n;
    switch (c) {
      case U'\0': out_ += "\\0"; break;
      case U'\t': out_ += "\\t"; break;
      case U'\n': out_ += "\\n"; break;
      case U'\r': out_ += "\\r"; break;
      case U'"': out_ += "\\\""; break;
      case U'\'': out_ += "\\'"; break;
      case U'\\': out_ += "\\\\"; break;
      default:
        if (escapes_as_code_point(c)) out_ += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        else utf8::append(out_, c);
    }
  }
  out_ += '"';
}

// Only backslash and single quote are escaped; every other code point is written as UTF-8.
void Writer::character(char32_t c) {
  out_ += '\'';
  if (c == U'\\' || c == U'\'') out_ += '\\';
  utf8::append(out_, c);
  out_ += '\'';
}

// Only an rvalue can call this, since it moves the text out. A nonzero depth_ from unbalanced
// opens and closes also gives nothing.
std::optional<std::string> Writer::finish() && {
  if (too_deep_ || depth_ != 0) return std::nullopt;
  return std::move(out_);
}

// Binary search that needs kEscaped sorted by `first`. upper_bound finds the first range starting
// after c, and c is escaped when it lies in the range before that one. With [10,20] and [30,40]:
// 35 gives true, 25 is past 20 and gives false, 5 has no earlier range and gives false.
bool escapes_as_code_point(char32_t c) {
  const auto& table = unicode_tables::kEscaped;
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const unicode_tables::CodePointRange& r) { return v < r.first; });
  return it != std::begin(table) && c <= std::prev(it)->last;
}

}  // namespace config::notation
