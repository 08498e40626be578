// Per-peer options, from the query of a peer URI: pinned keys, the back-off cap and the TLS server
// name.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "corbel/types/addr.hpp"
#include "corbel/types/error.hpp"
#include "src/core/uri.hpp"

namespace ostrelld::core {

using keyArray = corbel::types::PublicKey;

struct linkOptions {
  std::set<keyArray> pinnedEd25519Keys;  // if not empty, the peer's key must be one of them
  std::uint8_t priority = 0;
  std::string tlsSNI;
  std::chrono::nanoseconds maxBackoff = std::chrono::seconds(4096);
};

// The options of `uri`: "pinned public key is invalid" and "max backoff duration invalid" are
// link errors.
corbel::types::Result<linkOptions> parseLinkOptions(const URI& uri);

// A duration written as decimal numbers, each with an optional fraction and a unit (ns, us, µs,
// ms, s, m, h), with an optional leading sign: "5s", "1h30m", "-1.5ms". Nothing on a bad text or
// an overflow.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace ostrelld::core
