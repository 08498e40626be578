// Errors as values: an error code from one of our enumerations (or the OS / a library), the exact
// text the user sees, and an optional cause. Checks for a given error look through the cause chain.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace corbel::types {

// Error values of the routing layer; also used by the session layer and the node core.
enum class Error : std::uint64_t {
  ErrUndefined = 0,
  ErrEncode = 1,
  ErrDecode = 2,
  ErrClosed = 3,
  ErrTimeout = 4,
  ErrBadMessage = 5,
  ErrEmptyMessage = 6,
  ErrOversizedMessage = 7,
  ErrUnrecognizedMessage = 8,
  ErrPeerNotFound = 9,
  ErrBadAddress = 10,
  ErrBadKey = 11,
};

}  // namespace corbel::types

template <>
struct std::is_error_code_enum<corbel::types::Error> : std::true_type {};

namespace corbel::types {

// The value's name, or "Error(N)" for a value outside the enumeration.
std::string to_string(Error e);

const std::error_category& routing_category() noexcept;
std::error_code make_error_code(Error e) noexcept;

// An error whose value is its own text (the category for ad-hoc messages).
const std::error_category& text_category() noexcept;

class Failure {
 public:
  Failure(std::error_code code, std::string message, std::shared_ptr<const Failure> cause = {})
      : code_(code), message_(std::move(message)), cause_(std::move(cause)) {}
  // NOLINTNEXTLINE(google-explicit-constructor): an Error converts to its failure implicitly.
  Failure(Error e) : Failure(make_error_code(e), to_string(e)) {}

  // A failure whose value is the text itself.
  static Failure text(std::string message);
  // "<context>: <cause's message>", keeping the cause for `is`.
  static Failure wrap(std::string_view context, Failure cause);
  // From an OS or library error code.
  static Failure system(std::error_code code);

  const std::error_code& code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const Failure* cause() const noexcept { return cause_.get(); }

  // True when this failure or any cause carries `code`.
  bool is(std::error_code code) const noexcept;
  bool is(Error e) const noexcept { return is(make_error_code(e)); }
  // True when this failure or any cause has exactly this text (for text-valued error kinds).
  bool has_message(std::string_view message) const noexcept;

 private:
  std::error_code code_;
  std::string message_;
  std::shared_ptr<const Failure> cause_;
};

// Either a value or a failure.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}            // NOLINT
  Result(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, Failure(e)) {}                  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Failure& error() const& { return std::get<1>(v_); }
  Failure&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Failure> v_;
};

// Success or a failure, for operations without a value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Failure failure) : failure_(std::make_shared<Failure>(std::move(failure))) {}  // NOLINT
  Status(Error e) : Status(Failure(e)) {}                                               // NOLINT
  static Status success() { return {}; }

  bool ok() const noexcept { return !failure_; }
  explicit operator bool() const noexcept { return ok(); }
  const Failure& error() const { return *failure_; }
  bool is(Error e) const noexcept { return failure_ && failure_->is(e); }

 private:
  std::shared_ptr<const Failure> failure_;
};

}  // namespace corbel::types
