// A move-only std::function: completion handlers (coroutine resumptions
// among them) cannot be copied. Small callables live inside the object, so
// the handlers made per command cost no allocation of their own.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace kesta::redis {

template <class Signature>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
  // 56 bytes where pointers take 8.
  static constexpr std::size_t kInlineSize = 7 * sizeof(void*);

  // The move must not throw because relocate is noexcept; a callable that might throw goes to the
  // heap, where only its pointer moves.
  template <class F>
  static constexpr bool kFitsInline =
      sizeof(F) <= kInlineSize &&
      alignof(F) <= alignof(void*) && std::is_nothrow_move_constructible_v<F>;

 public:
  UniqueFunction() = default;
  UniqueFunction(std::nullptr_t) {}

  // Without the constraint, a non-const UniqueFunction lvalue would match here better than the
  // deleted copy constructor.
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction>>>
  UniqueFunction(F&& f) {
    using Stored = std::decay_t<F>;
    if constexpr (kFitsInline<Stored>) {
      ::new (static_cast<void*>(storage_)) Stored(std::forward<F>(f));
      ops_ = &kInlineOps<Stored>;
    } else {
      ::new (static_cast<void*>(storage_)) Stored*(new Stored(std::forward<F>(f)));
      ops_ = &kHeapOps<Stored>;
    }
  }

  UniqueFunction(UniqueFunction&& other) noexcept { take(other); }
  UniqueFunction& operator=(UniqueFunction&& other) noexcept {
    if (this != &other) {
      // take builds into storage_ without looking at what is there, so the old callable must be
      // gone first.
      reset();
      take(other);
    }
    return *this;
  }
  UniqueFunction& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  UniqueFunction(UniqueFunction const&) = delete;
  UniqueFunction& operator=(UniqueFunction const&) = delete;
  ~UniqueFunction() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }

  // Needs a callable inside: ops_ is used without a null check.
  R operator()(Args... args) { return ops_->call(storage_, std::forward<Args>(args)...); }

 private:
  // One constant table per stored type and storage kind; ops_ pointing at it is the only record of
  // what storage_ holds, and null means empty.
  struct Ops {
    R (*call)(void* storage, Args&&... args);
    // Moves the callable from one storage into another, emptying the first.
    void (*relocate)(void* from, void* to) noexcept;
    void (*destroy)(void* storage) noexcept;
  };

  template <class F>
  static F& inline_object(void* storage) noexcept {
    // storage_ is declared as bytes, so launder is needed to reach the object built in it.
    return *std::launder(static_cast<F*>(storage));
  }
  template <class F>
  static F*& heap_pointer(void* storage) noexcept {
    return *std::launder(static_cast<F**>(storage));
  }

  template <class F>
  static constexpr Ops kInlineOps{
      [](void* storage, Args&&... args) -> R {
        return inline_object<F>(storage)(std::forward<Args>(args)...);
      },
      [](void* from, void* to) noexcept {
        ::new (to) F(std::move(inline_object<F>(from)));
        inline_object<F>(from).~F();
      },
      [](void* storage) noexcept { inline_object<F>(storage).~F(); },
  };

  // Here storage_ holds just an owning pointer. relocate copies it and deletes nothing; take then
  // clears the source's ops_, which leaves one owner.
  template <class F>
  static constexpr Ops kHeapOps{
      [](void* storage, Args&&... args) -> R {
        return (*heap_pointer<F>(storage))(std::forward<Args>(args)...);
      },
      [](void* from, void* to) noexcept { ::new (to) F*(heap_pointer<F>(from)); },
      [](void* storage) noexcept { delete heap_pointer<F>(storage); },
  };

  // Expects this object to be empty. An empty source leaves it so.
  void take(UniqueFunction& other) noexcept {
    if (other.ops_ == nullptr) return;
    other.ops_->relocate(other.storage_, storage_);
    ops_ = std::exchange(other.ops_, nullptr);
  }

  void reset() noexcept {
    if (ops_ == nullptr) return;
    // Cleared first: destroying the callable may drop the last owner of
    // whatever holds this function.
    Ops const* const ops = std::exchange(ops_, nullptr);
    ops->destroy(storage_);
  }

  // Pointer alignment is the most that kFitsInline allows.
  alignas(void*) unsigned char storage_[kInlineSize];
  Ops const* ops_ = nullptr;
};

}  // namespace kesta::redis
