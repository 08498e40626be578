// Hash containers keyed by public keys.
#pragma once

#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "corbel/types/addr.hpp"

namespace corbel::network {

using types::PublicKey;

struct keyHash {
  std::size_t operator()(const types::PublicKey& key) const noexcept {
    // Keys are uniformly random except for leading zero bits; mix all four words.
    std::uint64_t w[4];
    std::memcpy(w, key.data(), sizeof w);
    std::uint64_t h = w[0] ^ (w[1] * 0x9e3779b97f4a7c15ULL) ^ (w[2] * 0xc2b2ae3d27d4eb4fULL) ^
                      (w[3] * 0x165667b19e3779f9ULL);
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

template <typename V>
using keyMap = std::unordered_map<types::PublicKey, V, keyHash>;
using keySet = std::unordered_set<types::PublicKey, keyHash>;

}  // namespace corbel::network
