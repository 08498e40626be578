#include "src/tun/tun_device.hpp"

namespace ostrelld::tun {
namespace {

constexpr const char* kTooManySegments = "too many segments";

}  // namespace

corbel::types::Failure ErrTooManySegments() {
  return corbel::types::Failure::text(kTooManySegments);
}

bool IsTooManySegments(const corbel::types::Failure& failure) {
  return failure.has_message(kTooManySegments);
}

}  // namespace ostrelld::tun
