// The decoder guarantees for message records that have no chop and no equality of their own: the
// caller says when two records hold the same fields.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "message_fuzz.hpp"

namespace corbel::network::fuzz {

// decode either fails with ErrDecode and leaves the target as it was, or succeeds with a record
// whose encoding is size() bytes, never longer than the input (integers may have come over-long),
// equal to the input when it is as long, and decodes back to the same record.
template <typename M, typename Same>
void checkDecode(std::span<const std::uint8_t> body, const M& sentinel, Same same) {
  M msg = sentinel;
  const auto status = msg.decode(body);
  if (!status.ok()) {
    FUZZ_CHECK(status.is(types::Error::ErrDecode));
    FUZZ_CHECK(same(msg, sentinel));
    return;
  }
  const Bytes again = encoded(msg);
  FUZZ_CHECK(again.size() <= body.size());
  if (again.size() == body.size()) FUZZ_CHECK(std::equal(again.begin(), again.end(), body.begin()));
  M back = sentinel;
  FUZZ_CHECK(back.decode(again).ok());
  FUZZ_CHECK(same(back, msg));
  FUZZ_CHECK(encoded(back) == again);
}

}  // namespace corbel::network::fuzz
