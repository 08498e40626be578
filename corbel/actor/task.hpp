// Move-only callables with inline storage, so that delivering a small closure to an actor, or a
// completion to the code waiting for it, allocates nothing.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace corbel::actor {

// Hides a closure's type behind `ops_`, a pointer to a static table that knows how to call, move
// and destroy it. The constructor picks the table for inline or heap storage, and every later
// operation goes through it without knowing which. A null `ops_` means empty; calling an empty one
// is not checked, so test it first.
template <typename Signature>
class Callback;

template <typename... Args>
class Callback<void(Args...)> {
 public:
  static constexpr std::size_t kInlineSize = 88;

  Callback() noexcept = default;

  // The constraint keeps this template from taking another Callback, which would otherwise be
  // wrapped inside a new one when passed as a non-const lvalue.
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Callback>>>
  Callback(F&& f) {  // NOLINT(google-explicit-constructor): closures convert implicitly.
    using Fn = std::decay_t<F>;
    // A closure whose move may throw goes to the heap even if small: there a move copies just the
    // pointer, so Callback's own moves can be noexcept.
    if constexpr (sizeof(Fn) <= kInlineSize && alignof(Fn) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<Fn>) {
      ::new (static_cast<void*>(storage_)) Fn(std::forward<F>(f));
      ops_ = &kInlineOps<Fn>;
    } else {
      *reinterpret_cast<Fn**>(storage_) = new Fn(std::forward<F>(f));
      ops_ = &kHeapOps<Fn>;
    }
  }

  Callback(Callback&& other) noexcept : ops_(other.ops_) {
    if (ops_ != nullptr) {
      ops_->move(storage_, other.storage_);
      // The source's closure is already destroyed, or its pointer handed over; left set, `ops_`
      // would make the source destroy it again.
      other.ops_ = nullptr;
    }
  }

  Callback& operator=(Callback&& other) noexcept {
    if (this != &other) {
      // The old closure must go while `ops_` still describes it, before the storage is
      // overwritten.
      reset();
      ops_ = other.ops_;
      if (ops_ != nullptr) {
        ops_->move(storage_, other.storage_);
        other.ops_ = nullptr;
      }
    }
    return *this;
  }

  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;
  ~Callback() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  // May be called more than once (timers re-run their callback).
  void operator()(Args... args) { ops_->call(storage_, std::forward<Args>(args)...); }

  void reset() noexcept {
    if (ops_ != nullptr) {
      ops_->destroy(storage_);
      ops_ = nullptr;
    }
  }

 private:
  struct Ops {
    void (*call)(void*, Args&&...);
    void (*move)(void* dst, void* src) noexcept;
    void (*destroy)(void*) noexcept;
  };

  template <typename Fn>
  static constexpr Ops kInlineOps = {
      [](void* p, Args&&... args) {
        (*std::launder(static_cast<Fn*>(p)))(std::forward<Args>(args)...);
      },
      [](void* dst, void* src) noexcept {
        Fn* from = std::launder(static_cast<Fn*>(src));
        ::new (dst) Fn(std::move(*from));
        from->~Fn();
      },
      [](void* p) noexcept { std::launder(static_cast<Fn*>(p))->~Fn(); },
  };

  // The storage holds one owning `Fn*`.
  template <typename Fn>
  static constexpr Ops kHeapOps = {
      [](void* p, Args&&... args) { (**static_cast<Fn**>(p))(std::forward<Args>(args)...); },
      [](void* dst, void* src) noexcept { *static_cast<Fn**>(dst) = *static_cast<Fn**>(src); },
      [](void* p) noexcept { delete *static_cast<Fn**>(p); },
  };

  alignas(std::max_align_t) unsigned char storage_[kInlineSize];
  const Ops* ops_ = nullptr;
};

// What an actor runs: a `void()` closure.
using Task = Callback<void()>;

}  // namespace corbel::actor
