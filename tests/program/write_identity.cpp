// Test helper: writes the TLS identity of a fresh key as DIR/cert.pem and DIR/key.pem and prints
// the public key in hex, for checks with the openssl command-line tool.
#include <cstdio>
#include <fstream>
#include <span>
#include <string>

#include "cmd/ostrelld/identity.hpp"
#include "cmd/ostrelld/keygen.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  namespace program = ostrelld::program;
  auto key = program::GeneratePrivateKey();
  if (!key) return 1;
  auto identity = program::GenerateSelfSignedCertificate(*key);
  if (!identity) {
    std::fprintf(stderr, "%s\n", identity.error().message().c_str());
    return 1;
  }
  const std::string dir = argv[1];
  std::ofstream(dir + "/cert.pem") << identity->certificate_pem;
  std::ofstream(dir + "/key.pem") << identity->key_pem;
  std::printf("%s\n", corbel::types::to_hex(std::span(*key).subspan<32>()).c_str());
  return 0;
}
