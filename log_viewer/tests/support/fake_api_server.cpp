// Starting and stopping the fake API server, and reading its request log.
#include "support/fake_api_server.h"

#include <fstream>
#include <stdexcept>

#include "support/certs.h"

namespace test_support {

// A null config becomes an empty object. The log paths, plus the server key pair and the CA for
// client certificates when tls is set, are added before the file is written.
FakeApiServer::FakeApiServer(nlohmann::json config, bool tls) : tls_(tls) {
  dir_ = temp_dir("quillet-fake-api");
  request_log_ = dir_ + "/requests.jsonl";
  if (config.is_null()) config = nlohmann::json::object();
  config["request_log"] = request_log_;
  connection_log_ = dir_ + "/connections.jsonl";
  config["connection_log"] = connection_log_;
  if (tls) {
    const auto& c = test_certs();
    config["tls"] = {{"cert", c.server_cert}, {"key", c.server_key}, {"client_ca", c.ca_cert}};
  }
  std::string config_path = dir_ + "/config.json";
  // The temporary stream closes, and so flushes, at the end of this statement, before the server
  // starts and reads the file.
  std::ofstream(config_path) << config.dump(2);
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "python3", std::string(QUILLET_SOURCE_DIR) + "/log_viewer/tests/support/fake_api_server.py", config_path});
  // The server's first output line must be "READY <port>", for example "READY 40123", which gives
  // port 40123 from the text after six characters. A non-numeric port makes std::stoi throw.
  auto line = process_->read_line(std::chrono::seconds(20));
  if (!line || line->rfind("READY ", 0) != 0) throw std::runtime_error("the fake API server did not start");
  port_ = std::stoi(line->substr(6));
}

// The constructor throws unless process_ was set, so process_ is never null here.
FakeApiServer::~FakeApiServer() { process_->stop(); }

std::string FakeApiServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

namespace {
// The records the server has written so far, one per line. The server appends while tests read: a last line
// without its line feed is still being written and is not a record yet.
std::vector<nlohmann::json> read_json_lines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  std::string line;
  // A last line with no line feed sets eof on getline, so the loop stops before using it. Example:
  // "a\nb" yields only "a". Empty lines are skipped, and a malformed complete line makes parse
  // throw.
  while (std::getline(in, line) && !in.eof())
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}
}  // namespace

std::vector<nlohmann::json> FakeApiServer::requests() const { return read_json_lines(request_log_); }

std::vector<nlohmann::json> FakeApiServer::connections() const { return read_json_lines(connection_log_); }

nlohmann::json FakeApiServer::pod(const std::string& ns, const std::string& name, std::vector<std::string> containers,
                                  std::vector<std::string> init_containers, const char* phase) {
  // Builds a minimal pod with a fixed creation timestamp and busybox images. The initContainers
  // key appears only when the list is non-empty, and the status appears only when `phase` is
  // non-null.
  nlohmann::json p;
  p["metadata"] = {{"name", name}, {"namespace", ns}, {"creationTimestamp", "2024-03-04T05:06:07Z"}};
  nlohmann::json spec = nlohmann::json::object();
  spec["containers"] = nlohmann::json::array();
  for (const auto& c : containers) spec["containers"].push_back({{"name", c}, {"image", "busybox"}});
  if (!init_containers.empty()) {
    spec["initContainers"] = nlohmann::json::array();
    for (const auto& c : init_containers) spec["initContainers"].push_back({{"name", c}, {"image", "busybox"}});
  }
  p["spec"] = spec;
  if (phase) p["status"] = {{"phase", phase}};
  return p;
}

}  // namespace test_support
