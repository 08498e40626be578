/*
 * Gives link error kinds an error category with a fixed text for each, and builds failures that
 * carry both the code and that text.
 */
#include "src/core/link_error.hpp"

#include <string>

namespace ostrelld::core {

namespace {

class LinkErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "linkError"; }
  std::string message(int value) const override {
    switch (static_cast<linkErrorKind>(value)) {
      case linkErrorKind::schemaUnknown:
        return "link schema unknown";
      case linkErrorKind::alreadyConfigured:
        return "peer is already configured";
      case linkErrorKind::pinnedKeyInvalid:
        return "pinned public key is invalid";
      case linkErrorKind::maxBackoffInvalid:
        return "max backoff duration invalid";
      case linkErrorKind::connectToSelf:
        return "node cannot connect to self";
      case linkErrorKind::noSuitableAddresses:
        return "peer has no suitable addresses";
    }
    // Reached for a number outside the enum, since the switch has no default: 7 gives "link error
    // 7".
    return "link error " + std::to_string(value);
  }
};

}  // namespace

const std::error_category& linkErrorCategory() noexcept {
  // Error codes compare their category by address, so every caller must get this one instance,
  // built on first use.
  static const LinkErrorCategory category;
  return category;
}

corbel::types::Failure linkError(linkErrorKind kind) {
  const auto code = make_error_code(kind);
  return corbel::types::Failure(code, code.message());
}

}  // namespace ostrelld::core
