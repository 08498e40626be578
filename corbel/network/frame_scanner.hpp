// Finds the frames that lie complete in a link's read buffer, so that a whole batch of them can be
// handed to the link's actor at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "corbel/types/error.hpp"

namespace corbel::network {

struct frameScan {
  std::size_t frames = 0;    // complete frames written to the output, in order
  std::size_t consumed = 0;  // their bytes, length prefixes included
  // The frame after them, when its length prefix is complete but its body is not.
  std::optional<std::uint64_t> nextLength;
  std::size_t nextHeader = 0;  // the bytes of that prefix
  // A length prefix after the complete frames that ends the link: ErrOversizedMessage, or a
  // length that overflows 64 bits.
  types::Status error;
};

// Scans `buf` from its start; stops at the first incomplete or bad frame or when `out` is full.
// The spans in `out` are frames after their length: type byte and body.
frameScan scanFrames(std::span<const std::uint8_t> buf, std::uint64_t maxMessageSize,
                     std::span<std::span<const std::uint8_t>> out);

}  // namespace corbel::network
