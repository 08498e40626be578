// The link manager's own errors: values whose text is what the operator reads.
#pragma once

#include <system_error>

#include "corbel/types/error.hpp"

namespace ostrelld::core {

enum class linkErrorKind {
  schemaUnknown = 1,
  alreadyConfigured,
  pinnedKeyInvalid,
  maxBackoffInvalid,
  connectToSelf,
  noSuitableAddresses,
};

const std::error_category& linkErrorCategory() noexcept;

inline std::error_code make_error_code(linkErrorKind kind) noexcept {
  return {static_cast<int>(kind), linkErrorCategory()};
}

// The failure of `kind`, carrying its text.
corbel::types::Failure linkError(linkErrorKind kind);

inline bool isLinkError(const corbel::types::Failure& failure, linkErrorKind kind) {
  return failure.is(make_error_code(kind));
}

}  // namespace ostrelld::core

template <>
struct std::is_error_code_enum<ostrelld::core::linkErrorKind> : std::true_type {};
