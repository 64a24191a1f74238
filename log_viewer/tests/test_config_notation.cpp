// Settings notation: the writer's text and character forms, the reader's tokens, positions and nesting limit.
#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "config_notation.h"
#include "platform/core/utf8.h"

namespace {

using config::notation::Error;
using config::notation::ErrorKind;
using config::notation::kMaxDepth;
using config::notation::Reader;
using config::notation::Writer;

// Reads one value with `read` and requires the end; the value or the error.
template <class T>
std::variant<T, Error> read_one(std::string_view text, const std::function<T(Reader&)>& read) {
  // Building the Reader, the read and finish all sit inside the try, so a ReadError from any of
  // them comes back as the Error alternative instead of leaving the test as an exception.
  try {
    Reader r(text);
    T v = read(r);
    // finish runs only after the read and turns leftover input into an error. For "1.5" read as
    // uint8_t, read_integer takes "1" and finish meets ".5", which gives TrailingCharacters.
    r.finish();
    return v;
  } catch (const config::notation::ReadError& e) {
    // Only ReadError is caught; any other exception still reaches the test framework.
    return e.error();
  }
}

// Encodes one code point as UTF-8, so the cases can name characters by number, including ones that
// are invisible or awkward to type in source.
std::string utf8(char32_t c) {
  std::string s;
  utf8::append(s, c);
  return s;
}

std::string write_text(std::string_view s) {
  Writer w;
  w.text(s);
  // finish is called on the moved writer and its result is dereferenced unchecked. A lone text
  // opens no list, so the nesting limit tested below cannot leave the result empty here.
  return *std::move(w).finish();
}

TEST(NotationWriter, TextEscapes) {
  struct Case {
    // Plain std::string fields let the NUL case keep its embedded zero byte, because that input is
    // built with an explicit length of 5.
    std::string in, out;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"it's", R"("it\'s")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"tab\there", R"("tab\there")"},
      {"line\nfeed\rret", R"("line\nfeed\rret")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x07", R"("\u{7}")"},
      {"\x7f", R"("\u{7f}")"},
      {"e" + utf8(0x301), R"("e\u{301}")"},   // combining acute accent
      {utf8(0xA0), R"("\u{a0}")"},             // no-break space: a space separator other than U+0020
      {utf8(0x2028), R"("\u{2028}")"},         // line separator
      {utf8(0x2029), R"("\u{2029}")"},         // paragraph separator
      {utf8(0x200B), R"("\u{200b}")"},         // zero width space: a format character
      {utf8(0xE000), R"("\u{e000}")"},         // private use
      {utf8(0x378), R"("\u{378}")"},           // unassigned
      {utf8(0xFE0F), R"("\u{fe0f}")"},         // variation selector: grapheme-extending
      {utf8(0x10FFFF), R"("\u{10ffff}")"},     // noncharacter
      {"ü€😀⏺ 中", "\"ü€😀⏺ 中\""},          // printable non-ASCII stays as it is
      {"\xff", "\"" + utf8(0xFFFD) + "\""},    // a byte that is not UTF-8 cannot be kept
  };
  // Streaming the input as the failure message names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(write_text(c.in), c.out) << c.in;
}

TEST(NotationWriter, UnicodePropertiesFromTheDataFiles) {
  // Spot checks across the table that a hand-picked list would likely get wrong.
  EXPECT_FALSE(config::notation::escapes_as_code_point(U' '));
  // '~' is the last printable ASCII character; the next one, 0x7F, is written escaped in
  // TextEscapes.
  EXPECT_FALSE(config::notation::escapes_as_code_point(U'~'));
  EXPECT_FALSE(config::notation::escapes_as_code_point(0x1F600));  // emoji
  // 0x0903 and 0x093C are both marks, yet only the grapheme-extending one is escaped, so the
  // decision follows that property and not the mark category as a whole.
  EXPECT_FALSE(config::notation::escapes_as_code_point(0x0903));   // spacing mark, not grapheme-extending
  EXPECT_TRUE(config::notation::escapes_as_code_point(0x093C));    // nukta: grapheme-extending
  EXPECT_TRUE(config::notation::escapes_as_code_point(0x3000));    // ideographic space
  EXPECT_TRUE(config::notation::escapes_as_code_point(0xE0001));   // language tag: format
  EXPECT_TRUE(config::notation::escapes_as_code_point(0xF0000));   // supplementary private use
  EXPECT_TRUE(config::notation::escapes_as_code_point(0xAD));      // soft hyphen: format
  EXPECT_TRUE(config::notation::escapes_as_code_point(0x200D));    // zero width joiner
  // Both code points lie within ranges of the table rather than being single entries, so these two
  // catch a range lookup that would wrongly escape ordinary letters.
  EXPECT_FALSE(config::notation::escapes_as_code_point(0x4E00));   // inside a CJK range of the data file
  EXPECT_FALSE(config::notation::escapes_as_code_point(0xAC00));   // first Hangul syllable (range start)
}

// The character form quotes with apostrophes and escapes only the backslash and the apostrophe.
// Unlike the text form, it writes a double quote and a newline raw.
TEST(NotationWriter, Characters) {
  auto write_char = [](char32_t c) {
    Writer w;
    w.character(c);
    return *std::move(w).finish();
  };
  // A printable non-ASCII character stays literal between the apostrophes.
  EXPECT_EQ(write_char(0x23FA), "'⏺'");
  EXPECT_EQ(write_char(U'\\'), R"('\\')");
  EXPECT_EQ(write_char(U'\''), R"('\'')");
  EXPECT_EQ(write_char(U'"'), "'\"'");
  EXPECT_EQ(write_char(U'\n'), "'\n'");  // characters escape nothing else
}

// The same build runs at the limit and one level past it. The writer reports the excess only
// through the result of finish, which is empty for kMaxDepth + 1.
TEST(NotationWriter, NestingLimit) {
  for (int depth : {kMaxDepth, kMaxDepth + 1}) {
    Writer w;
    for (int i = 0; i < depth; ++i) {
      // item comes before each begin_list, so each new list is an element of the list around it.
      w.item();
      w.begin_list();
    }
    // Every list is closed even past the limit, so a failure can only come from the depth and not
    // from unbalanced nesting.
    for (int i = 0; i < depth; ++i) w.end_list();
    EXPECT_EQ(std::move(w).finish().has_value(), depth <= kMaxDepth) << depth;
  }
}

// ---------------------------------------------------------------------------------------------------------------

template <class T>
struct ReadCase {
  // The two constructors pick the alternative of expected. A value of T means the read must
  // succeed with that value; an ErrorKind means it must fail with that kind.
  ReadCase(std::string t, T v) : text(std::move(t)), expected(std::move(v)) {}
  ReadCase(std::string t, ErrorKind k) : text(std::move(t)), expected(k) {}
  std::string text;
  std::variant<T, ErrorKind> expected;
};

// Each case goes through read_one, and both the alternative and its content are checked.
// ASSERT_TRUE returns from check_cases, so a case with the wrong alternative skips the cases after
// it in the same list.
template <class T>
void check_cases(const std::vector<ReadCase<T>>& cases, const std::function<T(Reader&)>& read) {
  for (const auto& c : cases) {
    auto got = read_one<T>(c.text, read);
    if (std::holds_alternative<T>(c.expected)) {
      // The streamed message is built only when the assertion fails, that is when got holds an
      // Error, so std::get<Error> here cannot throw.
      ASSERT_TRUE(std::holds_alternative<T>(got)) << c.text << ": " << std::get<Error>(got).to_string();
      EXPECT_EQ(std::get<T>(got), std::get<T>(c.expected)) << c.text;
    } else {
      ASSERT_TRUE(std::holds_alternative<Error>(got)) << c.text;
      EXPECT_EQ(std::get<Error>(got).kind, std::get<ErrorKind>(c.expected))
          << c.text << ": " << std::get<Error>(got).to_string();
    }
  }
}

// Unsigned reads accept the 0x, 0b and 0o prefixes, hex digits in either case, leading zeros, and
// underscores between or after digits but never first, even right after a prefix. Any sign, even
// on zero, is Expected. Values past 255 are IntegerOutOfRange, including ones too long for 64
// bits. A prefix without digits, or empty input, runs into Eof.
TEST(NotationReader, Integers) {
  check_cases<uint8_t>({{"0xff", 255},
                        {"0xFF", 255},
                        {"0b1_0", 2},
                        {"0o17", 15},
                        {"1_2_", 12},
                        {"007", 7},
                        {"255", 255},
                        {"+7", ErrorKind::Expected},  // unsigned: no sign
                        {"-0", ErrorKind::Expected},
                        {"256", ErrorKind::IntegerOutOfRange},
                        {"0x100", ErrorKind::IntegerOutOfRange},
                        {"99999999999999999999999", ErrorKind::IntegerOutOfRange},
                        {"_1", ErrorKind::UnderscoreAtBeginning},
                        {"0x_1", ErrorKind::UnderscoreAtBeginning},
                        {"0x", ErrorKind::Eof},
                        {"0b2", ErrorKind::Expected},
                        {"1.5", ErrorKind::TrailingCharacters},
                        {"", ErrorKind::Eof}},
                       [](Reader& r) { return r.read_integer<uint8_t>(); });
  // 65535 is the largest uint16_t and 65536 the first value past it.
  check_cases<uint16_t>({{"65535", 65535}, {"65536", ErrorKind::IntegerOutOfRange}, {"70000", ErrorKind::IntegerOutOfRange}},
                        [](Reader& r) { return r.read_integer<uint16_t>(); });
  // Signed reads take + or -, also before a radix prefix, so "-0x10" is -16. -2147483648 is
  // accepted while 2147483648 is not, so the range test sees the sign. A space between the sign
  // and the digits is Expected.
  check_cases<int32_t>({{"+7", 7},
                        {"-7", -7},
                        {"-0", 0},
                        {"-2147483648", INT32_MIN},
                        {"2147483647", INT32_MAX},
                        {"0x7fff_ffff", INT32_MAX},
                        {"-0x10", -16},
                        {"2147483648", ErrorKind::IntegerOutOfRange},
                        {"-2147483649", ErrorKind::IntegerOutOfRange},
                        {"- 1", ErrorKind::Expected}},
                       [](Reader& r) { return r.read_integer<int32_t>(); });
}

TEST(NotationReader, TextsAndCharacters) {
  check_cases<std::string>({{R"("it\'s")", "it's"},
                            {R"("it's")", "it's"},
                            {"\"a\tb\"", "a\tb"},  // a raw tab
                            {"\"two\nlines\"", "two\nlines"},
                            {R"("\\\"\n\r\t\0")", std::string("\\\"\n\r\t\0", 6)},
                            {R"("\x41\xff")", "A" + utf8(0xFF)},
                            {R"("\u{1F600}\u{7}")", utf8(0x1F600) + "\x07"},
                            {R"(r"C:\path")", R"(C:\path)"},
                            {R"(r##"a "# b"##)", R"(a "# b)"},
                            {R"("\u{D800}")", ErrorKind::InvalidEscape},
                            {R"("\u{110000}")", ErrorKind::InvalidEscape},
                            {R"("\u{}")", ErrorKind::InvalidEscape},
                            {R"("\u{1234567}")", ErrorKind::InvalidEscape},
                            {R"("\u41")", ErrorKind::InvalidEscape},
                            {R"("\x4")", ErrorKind::InvalidEscape},
                            {R"("\q")", ErrorKind::InvalidEscape},
                            {R"("open)", ErrorKind::Eof},
                            {R"(r#"open")", ErrorKind::Eof},
                            {"'c'", ErrorKind::Expected},
                            {"\"\xff\"", ErrorKind::InvalidUtf8}},
                           [](Reader& r) { return r.read_text(); });
  // A character needs exactly one code point between apostrophes, and an unescaped apostrophe
  // counts. So "'''" reads as an apostrophe, while "''" takes the second apostrophe as the
  // character and then hits Eof looking for the closing one.
  check_cases<char32_t>({{"'⏺'", 0x23FA},
                         {R"('\'')", U'\''},
                         {"'''", U'\''},
                         {R"('\\')", U'\\'},
                         {R"('\u{301}')", 0x301},
                         {"'\t'", U'\t'},
                         {"'ab'", ErrorKind::Expected},
                         {"''", ErrorKind::Eof},
                         {"\"a\"", ErrorKind::Expected}},
                        [](Reader& r) { return r.read_char(); });
}

// Before the value, the reader skips whitespace, line comments and nesting block comments, and
// takes in #![enable(...)] headers that name extensions.
TEST(NotationReader, WhitespaceCommentsAndHeaders) {
  auto flag = [](Reader& r) { return r.read_flag(); };
  check_cases<bool>({{" \t\r\n true \n", true},
                     {"// line comment\nfalse // trailing", false},
                     {"/* a /* nested */ still comment */ true", true},
                     {"/* a /* nested */ true", ErrorKind::UnclosedBlockComment},
                     {"true /", ErrorKind::Expected},
                     {"#![enable(implicit_some)] true", true},
                     {"#![enable(implicit_some, unwrap_newtypes,)]\n#! [ enable ( unwrap_variant_newtypes ) ] true", true},
                     {"#![enable(no_such_thing)] true", ErrorKind::BadExtension},
                     {"#![enable()] true", ErrorKind::BadExtension},
                     {"#![enabled(implicit_some)] true", ErrorKind::BadExtension},
                     {"#[enable(implicit_some)] true", ErrorKind::BadExtension},
                     {"true #![enable(implicit_some)]", ErrorKind::TrailingCharacters},
                     {"truex", ErrorKind::Expected},
                     {"True", ErrorKind::Expected}},
                    flag);
  // No read call comes before the checks, so the headers are taken in before the value is read;
  // here there are two, after a comment, and their flags add up.
  Reader r("/* c */ #![enable(unwrap_newtypes)] #![enable(implicit_some)] 1");
  EXPECT_TRUE(r.extensions().implicit_some);
  EXPECT_TRUE(r.extensions().unwrap_newtypes);
  // An extension that no header names stays off.
  EXPECT_FALSE(r.extensions().unwrap_variant_newtypes);
}

// Without implicit_some, an optional must be None or Some( value ). That form allows spaces,
// comments before the parenthesis and a trailing comma, but only one value. With implicit_some, a
// bare value counts as Some and both explicit forms still work.
TEST(NotationReader, Optionals) {
  using Opt = std::optional<int32_t>;
  // read_optional gets the inner read as a callback that uses the same Reader by reference.
  auto opt = [](Reader& r) { return r.read_optional([&] { return r.read_integer<int32_t>(); }); };
  check_cases<Opt>({{"None", Opt{}},
                    {"Some(1)", Opt{1}},
                    {"Some( 1 ,)", Opt{1}},
                    {"Some /*x*/ (1)", Opt{1}},
                    {"Some 1", ErrorKind::Expected},
                    {"1", ErrorKind::Expected},
                    {"Some(1,2)", ErrorKind::Expected},
                    {"#![enable(implicit_some)] 1", Opt{1}},
                    {"#![enable(implicit_some)] Some(1)", Opt{1}},
                    {"#![enable(implicit_some)] None", Opt{}}},
                   opt);
}

TEST(NotationReader, ErrorPositionIsLineAndColumnInCharacters) {
  auto got = read_one<bool>("\n  // ünïcode\n\t  ä  nope", [](Reader& r) {
    r.skip_ws();
    // The lambda never returns normally here; the thrown error is the result under test.
    r.read_char();
    return true;
  });
  ASSERT_TRUE(std::holds_alternative<Error>(got));
  const auto& e = std::get<Error>(got);
  EXPECT_EQ(e.kind, ErrorKind::Expected);
  EXPECT_EQ(e.position, (config::notation::Position{3, 4}));
  EXPECT_NE(e.to_string().find("line 3, column 4"), std::string::npos) << e.to_string();
}

// skip_value checks the syntax of one value of any shape with no target type: lists, maps with any
// keys, tuples, named structs, units, raw identifiers, Some(...), and floats including .5, inf and
// NaN. Doubled or missing commas, mixed named and unnamed fields, map entries without a colon or
// value, and exponents without digits are all Expected. "_1.5" reads "_1" as an identifier, so
// finish finds ".5".
TEST(NotationReader, SkipsAnyWellFormedValue) {
  auto skip = [](Reader& r) {
    r.skip_value();
    return true;
  };
  check_cases<bool>({{"[1, -2, +3, 0x1f, 1.5, -2.5e-3, 1e9, .5, inf, -inf, NaN, true, None, ()]", true},
                     {R"({ "k": [ 'c', r#"raw"# ], 1: Some(( a: 1, b: [], )), (1,2): x })", true},
                     {"Name( a: 1, b: Other(1, 2,), c: Unit, r#weird.key: \"x\" )", true},
                     {"Some(Some(Some([])))", true},
                     {"(1, \"two\", (three: 3))", true},
                     {"r#name", true},
                     {"[1,,2]", ErrorKind::Expected},
                     {"[1 2]", ErrorKind::Expected},
                     {"(a: 1, 2)", ErrorKind::Expected},
                     {"{1}", ErrorKind::Expected},
                     {"{1: }", ErrorKind::Expected},
                     {"Some 1", ErrorKind::Expected},
                     {"[1e]", ErrorKind::Expected},
                     {"_1.5", ErrorKind::TrailingCharacters},  // an identifier, then ".5"
                     {"+_1", ErrorKind::UnderscoreAtBeginning},
                     {"[", ErrorKind::Eof},
                     {"\"\\z\"", ErrorKind::InvalidEscape},
                     {"", ErrorKind::Eof},
                     {"@", ErrorKind::Expected}},
                    skip);
}

// Lists and tuples may nest kMaxDepth deep, and one more level is TooDeep. Maps of maps fail
// earlier with Expected: the innermost "{}" becomes a key of the map around it, which then wants a
// colon. 100000 unclosed brackets give TooDeep, not Eof, because the limit stops the descent long
// before the input ends.
TEST(NotationReader, NestingLimit) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  auto skip = [](Reader& r) {
    r.skip_value();
    return true;
  };
  check_cases<bool>({{nested(kMaxDepth), true},
                     {nested(kMaxDepth + 1), ErrorKind::TooDeep},
                     {std::string(kMaxDepth + 1, '(') + std::string(kMaxDepth + 1, ')'), ErrorKind::TooDeep},
                     {std::string(kMaxDepth, '{') + std::string(kMaxDepth, '}'), ErrorKind::Expected},
                     {std::string(100000, '['), ErrorKind::TooDeep}},
                    skip);
}

}  // namespace
