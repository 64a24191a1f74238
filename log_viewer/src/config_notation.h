// The settings text notation: a compact writer and a reader driven by the expected type, which also accepts
// whitespace, nested comments, record names, trailing commas, extension headers and the other number and text forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace config::notation {

// Values may nest at most this many records, tuples, lists, maps and optional values deep.
inline constexpr int kMaxDepth = 128;

enum class ErrorKind {
  Eof,                    // the text ends too early
  Expected,               // an expected token is missing
  WrongRecordName,        // the name before a record's "(" is not the record's own
  DuplicateKey,           // a known key given twice
  MissingKey,             // a required key is missing
  UnknownVariant,         // not one of the enumeration's value names
  IntegerOutOfRange,      // the integer does not fit the expected type
  UnderscoreAtBeginning,  // the integer's digits start with "_"
  InvalidEscape,          // an escape that the notation does not know
  UnclosedBlockComment,   // "/*" without its "*/"
  BadExtension,           // a malformed extension header or an unknown extension
  TrailingCharacters,     // something other than whitespace and comments after the value
  TooDeep,                // nested deeper than kMaxDepth
  InvalidUtf8,            // the text is not UTF-8
  Check,                  // a field's own check failed (pattern, identifier text)
};

// A short name of the kind, e.g. "trailing characters".
const char* kind_name(ErrorKind kind);

struct Position {
  size_t line = 1;    // from 1
  size_t column = 1;  // from 1, in characters
  bool operator==(const Position&) const = default;
};

struct Error {
  ErrorKind kind = ErrorKind::Expected;
  std::string message;
  Position position;
  // "<kind> at line L, column C: <message>"
  std::string to_string() const;
};

// Raised by the reader at the first error; the caller turns it into a result.
class ReadError : public std::runtime_error {
 public:
  explicit ReadError(Error e) : std::runtime_error(e.to_string()), error_(std::move(e)) {}
  const Error& error() const { return error_; }

 private:
  Error error_;
};

struct Extensions {
  bool implicit_some = false;
  bool unwrap_newtypes = false;
  bool unwrap_variant_newtypes = false;
};

// ---------------------------------------------------------------------------------------------------------------
// Reader

class Reader {
 public:
  // The position of an open record, tuple, list or map; `count` members read so far.
  struct Seq {
    char close;
    size_t count = 0;
  };

  // Checks that the text is UTF-8 and reads the extension headers at its start.
  explicit Reader(std::string_view text);

  const Extensions& extensions() const { return ext_; }
  size_t offset() const { return pos_; }

  // Skips whitespace and comments.
  void skip_ws();
  // After whitespace: consumes `c` when it comes next.
  bool consume(char c);
  // After whitespace: consumes `c` or fails with "expected <what>".
  void expect(char c);

  // Record: an optional name that must be `name`, then "(".
  Seq begin_record(std::string_view name);
  // The next key of a record (raw identifiers without their "r#") and its ":"; false after the closing ")".
  // `key_at` receives the key's offset.
  bool next_field(Seq& seq, std::string& key, size_t* key_at = nullptr);
  // Wrapper record with one unnamed member: its start, or nothing with unwrap_newtypes on; `end_wrapper` after
  // the member.
  bool begin_wrapper(std::string_view name);
  void end_wrapper();
  Seq begin_tuple();
  // Before each of a tuple's `n` members: the "," between members; after the last, the optional "," and ")".
  void tuple_member(Seq& seq);
  void end_tuple(Seq& seq);
  Seq begin_list();
  Seq begin_map();
  // Before each member of a list or map; false after the closing bracket. Map members then read their key,
  // `expect(':')` and their value.
  bool next_item(Seq& seq);

  // Optional: `None`, `Some(` value ")" or, with implicit_some, the bare value.
  enum class Presence { Absent, Wrapped, Bare };
  Presence begin_optional();
  void end_some();
  template <class F>
  auto read_optional(F&& read_value) -> std::optional<std::invoke_result_t<F&>> {
    switch (begin_optional()) {
      case Presence::Absent:
        return std::nullopt;
      case Presence::Bare:
        return read_value();
      case Presence::Wrapped:
        break;
    }
    auto v = read_value();
    end_some();
    return v;
  }

  std::string read_text();
  char32_t read_char();
  bool read_flag();
  std::string read_identifier();

  template <class T>
  T read_integer() {
    // The magnitude saturates at the largest 64-bit value, so 64-bit unsigned types cannot be range-checked.
    static_assert(std::is_integral_v<T> && !(std::is_unsigned_v<T> && sizeof(T) == 8));
    size_t at = pos_;
    auto v = read_integer_raw(std::is_signed_v<T>);
    if (v.negative ? (v.magnitude > static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1)
                   : (v.magnitude > static_cast<uint64_t>(std::numeric_limits<T>::max())))
      fail_at(ErrorKind::IntegerOutOfRange, "integer out of range for its type", at);
    if (v.negative && v.magnitude != 0) return static_cast<T>(-static_cast<int64_t>(v.magnitude - 1) - 1);
    return static_cast<T>(v.magnitude);
  }

  // An enumeration value's name; a datum, when the value has one, is read between `begin_datum` and `end_datum`.
  void begin_datum();
  void end_datum();

  // Reads and discards one well-formed value of any kind (the value of a key that a record does not know).
  void skip_value();

  // Only whitespace and comments may follow the value.
  void finish();

  [[noreturn]] void fail_at(ErrorKind kind, std::string message, size_t at) const;
  Position position_of(size_t at) const;

 private:
  struct RawInt {
    bool negative = false;
    uint64_t magnitude = 0;  // saturates above the largest value any type takes
  };
  RawInt read_integer_raw(bool is_signed);
  void read_headers();
  void skip_block_comment();
  void enter();
  void leave() { --depth_; }
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool at_end() const { return pos_ >= text_.size(); }
  bool starts_with(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }
  [[noreturn]] void fail_expected(const char* what) const;
  char32_t decode_utf8();
  char32_t read_escape();
  bool peek_identifier_start() const;
  std::string read_raw_text();
  void skip_number();
  void skip_parenthesised();

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  Extensions ext_;
};

// ---------------------------------------------------------------------------------------------------------------
// Writer: one compact line, no spaces, no line breaks, no trailing commas.

class Writer {
 public:
  void begin_record() { open('('); }
  void field(std::string_view key);
  void end_record() { close(')'); }
  void begin_tuple() { open('('); }
  void end_tuple() { close(')'); }
  void begin_list() { open('['); }
  void end_list() { close(']'); }
  void begin_map() { open('{'); }
  void map_colon() { out_ += ':'; }
  void end_map() { close('}'); }
  // Before each member of a tuple, list or map.
  void item();
  void none() { out_ += "None"; }
  void begin_some();
  void end_some() { close(')'); }
  void text(std::string_view s);
  void character(char32_t c);
  void flag(bool b) { out_ += b ? "true" : "false"; }
  void integer(int64_t v);
  // An enumeration value's name, or an identifier of any kind.
  void name(std::string_view n) { out_ += n; }
  void begin_datum() { open('('); }
  void end_datum() { close(')'); }

  // The text, or nothing when a value nested deeper than kMaxDepth.
  std::optional<std::string> finish() &&;

 private:
  void open(char c);
  void close(char c);
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  int depth_ = 0;
  bool too_deep_ = false;
};

// Whether the writer puts `c` into a text as a \u{...} escape.
bool escapes_as_code_point(char32_t c);

}  // namespace config::notation
