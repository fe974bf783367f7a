#pragma once

// Components and hooks.
//
// A component is a props struct with operator== and a function from it to an
// Element. component(Fn, props) places one in a tree; it renders again when
// its props differ from the last ones (operator==) or when a signal that its
// last render read was written. Equal props and no such write: the render is
// skipped and its part of the page stays as it is.
//
// Hooks keep state between renders. They are matched by call order, so call
// them at the top of the component, the same ones in the same order every
// time (never in a branch or a loop).

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "runtime/element.h"
#include "runtime/signal.h"
#include "runtime/task.h"

namespace quenlith::runtime {

class Window;

namespace detail {
// The function that Callbacks share. They live on the interface thread, as
// elements do, so its count of owners is a plain integer: a long list copies
// and drops one Callback per row on every render.
template <class... Args>
struct CallbackFn final : BoxBase {
  std::function<void(Args...)> fn;
  void free_box() override { delete this; }
};
struct CallbackAccess;
}  // namespace detail

// A callback in props. Callbacks compare by identity: one made from a fresh
// lambda in each render differs every time, and so re-renders the child that
// gets it. use_callback() gives one that keeps its identity across renders
// while always calling the latest lambda. An empty Callback does nothing.
template <class... Args>
class Callback {
 public:
  Callback() = default;
  template <class F>
  requires(std::is_invocable_v<F&, Args...> && !std::is_same_v<std::decay_t<F>, Callback>)
      Callback(F fn)
      : fn_(new Shared()) {
    shared()->fn = std::move(fn);
  }

  void operator()(Args... args) const {
    if (fn_ && shared()->fn) shared()->fn(std::move(args)...);
  }

  explicit operator bool() const { return static_cast<bool>(fn_); }
  bool operator==(const Callback& o) const { return fn_.base() == o.fn_.base(); }

 private:
  using Shared = detail::CallbackFn<Args...>;
  friend struct detail::CallbackAccess;
  Shared* shared() const { return static_cast<Shared*>(const_cast<detail::BoxBase*>(fn_.base())); }
  detail::BoxRef fn_;
};

namespace detail {
// What use_callback() does to its Callback: one shared function, replaced by
// each render's lambda.
struct CallbackAccess {
  template <class C>
  static C make_shared() {
    C c;
    c.fn_ = BoxRef(new typename C::Shared());
    return c;
  }
  template <class C, class F>
  static void set(const C& c, F&& fn) {
    c.shared()->fn = std::forward<F>(fn);
  }
};
}  // namespace detail

namespace detail {

// The type-erased component in an Element.
struct ComponentBox : BoxBase {
  const void* type = nullptr;  // one per (props type, function)
  const void* function = nullptr;
  virtual bool same_props(const ComponentBox& other) const = 0;  // same type only
  virtual Element render() const = 0;
};

template <class P>
inline const char component_type_tag = 0;

// Memory for boxes of one size, kept on this thread for the next render: a
// long list makes and drops one box per row each time it renders. Sanitizer
// builds use the heap, so that they still see each box's life.
template <std::size_t Size>
struct BoxMemory {
#if defined(__SANITIZE_ADDRESS__)
  static void* take() { return ::operator new(Size); }
  static void give(void* p) { ::operator delete(p); }
#else
  // A stack of addresses, so that taking one never waits on the block itself.
  // It is made on the first give and freed with its blocks when the thread
  // ends; blocks given after that go back to the heap.
  static inline thread_local std::vector<void*>* free_blocks = nullptr;
  static inline thread_local bool gone = false;
  struct Owner {
    ~Owner() {
      for (void* p : *free_blocks) ::operator delete(p);
      delete free_blocks;
      free_blocks = nullptr;
      gone = true;
    }
  };
  static void* take() {
    std::vector<void*>* free = free_blocks;
    if (!free || free->empty()) return ::operator new(Size);
    void* p = free->back();
    free->pop_back();
    return p;
  }
  static void give(void* p) {
    if (!free_blocks) {
      if (gone) {
        ::operator delete(p);
        return;
      }
      free_blocks = new std::vector<void*>();
      static thread_local Owner owner;
    }
    free_blocks->push_back(p);
  }
#endif
};

template <class P>
struct ComponentOf final : ComponentBox {
  static_assert(alignof(P) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  ComponentOf(Element (*fn)(const P&), P&& p) : render_fn(fn), props(std::move(p)) {
    type = &component_type_tag<P>;
    function = reinterpret_cast<const void*>(fn);
  }
  bool same_props(const ComponentBox& other) const override {
    return props == static_cast<const ComponentOf&>(other).props;
  }
  Element render() const override { return render_fn(props); }
  void free_box() override { delete this; }
  static void* operator new(std::size_t) { return BoxMemory<sizeof(ComponentOf)>::take(); }
  static void operator delete(void* p) { BoxMemory<sizeof(ComponentOf)>::give(p); }
  Element (*render_fn)(const P&);
  P props;
};

inline const ComponentBox& box(const BoxRef& ref) {
  return static_cast<const ComponentBox&>(*ref.base());
}

// The boxes that one component's render made, in the order component() was
// called. A list that renders again mostly makes the same rows: a call whose
// props equal those of the call at the same place last time takes that box
// again, so the row is neither copied into a new box nor compared a second
// time when the list is diffed.
struct BoxTrail {
  std::vector<BoxRef> boxes;
  std::size_t calls = 0;  // component() calls of the render under way
};
// The trail of the component being rendered on this thread, else null.
inline thread_local BoxTrail* box_trail = nullptr;

// What renders on this thread have cost so far (see render_counts()).
struct RenderCounts {
  std::uint64_t renders = 0;  // component functions called
  std::uint64_t placed = 0;   // component() calls, skipped ones included
  bool operator==(const RenderCounts&) const = default;
};
inline thread_local RenderCounts render_counts_so_far;

// Hook slots of the component being rendered.
struct HookSlot {
  virtual ~HookSlot() = default;
};
// The next slot if it exists (checking that it has the type the call order
// expects), else null: the caller then makes it with store_hook().
HookSlot* next_hook(const std::type_info& type);
HookSlot* store_hook(std::unique_ptr<HookSlot> slot);

template <class S, class Make>
S& hook(Make&& make) {
  HookSlot* slot = next_hook(typeid(S));
  if (!slot) slot = store_hook(make());
  return static_cast<S&>(*slot);
}

template <class T>
struct ValueSlot : HookSlot {
  explicit ValueSlot(T v) : value(std::move(v)) {}
  T value;
};

struct EffectSlot : HookSlot {
  ~EffectSlot() override {
    if (cleanup) cleanup();
  }
  std::function<void()> cleanup;
};
// Runs `run` after this render's commit; what it returns replaces the cleanup.
void queue_effect(EffectSlot& slot, std::function<std::function<void()>()> run);

template <class D>
struct DepsEffectSlot : EffectSlot {
  std::optional<D> deps;
};

template <class F>
std::function<std::function<void()>()> effect_runner(F fn) {
  return [fn = std::move(fn)]() mutable -> std::function<void()> {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      fn();
      return {};
    } else {
      return std::function<void()>(fn());
    }
  };
}

// A function with no argument that makes a value.
template <class T>
concept Maker = std::invocable<T&> && !std::is_void_v<std::invoke_result_t<T&>>;

std::shared_ptr<TaskOwner> current_task_owner();
const void* find_context(std::type_index type);
void set_context(std::type_index type, std::shared_ptr<void> value);
[[noreturn]] void fail(const char* message);

template <class F>
struct CallableArgs : CallableArgs<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct CallableArgs<R (C::*)(A...) const> {
  using callback = Callback<std::decay_t<A>...>;
};
template <class C, class R, class... A>
struct CallableArgs<R (C::*)(A...)> : CallableArgs<R (C::*)(A...) const> {};

}  // namespace detail

// Renders and placements of components made on this thread so far: what a
// change costs the interface thread, for tests and benchmarks to compare.
using RenderCounts = detail::RenderCounts;
inline RenderCounts render_counts() { return detail::render_counts_so_far; }

// Places a component: `fn` renders `props`.
template <class P>
PlacedComponent component(Element (*fn)(const P&), P props) {
  static_assert(std::equality_comparable<P>, "component props need operator==");
  using Box = detail::ComponentOf<P>;
  ++detail::render_counts_so_far.placed;
  detail::BoxTrail* trail = detail::box_trail;
  if (!trail) return PlacedComponent(detail::BoxRef(new Box(fn, std::move(props))));
  const std::size_t at = trail->calls++;
  if (at == trail->boxes.size()) {
    trail->boxes.push_back(detail::BoxRef(new Box(fn, std::move(props))));
    return PlacedComponent(trail->boxes.back());
  }
  detail::BoxRef& slot = trail->boxes[at];
  const auto& was = static_cast<const detail::ComponentBox&>(*slot.base());
  if (was.type != &detail::component_type_tag<P> ||
      was.function != reinterpret_cast<const void*>(fn) ||
      !(static_cast<const Box&>(was).props == props)) {
    slot = detail::BoxRef(new Box(fn, std::move(props)));
  }
  return PlacedComponent(slot);
}

// State owned by this component, made from `initial` on the first render. A
// function with no argument is called once, on the first render, to make it
// (use_signal([] { return load_settings(); }) reads the file once).
template <class T>
auto use_signal(T initial) {
  static_assert(!std::is_same_v<std::decay_t<T>, const char*>, "use_signal(std::string(...))");
  if constexpr (detail::Maker<T>) {
    using V = std::decay_t<std::invoke_result_t<T&>>;
    return detail::hook<detail::ValueSlot<Signal<V>>>(
               [&] { return std::make_unique<detail::ValueSlot<Signal<V>>>(Signal<V>(initial())); })
        .value;
  } else {
    return detail::hook<detail::ValueSlot<Signal<T>>>([&] {
             return std::make_unique<detail::ValueSlot<Signal<T>>>(Signal<T>(std::move(initial)));
           })
        .value;
  }
}

// `compute()`, recomputed only when `deps` differs (==) from the last render's.
template <class D, class F>
const std::invoke_result_t<F&>& use_memo(const D& deps, F&& compute) {
  using R = std::invoke_result_t<F&>;
  struct Slot : detail::HookSlot {
    Slot(D d, R r) : deps(std::move(d)), value(std::move(r)) {}
    D deps;
    R value;
  };
  bool fresh = false;
  Slot& slot = detail::hook<Slot>([&] {
    fresh = true;
    return std::make_unique<Slot>(deps, compute());
  });
  if (!fresh && !(slot.deps == deps)) {
    slot.value = compute();
    slot.deps = deps;
  }
  return slot.value;
}

// Runs `fn` once, after the commit of the component's first render. If `fn`
// returns a function, that runs when the component goes.
template <class F>
void use_effect(F fn) {
  bool fresh = false;
  auto& slot = detail::hook<detail::EffectSlot>([&] {
    fresh = true;
    return std::make_unique<detail::EffectSlot>();
  });
  if (fresh) detail::queue_effect(slot, detail::effect_runner(std::move(fn)));
}

// Runs `fn` after the commit of the first render and after the commit of each
// render whose `deps` differs (==) from the previous run's. A returned
// function runs before the next run and when the component goes.
template <class D, class F>
void use_effect(const D& deps, F fn) {
  auto& slot = detail::hook<detail::DepsEffectSlot<D>>(
      [] { return std::make_unique<detail::DepsEffectSlot<D>>(); });
  if (slot.deps && *slot.deps == deps) return;
  slot.deps = deps;
  detail::queue_effect(slot, detail::effect_runner(std::move(fn)));
}

// Starts spawned tasks owned by a component. Equal when it belongs to the
// same component; calls after the component went are ignored.
class Spawn {
 public:
  Spawn() = default;
  explicit Spawn(std::weak_ptr<detail::TaskOwner> owner) : owner_(std::move(owner)) {}

  // `make` returns the Task; it is kept alive with the task, so a coroutine
  // lambda's captures stay valid for the whole run.
  template <class F>
  requires std::is_invocable_r_v<Task<>, F&> void operator()(F make) const {
    auto owner = owner_.lock();
    if (!owner) return;
    owner->spawn([](std::shared_ptr<F> keep) -> Task<> {
      co_await (*keep)();
    }(std::make_shared<F>(std::move(make))));
  }
  void operator()(Task<> task) const {
    if (auto owner = owner_.lock()) owner->spawn(std::move(task));
  }

  bool operator==(const Spawn& o) const {
    return !owner_.owner_before(o.owner_) && !o.owner_.owner_before(owner_);
  }

  // Whether the owner went. Any thread may ask: a job waiting on the pool
  // can see that nobody wants its result any more.
  bool gone() const { return owner_.expired(); }

  // The scheduler its tasks run on, for work handed to the pool that must
  // run to its end whatever becomes of the owner; null once the owner went.
  Scheduler* scheduler() const {
    auto owner = owner_.lock();
    return owner ? &owner->scheduler() : nullptr;
  }

 private:
  std::weak_ptr<detail::TaskOwner> owner_;
};

// Spawns tasks owned by this component, from its handlers and callbacks.
Spawn use_spawn();

// Spawns `make()` once, when the component first renders; it runs as long as
// the component stays (or until it ends).
template <class F>
void use_task(F make) {
  bool fresh = false;
  detail::hook<detail::HookSlot>([&] {
    fresh = true;
    return std::make_unique<detail::HookSlot>();
  });
  if (fresh) use_spawn()(std::move(make));
}

// A Callback that keeps its identity across renders and always calls the
// `fn` of the latest render, so children given it skip their renders.
template <class F>
auto use_callback(F fn) {
  using C = typename detail::CallableArgs<std::decay_t<F>>::callback;
  auto& slot = detail::hook<detail::ValueSlot<C>>([] {
    return std::make_unique<detail::ValueSlot<C>>(detail::CallbackAccess::make_shared<C>());
  });
  detail::CallbackAccess::set(slot.value, std::move(fn));
  return slot.value;
}

// Makes `value` readable by every component below this one. Put signals in a
// context: its readers render again when a signal they read changes, not when
// the context is provided again.
template <class T>
void provide_context(T value) {
  detail::set_context(typeid(T), std::make_shared<T>(std::move(value)));
}

// The nearest value of type T provided by this component or one above it.
// Ends the program with a message when there is none: a wiring mistake.
template <class T>
T use_context() {
  const void* v = detail::find_context(typeid(T));
  if (!v) detail::fail("use_context: no provider above this component");
  return *static_cast<const T*>(v);
}

// The window this tree lives in.
Window& use_window();

// The scheduler of the window being rendered: for work handed to the pool
// that must run to its end even when the component goes (a save).
Scheduler& use_scheduler();

}  // namespace quenlith::runtime
