// Pieces shared by the session layer's harnesses: fixed keys from a seed, the shared key as both
// sides compute it, a reader of the input, and a wait for the loop's queued handlers.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <future>
#include <span>

#include "corbel/actor/actor.hpp"
#include "corbel/encrypted/crypto.hpp"
#include "message_fuzz.hpp"

namespace corbel::encrypted::fuzz {

namespace asio = boost::asio;

struct edKeys {
  edPub pub{};
  edPriv priv{};
};

inline edKeys seeded(std::uint8_t fill) {
  std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed;
  seed.fill(fill);
  edKeys k;
  crypto_sign_seed_keypair(k.pub.data(), k.priv.data(), seed.data());
  return k;
}

// X25519 then HSalsa20, an all-zero result kept.
inline boxShared shared(const boxPub& pub, const boxPriv& priv) {
  std::array<std::uint8_t, 32> s{};
  if (crypto_scalarmult(s.data(), priv.data(), pub.data()) != 0) s.fill(0);
  static constexpr std::uint8_t kZero[16] = {};
  boxShared k;
  crypto_core_hsalsa20(k.data(), kZero, s.data(), nullptr);
  return k;
}

struct reader {
  std::span<const std::uint8_t> in;

  std::uint8_t byte() {
    if (in.empty()) return 0;
    const std::uint8_t b = in[0];
    in = in.subspan(1);
    return b;
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{byte()} << (8 * i);
    return v;
  }
  std::span<const std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, in.size());
    auto out = in.first(n);
    in = in.subspan(n);
    return out;
  }
};

// Waits until the loop has run the handlers queued before the call (the cancelled waits of timers
// that ended, among them), which the actors' turns may overtake.
inline void settle(actor::Actor& on) {
  for (int i = 0; i < 2; ++i) {
    std::promise<void> done;
    // Posted from the loop, whose thread recycles the handler's memory.
    FUZZ_CHECK(on.block([&on, &done] { asio::post(on.io(), [&done] { done.set_value(); }); }));
    done.get_future().wait();
  }
}

}  // namespace corbel::encrypted::fuzz
