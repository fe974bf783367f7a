#pragma once

// Signal<T>: a piece of reactive state.
//
//   auto count = use_signal(0);          // in a component
//   count.get();                          // reads and subscribes the rendering component
//   count.peek();                         // reads without subscribing
//   count.set(3);                         // writes; readers render again on the next pass
//   count.update([](int& n) { ++n; });    // changes in place; readers render again
//
// A Signal is a handle: copies share one value, and two handles are equal when
// they share it, so signals can sit in props. Its methods are const so that
// lambdas may capture it by value. Signals belong to the interface thread:
// read and write them only in renders, handlers, effects and tasks.
//
// Writes are batched: any number of writes in one turn of the loop causes at
// most one render pass. set() of a value equal to the current one (for types
// with ==) writes nothing and wakes no one; update() always counts as a change.
// A reference from get() or peek() is valid until the next write.

#include <concepts>
#include <memory>
#include <utility>
#include <vector>

namespace quenlith::runtime {

namespace detail {

class Scope;

struct SignalCoreBase {
  std::vector<Scope*> readers;  // scopes whose last render read this signal
};

// The component being rendered on this thread, or null.
extern thread_local Scope* rendering_scope;

void track_read(const std::shared_ptr<SignalCoreBase>& core);
void notify_readers(SignalCoreBase& core);

template <class T>
struct SignalCore : SignalCoreBase {
  explicit SignalCore(T v) : value(std::move(v)) {}
  T value;
};

}  // namespace detail

template <class T>
class Signal {
 public:
  Signal() : core_(std::make_shared<detail::SignalCore<T>>(T{})) {}
  explicit Signal(T initial) : core_(std::make_shared<detail::SignalCore<T>>(std::move(initial))) {}

  // The value; the component being rendered renders again when it changes.
  const T& get() const {
    if (detail::rendering_scope) detail::track_read(core_);
    return core_->value;
  }

  // The value, without subscribing anyone.
  const T& peek() const { return core_->value; }

  void set(T value) const {
    if constexpr (std::equality_comparable<T>) {
      if (core_->value == value) return;
    }
    core_->value = std::move(value);
    detail::notify_readers(*core_);
  }

  // Changes the value in place through `fn(T&)`.
  template <class F>
  void update(F&& fn) const {
    std::forward<F>(fn)(core_->value);
    detail::notify_readers(*core_);
  }

  bool operator==(const Signal& o) const { return core_ == o.core_; }

 private:
  std::shared_ptr<detail::SignalCore<T>> core_;
};

}  // namespace quenlith::runtime
