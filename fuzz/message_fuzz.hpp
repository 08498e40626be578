// Checks shared by the harnesses: what every decoder of a message body must guarantee.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "corbel/network/wire.hpp"

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace corbel::network::fuzz {

template <typename M>
Bytes encoded(const M& m) {
  Bytes out;
  m.encode(out);
  FUZZ_CHECK(out.size() == m.size());
  return out;
}

// decode either fails with ErrDecode and leaves the target alone, or succeeds with a record whose
// encoding is never longer than the input (integers may have come over-long), equals the input
// when it is as long, and decodes back to the same record. chop agrees with decode.
template <typename M>
void checkBody(std::span<const std::uint8_t> body, const M& sentinel) {
  M msg = sentinel;
  const auto status = msg.decode(body);
  if (!status.ok()) {
    FUZZ_CHECK(status.is(types::Error::ErrDecode));
    FUZZ_CHECK(msg == sentinel);
  } else {
    const Bytes again = encoded(msg);
    FUZZ_CHECK(again.size() <= body.size());
    if (again.size() == body.size()) {
      FUZZ_CHECK(std::equal(again.begin(), again.end(), body.begin()));
    }
    M back = sentinel;
    FUZZ_CHECK(back.decode(again).ok());
    FUZZ_CHECK(back == msg);
  }

  std::span<const std::uint8_t> buf = body;
  M chopped = sentinel;
  if (chopped.chop(buf)) {
    FUZZ_CHECK(buf.size() <= body.size());
    FUZZ_CHECK(status.ok() == buf.empty());
    if (status.ok()) FUZZ_CHECK(chopped == msg);
  } else {
    FUZZ_CHECK(buf.size() == body.size());
    FUZZ_CHECK(chopped == sentinel);
    FUZZ_CHECK(!status.ok());
  }
}

}  // namespace corbel::network::fuzz
