// How a KCP link's datagrams wrap the FEC packets they carry. Production seals each with
// AES-256-GCM under the network password; tests may plug in another framing to speak to a peer that
// uses one. A sealer belongs to one session and is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "corbel/types/error.hpp"

namespace ostrelld::core::kcp {

class datagramSealer {
 public:
  virtual ~datagramSealer() = default;

  // The bytes a datagram has in front of its FEC packet, and behind it.
  virtual std::size_t headroom() const = 0;
  virtual std::size_t tailroom() const = 0;

  // `datagram` is headroom() free bytes, the FEC packet, tailroom() free bytes: seals the packet in
  // place and fills in the rest.
  virtual void seal(std::span<std::uint8_t> datagram) = 0;
  // The FEC packet of a received datagram, opened in place; nothing when the datagram is too short
  // or not authentic.
  virtual std::optional<std::span<std::uint8_t>> open(std::span<std::uint8_t> datagram) = 0;
};

// AES-256-GCM keyed by the 32-byte password: a fresh random 12-byte nonce in front, the 16-byte tag
// behind, no additional data.
corbel::types::Result<std::unique_ptr<datagramSealer>> newAesGcmSealer(
    std::span<const std::uint8_t, 32> password);

}  // namespace ostrelld::core::kcp
