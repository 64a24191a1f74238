// Test certificates made by the openssl command at test time: a CA, a server certificate for 127.0.0.1 and
// localhost, a client certificate (CN "cert-user") signed by the CA, and an unrelated CA.
#pragma once

#include <string>

namespace test_support {

struct TestCerts {
  std::string dir;
  std::string ca_cert, ca_key;          // paths
  std::string server_cert, server_key;
  std::string client_cert, client_key;
  std::string other_ca_cert;            // a CA that signed nothing of the server's

  // The text of a file.
  static std::string read(const std::string& path);
};

// Made once per test process; throws when openssl fails.
const TestCerts& test_certs();

}  // namespace test_support
