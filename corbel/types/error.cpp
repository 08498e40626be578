/*
 * Turns error values into text and standard error codes, and builds failures that can be searched
 * through their causes. Each category is a single static object, because std::error_code compares
 * categories by address. A wrapped failure gets a generic text code, so the original code is found
 * only by walking the chain.
 */
#include "corbel/types/error.hpp"

#include <array>

namespace corbel::types {
namespace {

// Indexed by an Error's numeric value, so the order must follow the enumeration.
constexpr std::array<std::string_view, 12> kErrorNames = {
    "ErrUndefined",    "ErrEncode",           "ErrDecode",
    "ErrClosed",       "ErrTimeout",          "ErrBadMessage",
    "ErrEmptyMessage", "ErrOversizedMessage", "ErrUnrecognizedMessage",
    "ErrPeerNotFound", "ErrBadAddress",       "ErrBadKey",
};

class RoutingCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "corbel.network"; }
  std::string message(int value) const override {
    // Going through unsigned keeps a negative value from being sign-extended to 64 bits: -1 reads
    // "Error(4294967295)" where int is 32 bits.
    return to_string(static_cast<Error>(static_cast<unsigned>(value)));
  }
};

// Ad-hoc errors carry their text in the Failure; the code only says "a text error".
class TextCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "text"; }
  std::string message(int) const override { return "error"; }
};

}  // namespace

std::string to_string(Error e) {
  const auto value = static_cast<std::uint64_t>(e);
  if (value < kErrorNames.size()) return std::string(kErrorNames[value]);
  return "Error(" + std::to_string(value) + ")";
}

const std::error_category& routing_category() noexcept {
  static const RoutingCategory category;
  return category;
}

std::error_code make_error_code(Error e) noexcept {
  return {static_cast<int>(static_cast<std::uint64_t>(e)), routing_category()};
}

const std::error_category& text_category() noexcept {
  static const TextCategory category;
  return category;
}

Failure Failure::text(std::string message) {
  // Text failures all share code 1, so has_message, not is, tells them apart.
  return Failure({1, text_category()}, std::move(message));
}

Failure Failure::wrap(std::string_view context, Failure cause) {
  // Built before the cause is moved from below. Wrapping ErrTimeout with "dial" reads "dial:
  // ErrTimeout".
  std::string message = std::string(context) + ": " + cause.message();
  return Failure({1, text_category()}, std::move(message),
                 std::make_shared<const Failure>(std::move(cause)));
}

Failure Failure::system(std::error_code code) {
  return Failure(code, code.message());
}

bool Failure::is(std::error_code code) const noexcept {
  // Starts at this failure and ends at the one without a cause, so a wrapped ErrTimeout matches on
  // the second pass.
  for (const Failure* f = this; f != nullptr; f = f->cause()) {
    if (f->code() == code) return true;
  }
  return false;
}

bool Failure::has_message(std::string_view message) const noexcept {
  for (const Failure* f = this; f != nullptr; f = f->cause()) {
    if (f->message() == message) return true;
  }
  return false;
}

}  // namespace corbel::types
