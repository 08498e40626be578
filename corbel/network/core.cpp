/*
 * Turns a secret and a list of options into a running routing layer.
 */
#include "corbel/network/core.hpp"

#include <algorithm>

#include "corbel/network/peers.hpp"
#include "corbel/network/router.hpp"

namespace corbel::network {

core::core(asio::io_context& io, network::config config) : io(io), config(std::move(config)) {}

// Defined here, where router and peers are complete types, as destroying the unique_ptr members
// requires.
core::~core() = default;

types::Result<std::shared_ptr<core>> core::create(asio::io_context& io,
                                                  std::span<const std::uint8_t> secret,
                                                  const std::vector<Option>& options) {
  auto c = std::make_shared<core>(io, makeConfig(options));
  // A short secret is copied as far as it goes and refused below; bytes beyond the private key's
  // size are ignored.
  const std::size_t n = std::min(secret.size(), c->crypto.privateKey.size());
  std::copy_n(secret.begin(), n, c->crypto.privateKey.begin());
  std::copy_n(c->crypto.privateKey.begin() + types::kPublicKeySize, types::kPublicKeySize,
              c->crypto.publicKey.begin());
  if (secret.size() < types::kPrivateKeySize || !types::IsPublicKeyValid(c->crypto.publicKey)) {
    return types::Error::ErrBadKey;
  }
  c->router = std::make_unique<network::router>(*c);
  c->peers = std::make_unique<network::peers>(*c);
  // Started last, when both pointers that the actors reach through the core are set.
  c->router->start();
  return c;
}

}  // namespace corbel::network
