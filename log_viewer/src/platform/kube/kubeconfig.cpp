// Reading, merging and resolving kubeconfig files.
#include "platform/kube/kubeconfig.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>
#include <string>

#include "platform/kube/http.h"
#include "platform/core/whole_file.h"

namespace kubeconfig {

namespace fs = std::filesystem;

namespace {

// A field error that names where it is: "users[dev].client-key-data: ...".
struct FieldError {
  std::string message;
};

// An absent key and an explicit null both give the empty text, so callers cannot tell them apart
// from an empty value; a map or sequence is a FieldError naming the field, e.g.
// "clusters[prod].cluster.server is not a text".
std::string scalar(const YAML::Node& node, const char* key, const std::string& where) {
  const YAML::Node v = node[key];
  if (!v || v.IsNull()) return {};
  if (!v.IsScalar()) throw FieldError{fmt::format("{}.{} is not a text", where, key)};
  return v.as<std::string>();
}

// A boolean as kubectl reads it: a plain (unquoted) YAML 1.1 boolean word in lower case, capitalised or upper
// case, or a value tagged !!bool. A quoted text, a number or any other word is no boolean.
std::optional<bool> yaml11_bool(const YAML::Node& v) {
  // yaml-cpp gives a plain scalar the non-specific tag "?" and a quoted one "!", so this check is
  // what refuses a quoted "true"; only the exact spellings below count, so "tRUE" or "1" gives
  // nothing.
  const std::string& tag = v.Tag();
  if (tag != "?" && tag != "tag:yaml.org,2002:bool") return std::nullopt;
  static const char* const kTrue[] = {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static const char* const kFalse[] = {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  const std::string& s = v.Scalar();
  for (const char* word : kTrue)
    if (s == word) return true;
  for (const char* word : kFalse)
    if (s == word) return false;
  return std::nullopt;
}

// Absent or null means false; any other value that is not a YAML 1.1 boolean word stops the parse,
// rather than being read as false.
bool flag(const YAML::Node& node, const char* key, const std::string& where) {
  const YAML::Node v = node[key];
  if (!v || v.IsNull()) return false;
  std::optional<bool> value = v.IsScalar() ? yaml11_bool(v) : std::nullopt;
  if (!value)
    throw FieldError{fmt::format("{}.{} is not a boolean (true or false, yes or no, on or off, unquoted)", where, key)};
  return *value;
}

// Every entry must be a scalar; an absent or null key is an empty list, and a single scalar in
// place of a list is an error.
std::vector<std::string> texts(const YAML::Node& node, const char* key, const std::string& where) {
  std::vector<std::string> out;
  const YAML::Node v = node[key];
  if (!v || v.IsNull()) return out;
  if (!v.IsSequence()) throw FieldError{fmt::format("{}.{} is not a list", where, key)};
  for (const auto& item : v) {
    if (!item.IsScalar()) throw FieldError{fmt::format("{}.{} holds an entry that is not a text", where, key)};
    out.push_back(item.as<std::string>());
  }
  return out;
}

// Base64 data fields hold PEM (or other) bytes.
std::string data_field(const YAML::Node& node, const char* key, const std::string& where) {
  // An empty or absent field gives no bytes, which callers read as "not set"; the decoded result
  // may hold any bytes, not only text.
  std::string raw = scalar(node, key, where);
  if (raw.empty()) return {};
  auto decoded = http::base64_decode(raw);
  if (!decoded) throw FieldError{fmt::format("{}.{} is not valid Base64", where, key)};
  return *decoded;
}

// The empty text stays an empty path so "not set" survives; a relative path is joined to the
// kubeconfig's directory and normalised, e.g. "../certs/ca.pem" in /home/u/.kube gives
// /home/u/certs/ca.pem.
fs::path resolve(const std::string& p, const fs::path& dir) {
  if (p.empty()) return {};
  fs::path path(p);
  if (path.is_absolute()) return path;
  return (dir / path).lexically_normal();
}

// Reads a list of {name, item_key} maps through `read`, which gets the item's map and a location
// prefix like "users[dev].user" for its messages.
template <class T, class Fn>
std::vector<Named<T>> named_list(const YAML::Node& root, const char* list_key, const char* item_key,
                                 const std::string& origin, Fn&& read) {
  std::vector<Named<T>> out;
  const YAML::Node list = root[list_key];
  if (!list || list.IsNull()) return out;
  if (!list.IsSequence()) throw FieldError{fmt::format("{} is not a list", list_key)};
  // Duplicates are refused only within one file; across files merge_into keeps the first. Entries
  // without a name all get the empty name, so a second such entry is a duplicate too.
  std::set<std::string> seen;
  for (const auto& entry : list) {
    if (!entry.IsMap()) throw FieldError{fmt::format("{} holds an entry that is not a map", list_key)};
    std::string name = scalar(entry, "name", list_key);
    std::string where = fmt::format("{}[{}]", list_key, name);
    if (!seen.insert(name).second)
      throw FieldError{fmt::format("duplicate name \"{}\" in {} of {}", name, list_key, origin)};
    const YAML::Node body = entry[item_key];
    if (body && !body.IsNull() && !body.IsMap()) throw FieldError{fmt::format("{}.{} is not a map", where, item_key)};
    // A missing item body is passed on as an empty map, so the reader sees every field absent and
    // returns defaults instead of failing.
    out.push_back({name, read(body ? body : YAML::Node(YAML::NodeType::Map), where + "." + item_key)});
  }
  return out;
}

// Appends the entries whose names `into` does not hold yet, in one pass over both lists.
template <class T>
void merge_into(std::vector<Named<T>>& into, std::vector<Named<T>>& from) {
  // Room for everything first: the set views the names inside `into`, which must not move while it is used.
  into.reserve(into.size() + from.size());
  // The views point at names stored in `into`; the reserve above keeps them valid, as push_back
  // never reallocates, and after each push the view is taken from the moved-in element, not from
  // the moved-from `item`.
  std::unordered_set<std::string_view> names;
  names.reserve(into.capacity());
  for (const auto& have : into) names.insert(have.name);
  for (auto& item : from) {
    // The earlier file wins on a name clash; later entries of that name are dropped whole, not
    // merged field by field.
    if (names.count(item.name)) continue;
    into.push_back(std::move(item));
    names.insert(into.back().name);
  }
}

template <class T>
const T* find_named(const std::vector<Named<T>>& list, const std::string& name) {
  // Linear search returning the first match; the pointer lives only as long as the list is not
  // changed.
  for (const auto& item : list)
    if (item.name == name) return &item.value;
  return nullptr;
}

}  // namespace

const Cluster* Kubeconfig::cluster(const std::string& name) const { return find_named(clusters, name); }
const AuthInfo* Kubeconfig::user(const std::string& name) const { return find_named(users, name); }
const Context* Kubeconfig::context(const std::string& name) const { return find_named(contexts, name); }

// Names come out in merged order: each file's order, earlier files first.
std::vector<std::string> Kubeconfig::context_names() const {
  std::vector<std::string> out;
  for (const auto& c : contexts) out.push_back(c.name);
  return out;
}

// KUBECONFIG is split on ':' with empty parts skipped and repeats dropped at their later position,
// so "a::b:a" gives a, b. A value with only empty parts falls back to HOME, and no HOME gives an
// empty list.
std::vector<fs::path> paths() {
  std::vector<fs::path> out;
  if (const char* env = std::getenv("KUBECONFIG"); env && *env) {
    std::string_view s(env);
    std::set<std::string> seen;
    while (true) {
      size_t colon = s.find(':');
      std::string part(s.substr(0, colon));
      if (!part.empty() && seen.insert(part).second) out.emplace_back(part);
      if (colon == std::string_view::npos) break;
      s.remove_prefix(colon + 1);
    }
    if (!out.empty()) return out;
  }
  if (const char* home = std::getenv("HOME"); home && *home) out.push_back(fs::path(home) / ".kube" / "config");
  return out;
}

// `dir` anchors relative paths and the exec command; `origin` only appears in messages.
Result<Kubeconfig> parse(const std::string& text, const fs::path& dir, const std::string& origin) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Result<Kubeconfig>::err(fmt::format("error loading config file \"{}\": {}", origin, e.what()));
  }
  Kubeconfig kc;
  // An empty document yields a null root, returned as a config with nothing in it rather than an
  // error.
  if (!root || root.IsNull()) return kc;  // an empty file is an empty config, as for kubectl
  if (!root.IsMap())
    return Result<Kubeconfig>::err(fmt::format("error loading config file \"{}\": not a kubeconfig map", origin));
  try {
    // "config" is only the location prefix used if current-context is not a scalar.
    kc.current_context = scalar(root, "current-context", "config");
    kc.clusters = named_list<Cluster>(root, "clusters", "cluster", origin, [&](const YAML::Node& n, const std::string& w) {
      Cluster c;
      c.server = scalar(n, "server", w);
      c.certificate_authority = resolve(scalar(n, "certificate-authority", w), dir);
      c.certificate_authority_data = data_field(n, "certificate-authority-data", w);
      c.insecure_skip_tls_verify = flag(n, "insecure-skip-tls-verify", w);
      c.proxy_url = scalar(n, "proxy-url", w);
      return c;
    });
    kc.users = named_list<AuthInfo>(root, "users", "user", origin, [&](const YAML::Node& n, const std::string& w) {
      AuthInfo u;
      u.client_certificate = resolve(scalar(n, "client-certificate", w), dir);
      u.client_certificate_data = data_field(n, "client-certificate-data", w);
      u.client_key = resolve(scalar(n, "client-key", w), dir);
      u.client_key_data = data_field(n, "client-key-data", w);
      u.token = scalar(n, "token", w);
      u.token_file = resolve(scalar(n, "tokenFile", w), dir);
      u.username = scalar(n, "username", w);
      u.password = scalar(n, "password", w);
      u.as = scalar(n, "as", w);
      u.as_groups = texts(n, "as-groups", w);
      if (const YAML::Node ex = n["exec"]; ex && !ex.IsNull()) {
        if (!ex.IsMap()) throw FieldError{w + ".exec is not a map"};
        std::string ew = w + ".exec";
        ExecConfig e;
        e.api_version = scalar(ex, "apiVersion", ew);
        e.command = scalar(ex, "command", ew);
        if (e.command.empty()) throw FieldError{ew + ".command is missing"};
        // As kubectl does: a relative command with a path separator is relative to the file; a bare name is
        // looked up on PATH.
        if (e.command.find('/') != std::string::npos && !fs::path(e.command).is_absolute())
          e.command = resolve(e.command, dir).string();
        e.args = texts(ex, "args", ew);
        if (const YAML::Node env = ex["env"]; env && !env.IsNull()) {
          if (!env.IsSequence()) throw FieldError{ew + ".env is not a list"};
          for (const auto& var : env) {
            if (!var.IsMap()) throw FieldError{ew + ".env holds an entry that is not a map"};
            // An env entry without name or value gets the empty text for it; nothing here refuses
            // such an entry.
            e.env.push_back({scalar(var, "name", ew + ".env"), scalar(var, "value", ew + ".env")});
          }
        }
        e.install_hint = scalar(ex, "installHint", ew);
        e.provide_cluster_info = flag(ex, "provideClusterInfo", ew);
        u.exec = std::move(e);
      }
      if (const YAML::Node ap = n["auth-provider"]; ap && !ap.IsNull()) {
        if (!ap.IsMap()) throw FieldError{w + ".auth-provider is not a map"};
        AuthProvider p;
        p.name = scalar(ap, "name", w + ".auth-provider");
        // A config that is not a map is ignored without error, and entries whose value is not a
        // scalar are dropped.
        if (const YAML::Node cfg = ap["config"]; cfg && cfg.IsMap()) {
          for (const auto& kv : cfg)
            if (kv.second.IsScalar()) p.config[kv.first.as<std::string>()] = kv.second.as<std::string>();
        }
        u.auth_provider = std::move(p);
      }
      return u;
    });
    kc.contexts = named_list<Context>(root, "contexts", "context", origin, [&](const YAML::Node& n, const std::string& w) {
      Context c;
      c.cluster = scalar(n, "cluster", w);
      c.user = scalar(n, "user", w);
      c.namespace_ = scalar(n, "namespace", w);
      return c;
    });
  } catch (const FieldError& e) {
    return Result<Kubeconfig>::err(fmt::format("error loading config file \"{}\": {}", origin, e.message));
  } catch (const YAML::Exception& e) {
    return Result<Kubeconfig>::err(fmt::format("error loading config file \"{}\": {}", origin, e.what()));
  }
  return kc;
}

// Taking `from` by value lets its entries be moved; the first non-empty current-context and the
// first entry of each name win.
void merge(Kubeconfig& into, Kubeconfig from) {
  if (into.current_context.empty()) into.current_context = from.current_context;
  merge_into(into.clusters, from.clusters);
  merge_into(into.users, from.users);
  merge_into(into.contexts, from.contexts);
}

Result<Kubeconfig> load_files(const std::vector<fs::path>& files) {
  Kubeconfig merged;
  bool any = false;
  for (const auto& file : files) {
    std::error_code ec;
    // A file that does not exist, or whose existence cannot be checked, is skipped; an existing
    // file that cannot be read stops the whole load.
    if (!fs::exists(file, ec)) continue;
    auto text = whole_file::read(file);
    if (!text)
      return Result<Kubeconfig>::err(fmt::format("cannot read kubeconfig file \"{}\": {}", file.string(), text.error()));
    fs::path dir = fs::absolute(file, ec).parent_path();
    auto one = parse(*text, dir, file.string());
    // A parse error in any file fails the load, even if other files were fine.
    if (!one) return one;
    any = true;
    merge(merged, std::move(*one));
  }
  // `any` is set only after a file parses, so an empty path list or all-missing files give this
  // error; "looked for nothing" marks an empty list.
  if (!any) {
    std::string list;
    for (const auto& f : files) list += (list.empty() ? "" : ", ") + f.string();
    return Result<Kubeconfig>::err(fmt::format("no kubeconfig found (looked for {})", list.empty() ? "nothing" : list));
  }
  return merged;
}

Result<Kubeconfig> load() { return load_files(paths()); }

// Does a full load and parse, so a malformed file counts as unreadable.
bool can_read() { return load().ok(); }

// The context is resolved first, then its cluster, then its user; each missing link is reported by
// name with its context.
Result<Selection> select(const Kubeconfig& config, const std::string& context_name) {
  const Context* ctx = config.context(context_name);
  if (!ctx) return Result<Selection>::err(fmt::format("context \"{}\" was not found in the kubeconfig", context_name));
  const Cluster* cluster = config.cluster(ctx->cluster);
  if (!cluster)
    return Result<Selection>::err(
        fmt::format("cluster \"{}\" of context \"{}\" was not found in the kubeconfig", ctx->cluster, context_name));
  // A context without a user talks to its cluster without credentials, as kubectl does.
  static const AuthInfo anonymous;
  // The static default AuthInfo outlives the call, so the reference handed to Selection stays
  // valid; a named but undefined user is still an error.
  const AuthInfo* user = ctx->user.empty() ? &anonymous : config.user(ctx->user);
  if (!user)
    return Result<Selection>::err(
        fmt::format("user \"{}\" of context \"{}\" was not found in the kubeconfig", ctx->user, context_name));
  return Selection{context_name, *ctx, ctx->cluster, *cluster, ctx->user, *user};
}

}  // namespace kubeconfig
