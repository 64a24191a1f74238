// The settings record: its stored form written and read field by field, the defaults, loading with the
// keeping of an unreadable text, and the saved-search upgrade.
#include "config.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/core/logging.h"
#include "platform/core/storage.h"
#include "platform/core/utf8.h"

namespace config {

namespace {

constexpr const char* kTarget = "quillet::config";

using components::log_data_table::LogColumn;
using extract_custom_columns::CustomColumnConfig;
using extract_custom_columns::CustomColumnData;
using extract_custom_columns::LogType;
using kube_svc::Rgba;
using kube_svc::SavedSearch;
using notation::ErrorKind;
using notation::Reader;
using notation::Writer;

// Also written in place of an icon whose text is empty or does not decode, so a stored search
// always has one readable character.
constexpr char32_t kMarker = U'\u23FA';  // "⏺", the built-in searches' icon
// upgrade_saved_searches copies these onto saved searches named "Errors" and "Warnings" through
// default_saved_searches.
constexpr Rgba kErrorsColor{233, 64, 64, 255};
constexpr Rgba kWarningsColor{255, 136, 68, 255};

// Writing indexes these tables by the enum's underlying value, and reading casts the found index
// back. Each entry's position must therefore equal its enumerator's value; reordering one would
// change the meaning of stored texts.
constexpr const char* kThemeNames[] = {"Dark", "Light"};
constexpr const char* kLogTypeNames[] = {"All", "K8s", "File"};
constexpr const char* kColumnNames[] = {"Line", "Matches", "Timestamp", "Actions", "Content", "Custom"};

// ---------------------------------------------------------------------------------------------------------------
// Writing

template <class T, class F>
void write_optional(Writer& w, const std::optional<T>& v, F&& write_value) {
  // An absent value is a bare none. A present one is bracketed by begin_some and end_some, which
  // read_optional on the reading side undoes.
  if (!v) {
    w.none();
    return;
  }
  w.begin_some();
  write_value(*v);
  w.end_some();
}

// The icon is one character; a text that does not start with one (only possible in memory) is written as
// the built-in marker, so that the record stays readable.
char32_t icon_char(std::string_view icon) {
  char32_t c;
  // An empty icon, or one whose first character does not decode, yields kMarker rather than an
  // unreadable character field.
  return !icon.empty() && utf8::decode_at(icon, 0, c) ? c : kMarker;
}

template <class Range, class F>
void write_list(Writer& w, const Range& items, F&& write_item) {
  // Every element is preceded by item(), including the first, so the writer places its own
  // separators.
  w.begin_list();
  for (const auto& item : items) {
    w.item();
    write_item(item);
  }
  w.end_list();
}

void write_color(Writer& w, const Rgba& c) {
  // The colour is written as a one-member tuple around the four-channel tuple, in r, g, b, a
  // order. read_color accepts it with or without that wrapper.
  w.begin_tuple();  // the wrapper record's one member
  w.item();
  w.begin_tuple();
  for (uint8_t channel : {c.r, c.g, c.b, c.a}) {
    w.item();
    w.integer(channel);
  }
  w.end_tuple();
  w.end_tuple();
}

void write_saved_search(Writer& w, const SavedSearch& s) {
  w.begin_record();
  w.field("id");
  // The id goes out as its text form and the query as its pattern only. Reading parses and
  // compiles them again and fails the whole record if either is invalid.
  w.text(s.id.to_string());
  w.field("name");
  w.text(s.name);
  w.field("query");
  w.text(s.query.pattern());
  w.field("color");
  write_color(w, s.color);
  w.field("icon");
  w.character(icon_char(s.icon));
  w.field("default");
  w.flag(s.default_);
  w.end_record();
}

void write_column(Writer& w, const CustomColumnData& c) {
  w.begin_record();
  w.field("ty");
  // For a Custom kind the column's field name follows as a datum; read_log_column reads it back
  // only for that kind.
  w.name(kColumnNames[static_cast<size_t>(c.ty.kind)]);
  if (c.ty.is_custom()) {
    w.begin_datum();
    w.text(c.ty.name);
    w.end_datum();
  }
  w.field("visible");
  w.flag(c.visible);
  w.field("facet");
  // The optional bool keeps three states (absent, false, true), each of which survives a round
  // trip.
  write_optional(w, c.facet, [&](bool f) { w.flag(f); });
  w.field("log_type");
  w.name(kLogTypeNames[static_cast<size_t>(c.log_type)]);
  w.field("is_default");
  w.flag(c.is_default);
  w.field("name");
  w.text(c.name);
  w.end_record();
}

void write_column_set(Writer& w, const CustomColumnConfig& c) {
  w.begin_record();
  w.field("name");
  w.text(c.name);
  w.field("regex");
  w.text(c.regex);
  w.field("version");
  // Read back as uint16_t, so a value outside 0 to 65535 fails when the record is loaded.
  w.integer(c.version);
  w.field("column_data");
  write_list(w, c.column_data, [&](const CustomColumnData& col) { write_column(w, col); });
  w.end_record();
}

// ---------------------------------------------------------------------------------------------------------------
// Reading

// Reads a record's fields. `on_field(key)` reads the value of a key it knows and returns true; false skips
// the value of a key the record does not know. A known key given twice is an error.
template <class F>
void read_fields(Reader& r, Reader::Seq seq, F&& on_field) {
  // Only keys that on_field accepted are remembered. An unknown key given twice is skipped both
  // times without an error.
  std::vector<std::string> seen;
  std::string key;
  size_t at = 0;
  // `at` receives the key's offset, so a duplicate is reported at the repeated key rather than
  // after its value.
  while (r.next_field(seq, key, &at)) {
    if (std::find(seen.begin(), seen.end(), key) != seen.end())
      r.fail_at(ErrorKind::DuplicateKey, fmt::format("key '{}' is given twice", key), at);
    if (on_field(key)) seen.push_back(key);
    else r.skip_value();
  }
}

template <class F>
auto read_list(Reader& r, F&& read_item) {
  // The element type is whatever read_item returns for a Reader, for example SavedSearch for
  // read_saved_search.
  std::vector<std::invoke_result_t<F&, Reader&>> out;
  auto seq = r.begin_list();
  while (r.next_item(seq)) out.push_back(read_item(r));
  return out;
}

template <class T>
T required(const Reader& r, std::optional<T>& v, std::string_view key) {
  // The position reported is one byte before the reader's current offset, clamped to zero at the
  // start. At offset 42 the error names offset 41.
  if (!v) r.fail_at(ErrorKind::MissingKey, fmt::format("missing key '{}'", key), r.offset() ? r.offset() - 1 : 0);
  return std::move(*v);
}

template <size_t N>
size_t read_variant(Reader& r, const char* const (&names)[N], std::string_view type) {
  // Whitespace is skipped before the offset is taken, so an unknown name is reported at its first
  // character.
  r.skip_ws();
  size_t at = r.offset();
  std::string id = r.read_identifier();
  for (size_t i = 0; i < N; ++i)
    if (id == names[i]) return i;
  r.fail_at(ErrorKind::UnknownVariant, fmt::format("'{}' is not a value of {}", id, type), at);
}

uuid::Uuid read_uuid(Reader& r) {
  // As in read_variant, the offset is taken after the whitespace so that a text which is not a
  // UUID is reported where it begins.
  r.skip_ws();
  size_t at = r.offset();
  std::string text = r.read_text();
  auto id = uuid::Uuid::parse(text);
  if (!id) r.fail_at(ErrorKind::Check, fmt::format("'{}' is not a UUID", text), at);
  return *id;
}

Rgba read_color(Reader& r) {
  // The wrapper is optional. end_wrapper is called only when begin_wrapper found one, so both
  // stored shapes give the same colour.
  bool wrapped = r.begin_wrapper("Rgba");
  Reader::Seq seq = r.begin_tuple();
  uint8_t ch[4];
  for (auto& c : ch) {
    r.tuple_member(seq);
    c = r.read_integer<uint8_t>();
  }
  r.end_tuple(seq);
  if (wrapped) r.end_wrapper();
  return Rgba{ch[0], ch[1], ch[2], ch[3]};
}

SavedSearch read_saved_search(Reader& r) {
  std::optional<uuid::Uuid> id;
  std::optional<std::string> name;
  std::optional<regex::Regex> query;
  std::optional<Rgba> color;
  std::optional<char32_t> icon;
  std::optional<bool> is_default;
  // Fields may come in any order; each is collected into an optional and checked only after the
  // record closes.
  read_fields(r, r.begin_record("SavedSearch"), [&](const std::string& key) {
    if (key == "id") id = read_uuid(r);
    else if (key == "name") name = r.read_text();
    else if (key == "query") {
      r.skip_ws();
      size_t at = r.offset();
      std::string pattern = r.read_text();
      auto compiled = regex::Regex::compile(pattern);
      // The regex compiler's own message becomes the error, positioned at the start of the pattern
      // text.
      if (!compiled) r.fail_at(ErrorKind::Check, compiled.error(), at);
      query = std::move(*compiled);
    } else if (key == "color") color = read_color(r);
    else if (key == "icon") icon = r.read_char();
    else if (key == "default") is_default = r.read_flag();
    else return false;
    return true;
  });
  // A braced list evaluates left to right, so with several keys missing the error names the first
  // of id, name, query, color. The icon is then appended as UTF-8 from its single character.
  SavedSearch s{required(r, id, "id"), required(r, name, "name"), required(r, query, "query"),
                required(r, color, "color"), {}, false, false};
  utf8::append(s.icon, required(r, icon, "icon"));
  s.default_ = required(r, is_default, "default");
  return s;
}

LogColumn read_log_column(Reader& r) {
  auto kind = static_cast<LogColumn::Kind>(read_variant(r, kColumnNames, "LogColumn"));
  // Built-in kinds carry no datum. Only Custom reads the text between begin_datum and end_datum,
  // mirroring write_column.
  if (kind != LogColumn::Kind::Custom) return LogColumn{kind, {}};
  r.begin_datum();
  LogColumn c = LogColumn::custom(r.read_text());
  r.end_datum();
  return c;
}

CustomColumnData read_column(Reader& r) {
  CustomColumnData c;  // a new id unless the text gives one
  std::optional<LogColumn> ty;
  std::optional<bool> visible, is_default;
  std::optional<std::string> name;
  read_fields(r, r.begin_record("CustomColumnData"), [&](const std::string& key) {
    if (key == "id") c.id = read_uuid(r);
    else if (key == "ty") ty = read_log_column(r);
    else if (key == "visible") visible = r.read_flag();
    else if (key == "facet") c.facet = r.read_optional([&] { return r.read_flag(); });
    else if (key == "log_type") c.log_type = static_cast<LogType>(read_variant(r, kLogTypeNames, "LogType"));
    else if (key == "is_default") is_default = r.read_flag();
    else if (key == "name") name = r.read_text();
    else return false;
    return true;
  });
  // facet and log_type are optional and keep their defaults when absent. The four checked here are
  // required.
  c.ty = required(r, ty, "ty");
  c.visible = required(r, visible, "visible");
  c.is_default = required(r, is_default, "is_default");
  c.name = required(r, name, "name");
  return c;
}

CustomColumnConfig read_column_set(Reader& r) {
  std::optional<std::string> name, pattern;
  std::optional<uint16_t> version;
  std::optional<std::vector<CustomColumnData>> columns;
  read_fields(r, r.begin_record("CustomColumnConfig"), [&](const std::string& key) {
    if (key == "name") name = r.read_text();
    else if (key == "regex") pattern = r.read_text();
    else if (key == "version") version = r.read_integer<uint16_t>();
    else if (key == "column_data") columns = read_list(r, read_column);
    else return false;
    return true;
  });
  // As in read_saved_search, evaluation runs left to right, so the first missing key in the order
  // name, regex, version, column_data is the one reported.
  return CustomColumnConfig{required(r, name, "name"), required(r, pattern, "regex"), required(r, version, "version"),
                            required(r, columns, "column_data")};
}

AppConfig read_app_config(Reader& r) {
  AppConfig c;
  std::optional<std::vector<SavedSearch>> searches;
  std::optional<style::QuilletTheme> theme;
  read_fields(r, r.begin_record("AppConfig"), [&](const std::string& key) {
    // Only saved_searches and theme are required. version, context, suppress_version_check and
    // custom_column_config stay empty when absent, and an absent version later triggers the
    // upgrade.
    if (key == "version") c.version = r.read_optional([&] { return r.read_integer<int32_t>(); });
    else if (key == "saved_searches") searches = read_list(r, read_saved_search);
    else if (key == "context") c.context = r.read_optional([&] { return r.read_text(); });
    else if (key == "suppress_version_check") {
      c.suppress_version_check = r.read_optional([&] {
        std::set<std::string> versions;
        auto seq = r.begin_list();
        while (r.next_item(seq)) versions.insert(r.read_text());
        return versions;
      });
    } else if (key == "theme") theme = static_cast<style::QuilletTheme>(read_variant(r, kThemeNames, "QuilletTheme"));
    else if (key == "custom_column_config") {
      c.custom_column_config = r.read_optional([&] {
        std::map<std::string, CustomColumnConfig> sets;
        auto seq = r.begin_map();
        while (r.next_item(seq)) {
          // Each map entry is a text key, a colon, then a column set.
          std::string id = r.read_text();
          r.expect(':');
          sets.insert_or_assign(std::move(id), read_column_set(r));  // a repeated key keeps the later set
        }
        return sets;
      });
    } else return false;
    return true;
  });
  c.saved_searches = required(r, searches, "saved_searches");
  c.theme = required(r, theme, "theme");
  return c;
}

// The key under which an unreadable text is kept: "config.unreadable", or the first of "config.unreadable.2",
// ".3", ... that is free or already holds this text, so that an earlier kept text is never replaced.
std::string keep_unreadable(storage::Storage& storage, const std::string& text) {
  // For example, if "config.unreadable" holds another text and "config.unreadable.2" is free, the
  // text is stored under ".2". Numbering starts at 2 because the first key has no suffix.
  std::string key(kUnreadableKey);
  for (int n = 2;; ++n) {
    auto kept = storage.get_string(key);
    // Stopping at a key that already holds the same text avoids storing one unreadable text under
    // several keys on repeated failed loads.
    if (!kept || *kept == text) break;
    key = fmt::format("{}.{}", kUnreadableKey, n);
  }
  storage.set_string(key, text);
  return key;
}

}  // namespace

std::string AppConfig::serialize() const {
  Writer w;
  w.begin_record();
  w.field("version");
  // Fields are always written in this order, and an absent optional is written as none rather than
  // left out, so every key is present in a serialized record.
  write_optional(w, version, [&](int32_t v) { w.integer(v); });
  w.field("saved_searches");
  write_list(w, saved_searches, [&](const SavedSearch& s) { write_saved_search(w, s); });
  w.field("context");
  write_optional(w, context, [&](const std::string& s) { w.text(s); });
  w.field("suppress_version_check");
  write_optional(w, suppress_version_check, [&](const std::set<std::string>& versions) {
    write_list(w, versions, [&](const std::string& v) { w.text(v); });
  });
  w.field("theme");
  w.name(kThemeNames[static_cast<size_t>(theme)]);
  w.field("custom_column_config");
  write_optional(w, custom_column_config, [&](const std::map<std::string, CustomColumnConfig>& sets) {
    w.begin_map();
    for (const auto& [id, set] : sets) {
      w.item();
      w.text(id);
      w.map_colon();
      write_column_set(w, set);
    }
    w.end_map();
  });
  w.end_record();
  // The record nests seven levels deep at most, far below the writer's limit, so there is always a text.
  return std::move(w).finish().value();
}

Result<AppConfig> AppConfig::deserialize(std::string_view text, notation::Error* error) {
  try {
    // Any ReadError raised while reading the record or in finish discards the whole record;
    // nothing partly read is returned.
    Reader r(text);
    AppConfig c = read_app_config(r);
    r.finish();
    return c;
  } catch (const notation::ReadError& e) {
    // The full error, with its kind and position, is copied out only when the caller passed a
    // place for it.
    if (error) *error = e.error();
    return Result<AppConfig>::err(e.error().to_string());
  }
}

std::vector<SavedSearch> default_saved_searches() {
  // Each call draws fresh random ids, so two calls never return equal searches.
  auto search = [](const char* name, const char* pattern, Rgba color, bool is_default) {
    std::string icon;
    utf8::append(icon, kMarker);
    auto query = regex::Regex::compile(pattern);
    // Built-in patterns: a failure here is a programming error.
    if (!query) throw std::logic_error(fmt::format("built-in search '{}': {}", name, query.error()));
    return SavedSearch{uuid::new_v4(), name, std::move(*query), color, std::move(icon), is_default, false};
  };
  std::vector<SavedSearch> out;
  // The pattern matches a line where "error", "fatal" or "failed", in any case, stands between
  // whitespace characters.
  out.push_back(search("Errors", R"(.*\s((?i)error|fatal|failed(?-i))\s.*)", kErrorsColor, true));
  out.push_back(search("Warnings", R"(.*\s((?i)warn(?-i))\s.*)", kWarningsColor, false));
  return out;
}

AppConfig default_config() {
  AppConfig c;
  // Setting version 1 here means a default record is never sent through upgrade_saved_searches.
  c.version = 1;
  c.saved_searches = default_saved_searches();
  c.theme = style::QuilletTheme::Light;
  return c;
}

AppConfig load_config(storage::Storage* storage) {
  if (!storage) return default_config();
  // A missing storage or a missing key both fall back to defaults without keeping anything.
  auto text = storage->get_string(kStorageKey);
  if (!text) return default_config();
  auto read = AppConfig::deserialize(*text);
  if (!read) {
    // The unreadable text is copied aside before defaults are returned, so a later save under
    // "config" does not lose it.
    std::string kept = keep_unreadable(*storage, *text);
    LOG_DEBUG(kTarget, "Failed to decode the stored settings: {} (the stored text is kept under the key \"{}\")",
              read.error(), kept);
    return default_config();
  }
  AppConfig config = std::move(*read);
  // An absent version also compares unequal to 1, so a record stored without one is upgraded as
  // well.
  if (config.version != 1) upgrade_saved_searches(config);
  return config;
}

void upgrade_saved_searches(AppConfig& config) {
  const auto builtin = default_saved_searches();
  for (auto& s : config.saved_searches) {
    // Searches are matched by exact name only. Their id, query and icon are left as stored, and
    // the built-ins' fresh ids are thrown away.
    auto it = std::find_if(builtin.begin(), builtin.end(), [&](const SavedSearch& b) { return b.name == s.name; });
    if (it != builtin.end()) s.color = it->color;
  }
  config.version = 1;
}

}  // namespace config
