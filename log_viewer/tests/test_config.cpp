// Settings record: the default line, reading rules, the upgrade, loading from storage (with an unreadable text
// kept aside), a hand-edited storage file across a restart, and random records written then read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <variant>

#include "config.h"
#include "platform/core/storage.h"
#include "platform/core/utf8.h"
#include "support/log_capture.h"

namespace {

using components::log_data_table::LogColumn;
using config::AppConfig;
using config::notation::ErrorKind;
using extract_custom_columns::CustomColumnConfig;
using extract_custom_columns::CustomColumnData;
using extract_custom_columns::LogType;
using kube_svc::Rgba;
using kube_svc::SavedSearch;

// A fixed UUID text used wherever a test needs a known id; the other spellings in RecordRules are
// compared back to this lowercase hyphenated form through to_string.
constexpr const char* kId = "936da01f-9abd-4d9d-80c7-02af85c822a8";

// A record's text: `fields` after the two required keys.
std::string record(const std::string& fields = "", const std::string& searches = "") {
  // Builds the smallest record the reader accepts, with `fields` appended after theme; for example
  // record(",version:Some(1)") gives "(saved_searches:[],theme:Light,version:Some(1))". Because
  // theme is already present, a `fields` that names theme again produces a duplicate key.
  return "(saved_searches:[" + searches + "],theme:Light" + fields + ")";
}

// A saved search with every key; `extra` is appended, `color` replaces the colour.
std::string search(const std::string& extra = "", const std::string& color = "((233,64,64,255))",
                   const std::string& query = R"(".*\\serror\\s.*")") {
  // Writes every key a saved search has, so an `extra` naming an existing key (such as default)
  // tests duplicate detection, while an unlisted key tests skipping. The default colour uses the
  // double-parenthesis form ((r,g,b,a)), which the unwrap_newtypes cases show is rejected once
  // that extension is on.
  return std::string("(id:\"") + kId + "\",name:\"Errors\",query:" + query + ",color:" + color +
         ",icon:'⏺',default:true" + extra + ")";
}

// Places one column text inside a single set keyed "set" with version 1, which is where
// only_column looks.
std::string with_column(const std::string& column) {
  return record(",custom_column_config:Some({\"set\":(name:\"n\",regex:\"(?<a>x)\",version:1,column_data:[" + column +
                "])})");
}

// Uses at() on the map and the vector, so a missing set or column throws std::out_of_range and
// fails the test instead of reading out of bounds.
const CustomColumnData& only_column(const AppConfig& c) { return c.custom_column_config->at("set").column_data.at(0); }

std::string replace_ids(const std::string& text) {
  // Matches only the version-4 UUID layout, with a 4 opening the third group and 8, 9, a or b
  // opening the fourth. The random ids of the default record are masked so that the expected line
  // can be compared exactly.
  static const std::regex id(R"(id:"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")");
  return std::regex_replace(text, id, "id:\"…\"");
}

// The default record is written with every field, including None for absent optionals, in one
// fixed key order. Reading it back must give an equal record, and writing that again must give the
// same bytes.
TEST(Config, DefaultRecordIsTheDocumentedLineAndReadsBackEqual) {
  AppConfig def = config::default_config();
  std::string text = def.serialize();
  EXPECT_EQ(replace_ids(text),
            R"((version:Some(1),saved_searches:[(id:"…",name:"Errors",query:".*\\s((?i)error|fatal|failed(?-i))\\s.*",color:((233,64,64,255)),icon:'⏺',default:true),(id:"…",name:"Warnings",query:".*\\s((?i)warn(?-i))\\s.*",color:((255,136,68,255)),icon:'⏺',default:false)],context:None,suppress_version_check:None,theme:Light,custom_column_config:None))");
  auto read = AppConfig::deserialize(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, def);
  EXPECT_EQ(read->serialize(), text);

  // Every call makes new ids.
  auto again = config::default_saved_searches();
  // Ids differ both between separate calls and between the two searches of one call.
  EXPECT_NE(again[0].id, def.saved_searches[0].id);
  EXPECT_NE(again[0].id, again[1].id);
}

// Shows which column fields reach the stored text: the id and example are left out, so reading
// gives a fresh id and an empty example.
TEST(Config, StoredColumnForm) {
  AppConfig c;
  CustomColumnData pod;
  pod.ty = LogColumn::custom("Pod");
  pod.visible = true;
  pod.log_type = LogType::K8s;
  pod.name = "Pod";
  pod.example = "not stored";
  // emplace() creates the empty map inside the optional and returns it. The set is given
  // positionally as name "s", regex "x", version 1 and one column.
  c.custom_column_config.emplace()["set"] = CustomColumnConfig{"s", "x", 1, {pod}};
  std::string text = c.serialize();
  // The stored column keeps its fields in the order ty, visible, facet, log_type, is_default,
  // name. An absent facet is written as None, and no id or example appears.
  EXPECT_NE(text.find(R"(column_data:[(ty:Custom("Pod"),visible:true,facet:None,log_type:K8s,is_default:false,name:"Pod")])"),
            std::string::npos)
      << text;
  auto read = AppConfig::deserialize(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_NE(only_column(*read).id, pod.id);  // ids are never stored
  // The example was never written, so it reads back as an empty string.
  EXPECT_EQ(only_column(*read).example, "");
}

// Set keys are written in byte order, so uppercase "B" comes before "a", "a" before "a0", and the
// two-byte é after all ASCII keys. Each key is searched for with its quotes and colon, so "a"
// cannot match the start of "a0".
TEST(Config, ColumnSetsAreWrittenInKeyOrder) {
  AppConfig c;
  auto& sets = c.custom_column_config.emplace();
  for (const char* key : {"b", "a", "\xc3\xa9", "B", "a0"}) sets[key] = CustomColumnConfig{key, "", 1, {}};
  std::string text = c.serialize();
  std::vector<size_t> at;
  for (const char* key : {"\"B\":", "\"a\":", "\"a0\":", "\"b\":", "\"\xc3\xa9\":"}) at.push_back(text.find(key));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
  // Needed beside the sorted check: npos is the largest size_t, so keys missing from the end of
  // the list would still look sorted.
  EXPECT_EQ(std::count(at.begin(), at.end(), std::string::npos), 0) << text;
}

// ---------------------------------------------------------------------------------------------------------------

struct RecordCase {
  const char* what;
  std::string text;
  // The first alternative is a check run on the read record; the second is the ErrorKind that
  // reading must fail with.
  std::variant<std::function<void(const AppConfig&)>, ErrorKind> expected;
};

// Each case reads its text with an Error out-parameter. On success the check is run. On failure
// the kind must match, and the message returned by deserialize must equal err.to_string().
void run_cases(const std::vector<RecordCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config::notation::Error err;
    auto read = AppConfig::deserialize(c.text, &err);
    // get_if<0> gives a pointer only when the case holds a check; otherwise it is null and the
    // error branch runs.
    if (auto* check = std::get_if<0>(&c.expected)) {
      ASSERT_TRUE(read) << c.text << "\n" << read.error();
      (*check)(*read);
    } else {
      // ASSERT_FALSE returns from run_cases, so one wrong case stops the cases listed after it
      // from running.
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(err.kind, std::get<ErrorKind>(c.expected)) << c.text << "\n" << read.error();
      EXPECT_EQ(read.error(), err.to_string());
    }
  }
}

// A check that accepts any record, for cases where reading successfully is the whole test.
auto ok = [](const AppConfig&) {};

TEST(Config, ReaderGrammar) {
  // Returns a check comparing the first saved search's colour with `want`. `want` is captured by
  // value because the returned lambda is stored in a case after this call ends.
  auto first_color = [](Rgba want) {
    return [want](const AppConfig& c) { EXPECT_EQ(c.saved_searches.at(0).color, want); };
  };
  // A type name before a parenthesis must match the type read (AppConfig, SavedSearch, Rgba),
  // otherwise WrongRecordName. Optionals need Some(...) unless implicit_some is enabled.
  // unwrap_newtypes makes the single-parenthesis colour the only accepted form. Integers take 0x
  // and 0b prefixes and inner underscores, but a leading + or _ fails, and 256 exceeds a channel.
  // Under an unknown key, 127 nested lists read and 129 give TooDeep.
  run_cases({
      {"record names", "AppConfig (saved_searches:[SavedSearch (id:\"" + std::string(kId) +
                           "\",name:\"n\",query:\"q\",color:Rgba((1,2,3,4)),icon:'x',default:false)],theme:Light)",
       first_color({1, 2, 3, 4})},
      {"another record's name", "SavedSearch(saved_searches:[],theme:Light)", ErrorKind::WrongRecordName},
      {"unknown colour name", record("", search("", "Color((1,2,3,4))")), ErrorKind::WrongRecordName},
      {"line breaks, comments, trailing commas",
       "// settings\nAppConfig(\n  saved_searches: [ /* none /* at all */ */ ],\r\n\ttheme: Dark, // dark\n)\n/* end */\n",
       [](const AppConfig& c) { EXPECT_EQ(c.theme, style::QuilletTheme::Dark); }},
      {"Some( 1 ,)", record(",version:Some( 1 ,)"), [](const AppConfig& c) { EXPECT_EQ(c.version, 1); }},
      {"bare optional without implicit_some", record(",version:1"), ErrorKind::Expected},
      {"Some without parentheses", record(",version:Some 1"), ErrorKind::Expected},
      {"implicit_some", "#![enable(implicit_some)]" + record(",version:1,context:\"ctx\",suppress_version_check:[]"),
       [](const AppConfig& c) {
         // With implicit_some, bare 1, "ctx" and [] stand for Some values.
         EXPECT_EQ(c.version, 1);
         EXPECT_EQ(c.context, "ctx");
         // An empty list gives a present but empty set, not an absent one.
         EXPECT_EQ(c.suppress_version_check, std::set<std::string>{});
       }},
      {"unwrap_newtypes", "#![enable(unwrap_newtypes)]" + record("", search("", "(233,64,64,255)")),
       first_color({233, 64, 64, 255})},
      {"unwrapped colour without the extension", record("", search("", "(233,64,64,255)")), ErrorKind::Expected},
      {"wrapped colour with unwrap_newtypes", "#![enable(unwrap_newtypes)]" + record("", search()), ErrorKind::Expected},
      {"colour with trailing commas", record("", search("", "((1,2,3,4,),)")), first_color({1, 2, 3, 4})},
      {"colour with three channels", record("", search("", "((1,2,3))")), ErrorKind::Expected},
      {"colour with five channels", record("", search("", "((1,2,3,4,5))")), ErrorKind::Expected},
      {"quotes and tabs", record(",context:Some(\"it\\'s\\tq\\\"\"),suppress_version_check:Some([\"it's\t1\"])"),
       [](const AppConfig& c) {
         // The escapes \', \t and \" decode to their characters.
         EXPECT_EQ(c.context, "it's\tq\"");
         // A raw tab inside a string is kept as it is.
         EXPECT_EQ(c.suppress_version_check, std::set<std::string>{"it's\t1"});
       }},
      {"0xff", record("", search("", "((0xff,0,0,0))")), first_color({255, 0, 0, 0})},
      {"0b1_0", record("", search("", "((0b1_0,0,0,0))")), first_color({2, 0, 0, 0})},
      {"+7", record("", search("", "((+7,0,0,0))")), ErrorKind::Expected},
      {"256", record("", search("", "((256,0,0,0))")), ErrorKind::IntegerOutOfRange},
      {"_1", record("", search("", "((_1,0,0,0))")), ErrorKind::UnderscoreAtBeginning},
      {"nested block comment", "/* a /* b */ (still a comment */" + record(), ok},
      {"nested block comment left open", "/* a /* b */" + record(), ErrorKind::UnclosedBlockComment},
      {"unknown key nesting to the limit", record(",deep:" + std::string(127, '[') + std::string(127, ']')), ok},
      {"unknown key 129 lists deep", record(",deep:" + std::string(129, '[') + std::string(129, ']')), ErrorKind::TooDeep},
      {"empty text", "", ErrorKind::Eof},
      {"only whitespace and comments", " \n// nothing\n/* here */ ", ErrorKind::Eof},
      {"characters after the record", record() + " x", ErrorKind::TrailingCharacters},
      {"a second record", record() + record(), ErrorKind::TrailingCharacters},
      {"not UTF-8", record(",context:Some(\"\xc3\")"), ErrorKind::InvalidUtf8},
      {"unknown extension", "#![enable(implicit_none)]" + record(), ErrorKind::BadExtension},
  });
}

TEST(Config, RecordRules) {
  // Required keys missing give MissingKey. Unknown keys are skipped only when their value is well
  // formed. A known key given twice gives DuplicateKey. Queries are compiled while reading, so "("
  // fails with Check. Theme and kind names are case-sensitive, and version is a signed 32-bit
  // value, so 2147483648 is out of range while -3 reads.
  run_cases({
      {"keys in any order", "(theme:Dark,custom_column_config:None,version:None,saved_searches:[])",
       [](const AppConfig& c) {
         EXPECT_EQ(c.theme, style::QuilletTheme::Dark);
         // version:None reads as absent, just as when the key is left out.
         EXPECT_EQ(c.version, std::nullopt);
       }},
      {"missing optional keys are absent", record(), [](const AppConfig& c) {
         // Only saved_searches and theme are required; every other key may be left out.
         EXPECT_EQ(c.version, std::nullopt);
         EXPECT_EQ(c.context, std::nullopt);
         EXPECT_EQ(c.suppress_version_check, std::nullopt);
         EXPECT_EQ(c.custom_column_config, std::nullopt);
       }},
      {"missing theme", "(saved_searches:[])", ErrorKind::MissingKey},
      {"missing saved_searches", "(theme:Light)", ErrorKind::MissingKey},
      {"unknown keys with well-formed values",
       record(",extra:[1,{\"a\":(b:2.5e3,c:Some(None))},Thing(1,'x'),r#\"raw\"#],extra:Nested(k:-inf),more:()", search(",tag:Red")),
       [](const AppConfig& c) { EXPECT_EQ(c.saved_searches.size(), 1u); }},
      {"unknown key with a malformed value", record(",extra:[1,,2]"), ErrorKind::Expected},
      {"unknown key with an unclosed value", "(saved_searches:[],theme:Light,extra:(a:1)", ErrorKind::Eof},
      {"unknown key with a bad escape", record(",extra:\"\\q\""), ErrorKind::InvalidEscape},
      {"known key twice", record(",theme:Dark"), ErrorKind::DuplicateKey},
      {"known key twice in a saved search", record("", search(",default:false")), ErrorKind::DuplicateKey},
      {"query \"(\"", record("", search("", "((1,2,3,4))", "\"(\"")), ErrorKind::Check},
      {"raw query", record("", search("", "((1,2,3,4))", R"(r"\d+")")),
       [](const AppConfig& c) { EXPECT_EQ(c.saved_searches.at(0).query.pattern(), "\\d+"); }},
      {"saved search without icon", record("", "(id:\"" + std::string(kId) + "\",name:\"n\",query:\"q\",color:((1,2,3,4)),default:true)"),
       ErrorKind::MissingKey},
      {"theme name outside the list", "(saved_searches:[],theme:Blue)", ErrorKind::UnknownVariant},
      {"theme names are case-sensitive", "(saved_searches:[],theme:light)", ErrorKind::UnknownVariant},
      {"version beyond 32 bits", record(",version:Some(2147483648)"), ErrorKind::IntegerOutOfRange},
      {"negative version", record(",version:Some(-3)"), [](const AppConfig& c) { EXPECT_EQ(c.version, -3); }},
      {"UUID forms", record("", "(id:\"936DA01F9ABD4D9D80C702AF85C822A8\",name:\"a\",query:\"q\",color:((1,2,3,4)),icon:'x',default:true),"
                                "(id:\"{936da01f-9abd-4d9d-80c7-02af85c822a8}\",name:\"b\",query:\"q\",color:((1,2,3,4)),icon:'x',default:true),"
                                "(id:\"urn:uuid:936da01f-9abd-4d9d-80c7-02af85c822a8\",name:\"c\",query:\"q\",color:((1,2,3,4)),icon:'x',default:true)"),
       [](const AppConfig& c) {
         // Uppercase without hyphens, braced, and urn:uuid: prefixed spellings all parse to the
         // same id.
         ASSERT_EQ(c.saved_searches.size(), 3u);
         // to_string gives back the lowercase hyphenated form of kId for each spelling.
         for (const auto& s : c.saved_searches) EXPECT_EQ(s.id.to_string(), kId);
       }},
      {"not a UUID", record("", "(id:\"936da01f-9abd-4d9d-80c7\",name:\"a\",query:\"q\",color:((1,2,3,4)),icon:'x',default:true)"),
       ErrorKind::Check},
      {"skipped versions given twice count once", record(",suppress_version_check:Some([\"1.3.0\",\"1.3.0\",\"2.0\"])"),
       [](const AppConfig& c) { EXPECT_EQ(c.suppress_version_check, (std::set<std::string>{"1.3.0", "2.0"})); }},
      {"a set key given twice keeps the later set",
       record(",custom_column_config:Some({\"k\":(name:\"first\",regex:\"\",version:1,column_data:[]),"
              "\"k\":(name:\"second\",regex:\"(\",version:0,column_data:[],)})"),
       [](const AppConfig& c) {
         // Unlike record keys, a map key given twice is not an error: the later set replaces the
         // earlier one, leaving one entry.
         ASSERT_EQ(c.custom_column_config->size(), 1u);
         EXPECT_EQ(c.custom_column_config->at("k").name, "second");
         EXPECT_EQ(c.custom_column_config->at("k").regex, "(");  // a set's pattern is not compiled while reading
       }},
      {"set version 70000",
       record(",custom_column_config:Some({\"k\":(name:\"n\",regex:\"\",version:70000,column_data:[])})"),
       ErrorKind::IntegerOutOfRange},
      {"set without column_data", record(",custom_column_config:Some({\"k\":(name:\"n\",regex:\"\",version:1)})"),
       ErrorKind::MissingKey},
      {"column without log_type, facet and id",
       with_column("CustomColumnData(ty:Custom(\"Pod\",),visible:false,is_default:true,name:\"Pod\")"),
       [](const AppConfig& c) {
         // Without log_type the column reads as All, without facet it reads as None, and Custom
         // accepts a trailing comma after its name.
         const auto& col = only_column(c);
         EXPECT_EQ(col.log_type, LogType::All);
         EXPECT_EQ(col.facet, std::nullopt);
         EXPECT_EQ(col.ty, LogColumn::custom("Pod"));
         EXPECT_TRUE(col.is_default);
       }},
      {"column with an id keeps it",
       with_column("(id:\"" + std::string(kId) + "\",ty:Timestamp,visible:true,facet:Some(true),log_type:File,is_default:false,name:\"T\")"),
       [](const AppConfig& c) {
         const auto& col = only_column(c);
         // When an id is given it is kept, unlike the fresh id made when it is absent.
         EXPECT_EQ(col.id.to_string(), kId);
         EXPECT_EQ(col.facet, true);
         EXPECT_EQ(col.log_type, LogType::File);
         EXPECT_EQ(col.ty, LogColumn::timestamp());
       }},
      {"column without is_default", with_column("(ty:Line,visible:true,name:\"L\")"), ErrorKind::MissingKey},
      {"column kind outside the list", with_column("(ty:Pod,visible:true,is_default:false,name:\"L\")"),
       ErrorKind::UnknownVariant},
      {"Custom without its name", with_column("(ty:Custom,visible:true,is_default:false,name:\"L\")"),
       ErrorKind::Expected},
      {"log kind outside the list", with_column("(ty:Line,visible:true,log_type:Pods,is_default:false,name:\"L\")"),
       ErrorKind::UnknownVariant},
  });
}

// The fuzzer's seed corpus says by its file names which texts read and which do not.
TEST(Config, FuzzSeedCorpusReadsAsNamed) {
  // QUILLET_SOURCE_DIR comes from the build. Every file whose name starts with "valid_" must read,
  // and every other file must fail.
  auto dir = std::filesystem::path(QUILLET_SOURCE_DIR) / "log_viewer/fuzz/corpus";
  size_t valid = 0, broken = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string name = entry.path().filename().string();
    auto read = AppConfig::deserialize(text);
    // rfind with position 0 can only match at the start, so this tests the prefix.
    if (name.rfind("valid_", 0) == 0) {
      ++valid;
      EXPECT_TRUE(read) << name << ": " << read.error();
    } else {
      ++broken;
      EXPECT_FALSE(read) << name;
    }
  }
  EXPECT_GT(valid, 0u);
  // Both counts must be non-zero, so an empty or misnamed corpus cannot pass with nothing checked.
  EXPECT_GT(broken, 0u);
}

TEST(Config, ColumnWithoutIdGetsANewIdOnEveryRead) {
  std::string text = with_column("(ty:Line,visible:true,is_default:false,name:\"L\")");
  auto a = AppConfig::deserialize(text), b = AppConfig::deserialize(text);
  ASSERT_TRUE(a && b);
  // Each read of a column without an id makes a new random id, so two reads of the same text
  // differ.
  EXPECT_NE(only_column(*a).id, only_column(*b).id);
}

// ---------------------------------------------------------------------------------------------------------------

SavedSearch make_search(std::string name, Rgba color) {
  // Fields are given positionally: a new id, the name, the compiled query "q", the colour, icon
  // "x", then false for default and false for the last field.
  return SavedSearch{uuid::new_v4(), std::move(name), *regex::Regex::compile("q"), color, "x", false, false};
}

// Every version other than Some(1), absent included, triggers the upgrade. The upgrade replaces
// only the colours of searches named exactly "Errors" and "Warnings".
TEST(Config, Upgrade) {
  const Rgba other{1, 2, 3, 4};
  struct Case {
    const char* what;
    std::string version;  // the stored version field, or "" for none
    bool upgraded;
  } cases[] = {
      {"version missing", "", true},
      {"version None", ",version:None", true},
      {"version 0", ",version:Some(0)", true},
      {"version 2", ",version:Some(2)", true},
      {"version 1", ",version:Some(1)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppConfig stored;
    // With version unset, the written text starts with "(version:None", which the replace below
    // depends on.
    stored.version = std::nullopt;
    stored.saved_searches = {make_search("Errors", other), make_search("errors", other), make_search("Warnings", other),
                             make_search("Mine", other)};
    stored.saved_searches[0].default_ = true;
    stored.saved_searches[0].icon = "!";
    auto searches_text = stored.serialize();
    // Replace the version field with the case's form.
    searches_text.replace(0, std::string("(version:None").size(), "(layout_note:0" + c.version);
    // The storage is never flushed here, so only its in-memory text is used.
    storage::Storage st(std::filesystem::temp_directory_path() / "quillet_test_config_upgrade_never_written.json");
    st.set_string("config", searches_text);
    AppConfig got = config::load_config(&st);
    // load_config leaves version at 1 whether or not it upgraded.
    EXPECT_EQ(got.version, 1);
    ASSERT_EQ(got.saved_searches.size(), 4u);
    // Upgraded colours are the default record's: (233,64,64,255) for Errors and (255,136,68,255)
    // for Warnings.
    EXPECT_EQ(got.saved_searches[0].color, (c.upgraded ? Rgba{233, 64, 64, 255} : other));
    EXPECT_EQ(got.saved_searches[2].color, (c.upgraded ? Rgba{255, 136, 68, 255} : other));
    EXPECT_EQ(got.saved_searches[1].color, other);  // "errors" is not "Errors"
    EXPECT_EQ(got.saved_searches[3].color, other);
    // Everything but the colour stays.
    EXPECT_EQ(got.saved_searches[0].id, stored.saved_searches[0].id);
    EXPECT_EQ(got.saved_searches[0].query.pattern(), "q");
    EXPECT_EQ(got.saved_searches[0].icon, "!");
    EXPECT_TRUE(got.saved_searches[0].default_);
  }
  AppConfig empty;
  // Upgrading an empty list changes no search but still sets version to 1.
  config::upgrade_saved_searches(empty);
  EXPECT_TRUE(empty.saved_searches.empty());
  EXPECT_EQ(empty.version, 1);
}

// ---------------------------------------------------------------------------------------------------------------

class ConfigStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name combines the process id and the test name, so parallel runs and separate
    // tests never share a storage file. It is removed first in case an earlier run left it behind.
    dir_ = std::filesystem::temp_directory_path() /
           ("quillet_test_config_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path file() const { return dir_ / "storage.json"; }
  std::filesystem::path dir_;
};

// Both a null storage and a storage without a "config" text give the default record. No log line
// is written and no unreadable copy is kept.
TEST_F(ConfigStorage, NoStorageOrNoTextGivesTheDefaultWithoutALogLine) {
  test_support::LogCapture lc;
  AppConfig a = config::load_config(nullptr);
  storage::Storage st(file());
  AppConfig b = config::load_config(&st);
  for (const AppConfig* c : {&a, &b}) {
    EXPECT_EQ(c->version, 1);
    ASSERT_EQ(c->saved_searches.size(), 2u);
    EXPECT_EQ(c->saved_searches[0].name, "Errors");
    EXPECT_TRUE(c->saved_searches[0].default_);
    EXPECT_EQ(c->saved_searches[1].name, "Warnings");
    EXPECT_FALSE(c->saved_searches[1].default_);
    EXPECT_EQ(c->theme, style::QuilletTheme::Light);
  }
  // Each call builds the default afresh, so its ids differ.
  EXPECT_NE(a.saved_searches[0].id, b.saved_searches[0].id);
  EXPECT_TRUE(lc.matching("quillet::config").empty());
  EXPECT_FALSE(st.get_string("config.unreadable"));
}

TEST_F(ConfigStorage, UnreadableTextIsLoggedAndKeptBeforeTheSaveReplacesIt) {
  const std::string broken = "(saved_searches:[],\n  theme:Blue)";
  {
    // Each scope closes its Storage and the next reopens the file, so only what was flushed
    // carries over.
    storage::Storage st(file());
    st.set_string("config", broken);
    ASSERT_TRUE(st.flush());
  }
  {
    test_support::LogCapture lc;
    storage::Storage st(file());
    AppConfig c = config::load_config(&st);
    EXPECT_EQ(c.saved_searches.size(), 2u);  // the default record
    auto lines = lc.matching("Failed to decode the stored settings");
    // One failed load writes exactly one line, at DEBUG level. It gives the error position and the
    // key the text was kept under.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("DEBUG"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("unknown value name at line 2, column 9"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"config.unreadable\""), std::string::npos) << lines[0];
    // The shell's save replaces the text.
    st.set_string("config", c.serialize());
    ASSERT_TRUE(st.flush());
  }
  storage::Storage st(file());
  // The broken text is kept under its own key even after the save replaced "config".
  EXPECT_EQ(st.get_string("config.unreadable"), broken);
  EXPECT_TRUE(AppConfig::deserialize(*st.get_string("config")));

  // A second, different unreadable text does not replace the first one kept; the same one is kept once.
  st.set_string("config", "(");
  // Loading twice with the same broken text "(" must keep it only once.
  EXPECT_EQ(config::load_config(&st).saved_searches.size(), 2u);
  EXPECT_EQ(config::load_config(&st).saved_searches.size(), 2u);
  EXPECT_EQ(st.get_string("config.unreadable"), broken);
  // A second, different text goes under ".2", leaving the first copy untouched; no ".3" appears
  // after the repeated load.
  EXPECT_EQ(st.get_string("config.unreadable.2"), "(");
  EXPECT_FALSE(st.get_string("config.unreadable.3"));
}

TEST_F(ConfigStorage, HandEditedSettingsSurviveARestart) {
  // copy_file fails when the target exists; SetUp's remove_all makes sure it does not.
  std::filesystem::copy_file(std::filesystem::path(QUILLET_TEST_DATA_DIR) / "config/hand_edited_storage.json", file());
  std::string compact;
  {
    test_support::LogCapture lc;
    storage::Storage st(file());
    AppConfig c = config::load_config(&st);
    // No log lines means the hand-edited text was read rather than replaced by the default.
    EXPECT_TRUE(lc.matching("quillet::config").empty());
    EXPECT_EQ(c.version, 1);
    ASSERT_EQ(c.saved_searches.size(), 2u);
    EXPECT_EQ(c.saved_searches[0].id.to_string(), kId);
    EXPECT_EQ(c.saved_searches[0].color, (Rgba{233, 64, 64, 255}));
    EXPECT_EQ(c.saved_searches[0].query.pattern(), R"(.*\s(error|fatal)\s.*)");
    EXPECT_EQ(c.saved_searches[1].name, "Timeouts");
    EXPECT_EQ(c.saved_searches[1].icon, "\u2691");
    EXPECT_EQ(c.context, "kind-dev");
    EXPECT_EQ(c.theme, style::QuilletTheme::Dark);
    const auto& set = c.custom_column_config->at("2c5e");
    EXPECT_EQ(set.regex, R"((?<status>\d{3}))");
    ASSERT_EQ(set.column_data.size(), 2u);
    EXPECT_EQ(set.column_data[0].facet, true);
    EXPECT_EQ(set.column_data[1].log_type, LogType::File);
    // What the shell's save does.
    compact = c.serialize();
    st.set_string("config", compact);
    ASSERT_TRUE(st.flush());
  }
  storage::Storage st(file());
  auto stored = st.get_string("config");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, compact);
  EXPECT_EQ(stored->find('\n'), std::string::npos);
  // Key order in the written text starts with version, then the first saved search's id.
  EXPECT_EQ(stored->rfind("(version:Some(1),saved_searches:[(id:\"936da01f-9abd-4d9d-80c7-02af85c822a8\",", 0), 0u) << *stored;
  // The backslash of the set's regex is written escaped as \\.
  EXPECT_NE(stored->find(R"x(regex:"(?<status>\\d{3})")x"), std::string::npos) << *stored;
  // Keys other than "config" in the same storage file survive the save.
  EXPECT_EQ(st.get_string("other"), "kept as it is");
  EXPECT_FALSE(st.get_string("config.unreadable"));
  // And the next start reads the same record.
  AppConfig again = config::load_config(&st);
  // Reading the saved text and writing it again gives the same bytes.
  EXPECT_EQ(again.serialize(), compact);
}

// ---------------------------------------------------------------------------------------------------------------

class RandomRecords {
 public:
  // A fixed seed makes mt19937 produce the same records on every run.
  explicit RandomRecords(uint32_t seed) : rng_(seed) {}

  AppConfig record() {
    AppConfig c;
    // The full 32-bit draw cast to int32_t also gives negative versions.
    if (coin()) c.version = static_cast<int32_t>(rng_());
    for (int i = below(4); i > 0; --i) c.saved_searches.push_back(search());
    if (coin()) c.context = text();
    if (coin()) {
      auto& s = c.suppress_version_check.emplace();
      for (int i = below(4); i > 0; --i) s.insert(text());
    }
    c.theme = coin() ? style::QuilletTheme::Dark : style::QuilletTheme::Light;
    if (coin()) {
      auto& sets = c.custom_column_config.emplace();
      for (int i = below(3); i > 0; --i) {
        // The set version is the draw truncated to 16 bits.
        CustomColumnConfig set{text(), text(), static_cast<uint16_t>(rng_()), {}};
        for (int j = below(5); j > 0; --j) {
          CustomColumnData col;
          int kind = below(6);
          // Kinds 0 to 4 are cast to LogColumn::Kind with an empty payload; kind 5 builds a Custom
          // column with a random name.
          col.ty = kind == 5 ? LogColumn::custom(text()) : LogColumn{static_cast<LogColumn::Kind>(kind), {}};
          col.visible = coin();
          if (coin()) col.facet = coin();
          // Draws a log type from the values 0 to 2.
          col.log_type = static_cast<LogType>(below(3));
          col.is_default = coin();
          col.name = text();
          set.column_data.push_back(col);
        }
        // Keys are random texts; a repeated key replaces the earlier set, like the reader does.
        sets[text()] = set;
      }
    }
    return c;
  }

 private:
  // Uses the low bit of one draw.
  bool coin() { return rng_() & 1; }
  // n must be positive; for example below(4) gives 0 to 3.
  int below(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  char32_t code_point() {
    // Each call picks one of three equally likely sources: this fixed list, a printable ASCII
    // character from 0x20 to 0x7e, or any code point below 0x110000.
    static const char32_t special[] = {0,      '\t',   '\n',   '\r',   '"',     '\'',    '\\',    '/',    '*',
                                       '#',    'r',    ' ',    0x7,    0x7f,    0xa0,    0x301,   0x2028, 0x200d,
                                       0xe000, 0x378,  0xfeff, 0x23fa, 0x1f600, 0x10ffff, 0xd7ff, 0xfffd, '{'};
    switch (below(3)) {
      case 0: return special[below(static_cast<int>(std::size(special)))];
      case 1: return static_cast<char32_t>(0x20 + below(0x5f));
      default: {
        char32_t c = rng_() % 0x110000;
        // Surrogate code points cannot be encoded in UTF-8, so they are replaced with 'x'.
        return c >= 0xd800 && c <= 0xdfff ? U'x' : c;
      }
    }
  }
  std::string text() {
    std::string s;
    // Produces 0 to 11 code points, so empty texts occur as well.
    for (int i = below(12); i > 0; --i) utf8::append(s, code_point());
    return s;
  }
  SavedSearch search() {
    static const char* patterns[] = {"", "a", R"(.*\s((?i)error|fatal|failed(?-i))\s.*)", R"(\d+ "quoted" 'x')",
                                     R"((?<name>[^\\]+)\\n)", "\t\u00e9\u0301\u2028", "/* not a comment */"};
    std::string icon;
    utf8::append(icon, code_point());
    // The query is picked from the fixed pattern list, and the compile result is dereferenced
    // without a check.
    auto query = regex::Regex::compile(patterns[below(static_cast<int>(std::size(patterns)))]);
    return SavedSearch{uuid::new_v4(), text(), *query,
                       Rgba{static_cast<uint8_t>(rng_()), static_cast<uint8_t>(rng_()), static_cast<uint8_t>(rng_()),
                            static_cast<uint8_t>(rng_())},
                       icon, coin(), false};
  }
  std::mt19937 rng_;
};

TEST(Config, RandomRecordsWrittenThenReadAreEqual) {
  // 2000 records from one seed are each written, read back, and compared.
  RandomRecords gen(20261215);
  for (int i = 0; i < 2000; ++i) {
    AppConfig c = gen.record();
    std::string text = c.serialize();
    config::notation::Error err;
    auto read = AppConfig::deserialize(text, &err);
    ASSERT_TRUE(read) << text << "\n" << read.error();
    // Column ids are never stored.
    if (c.custom_column_config)
      for (auto& [key, set] : *c.custom_column_config)
        for (size_t j = 0; j < set.column_data.size(); ++j)
          set.column_data[j].id = read->custom_column_config->at(key).column_data.at(j).id;
    // Apart from column ids, every field must survive the write and read.
    ASSERT_EQ(*read, c) << text;
    // Writing the read record must give exactly the same text.
    ASSERT_EQ(read->serialize(), text);
  }
}

}  // namespace
