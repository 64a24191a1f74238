// Making the test certificates with the openssl command.
#include "support/certs.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/fake_api_process.h"

namespace test_support {

namespace {
// Puts "openssl" before `args` and runs it. A nonzero exit throws with the subcommand (args[0])
// and openssl's standard error, so `args` must not be empty.
void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_command(argv);
  if (r.exit_code != 0) throw std::runtime_error("openssl " + args[0] + " failed: " + r.err);
}

void write(const std::string& path, const std::string& text) {
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // any later openssl step reads it.
  std::ofstream(path) << text;
}

// The order matters: each CA exists before anything is signed with it, and each .ext file is
// written before its x509 step reads it. "-nodes" leaves the keys unencrypted, so servers load
// them without a passphrase. "-CAcreateserial" makes the CA's serial file on the first signing.
TestCerts make() {
  TestCerts c;
  c.dir = temp_dir("quillet-certs");
  auto p = [&](const char* name) { return c.dir + "/" + name; };
  c.ca_cert = p("ca.crt");
  c.ca_key = p("ca.key");
  c.server_cert = p("server.crt");
  c.server_key = p("server.key");
  c.client_cert = p("client.crt");
  c.client_key = p("client.key");
  c.other_ca_cert = p("other-ca.crt");
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", c.ca_key, "-out", c.ca_cert, "-days", "2",
           "-subj", "/CN=quillet-test-ca"});
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("other-ca.key"), "-out", c.other_ca_cert,
           "-days", "2", "-subj", "/CN=quillet-other-ca"});
  write(p("server.ext"), "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", c.server_key, "-out", p("server.csr"), "-subj",
           "/CN=127.0.0.1"});
  openssl({"x509", "-req", "-in", p("server.csr"), "-CA", c.ca_cert, "-CAkey", c.ca_key, "-CAcreateserial", "-out",
           c.server_cert, "-days", "2", "-extfile", p("server.ext")});
  write(p("client.ext"), "extendedKeyUsage=clientAuth\n");
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", c.client_key, "-out", p("client.csr"), "-subj",
           "/CN=cert-user/O=testers"});
  openssl({"x509", "-req", "-in", p("client.csr"), "-CA", c.ca_cert, "-CAkey", c.ca_key, "-CAcreateserial", "-out",
           c.client_cert, "-days", "2", "-extfile", p("client.ext")});
  return c;
}
}  // namespace

std::string TestCerts::read(const std::string& path) {
  // Binary mode returns the bytes unchanged. A file that cannot be opened yields an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const TestCerts& test_certs() {
  // A function-local static, so every caller gets the same set. If make throws, initialization is
  // not complete, and the next call tries again.
  static const TestCerts certs = make();
  return certs;
}

}  // namespace test_support
