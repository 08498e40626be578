/*
 * Runs a scanner of length-prefixed frames over hex byte strings, first through a table of cases
 * and then with an output array too small for the input. It checks how many frames came out, how
 * many bytes they used and why the scan stopped: input used up, a frame cut short, a bad length or
 * no room left.
 */
#include "corbel/network/frame_scanner.hpp"

#include <gtest/gtest.h>

#include <array>

#include "tests/network/hex.hpp"

namespace corbel::network {
namespace {

using test::fromHex;
using types::Error;

struct ScanCase {
  const char* name;
  const char* bytes;
  std::uint64_t max;
  std::size_t frames;
  std::size_t consumed;
  std::optional<std::uint64_t> nextLength;
  std::size_t nextHeader;
  bool oversized;
  bool overflow;
};

class FrameScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(FrameScan, SplitsCompleteFramesAndStopsWhereTheBufferDoes) {
  const ScanCase& c = GetParam();
  const auto buf = fromHex(c.bytes);
  std::array<std::span<const std::uint8_t>, 8> out;
  const frameScan scan = scanFrames(buf, c.max, out);
  EXPECT_EQ(scan.frames, c.frames);
  EXPECT_EQ(scan.consumed, c.consumed);
  EXPECT_EQ(scan.nextLength, c.nextLength);
  // The header size is compared only when a length was read, so rows without one leave it at 0.
  if (c.nextLength) {
    EXPECT_EQ(scan.nextHeader, c.nextHeader);
  }
  EXPECT_EQ(scan.error.is(Error::ErrOversizedMessage), c.oversized);
  // Overflow is recognised as a failure other than the oversized one.
  EXPECT_EQ(!scan.error.ok() && !c.oversized, c.overflow);
}

// Lengths carry seven bits per byte, low group first: 8001 gives 0 + (1 << 7) = 128. In the last
// row nine ff bytes fill 63 bits and the 02 would set bit 64.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameScan,
    ::testing::Values(
        ScanCase{"empty", "", 100, 0, 0, std::nullopt, 0, false, false},
        ScanCase{"keepalives", "0101 0101", 100, 2, 4, std::nullopt, 0, false, false},
        ScanCase{"empty_frame_is_a_frame", "00 0101", 100, 2, 3, std::nullopt, 0, false, false},
        ScanCase{"partial_length", "0101 80", 100, 1, 2, std::nullopt, 0, false, false},
        ScanCase{"partial_body", "0101 0302aa", 100, 1, 2, 3, 1, false, false},
        ScanCase{"two_byte_length", "8001 02", 1000, 0, 0, 128, 2, false, false},
        ScanCase{"at_the_limit", "03 020101", 3, 1, 4, std::nullopt, 0, false, false},
        ScanCase{"oversized_after_good", "0101 04 02010101", 3, 1, 2, std::nullopt, 0, true, false},
        ScanCase{"overflowing_length", "0101 ffffffffffffffffff02", ~std::uint64_t{0}, 1, 2,
                 std::nullopt, 0, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameScan, StopsWhenTheBatchIsFull) {
  const auto buf = fromHex("0101 0101 0101");
  std::array<std::span<const std::uint8_t>, 2> out;
  const frameScan scan = scanFrames(buf, 100, out);
  EXPECT_EQ(scan.frames, 2u);
  EXPECT_EQ(scan.consumed, 4u);
  EXPECT_TRUE(scan.error.ok());
  // The spans point into the input: the second frame's length byte is at offset 2, its body at 3.
  EXPECT_EQ(out[1].data(), buf.data() + 3);
  EXPECT_EQ(out[1].size(), 1u);
}

}  // namespace
}  // namespace corbel::network
