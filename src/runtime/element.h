#pragma once

// Elements: the description of what a component shows.
//
//   h("div", {cls("card", selected ? "card-selected" : ""), attr("title", tip),
//             on_click([=] { on_select(id); })},
//     h("span", {cls("card-title")}, title),          // a text child, always escaped
//     busy ? h("span", {cls("btn-spinner")}) : Element{},   // Element{} shows nothing
//     each(rows, [&](const Row& r) { return keyed(r.id, component(RowView, RowProps{r})); }))
//
// Text is always text: it reaches the page as a text node, never as markup.
// Raw markup only through inner_html(), on an element without children.
// Elements named "svg", and everything inside one, are created in the SVG
// namespace; attribute names are kept exactly as written ("viewBox").
//
// Children are matched to the previous render's by key where keyed() gave
// one, else by their order among the unkeyed children (an Element{} holds its
// place, so a child that comes and goes does not disturb its siblings).

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quenlith::runtime {

// An event sent back by the page, with what handlers may read of it.
struct Event {
  std::string type;      // "click", "input", "change", "mousedown", "keydown", …
  std::string value;     // the target's value (input, textarea, select); else empty
  bool checked = false;  // the target's checked state (checkbox, radio)
  double client_x = 0;   // the pointer's x in the window (mouse events)
  std::string key;       // the key's name, e.g. "Enter" (keyboard events)
};

// Applied by the page itself, at once, before the event is sent on.
struct ListenOptions {
  bool stop_propagation = false;
  bool prevent_default = false;
  bool operator==(const ListenOptions&) const = default;
};

using Handler = std::function<void(const Event&)>;

// Markup the program built itself, every text in it escaped, to be set as an
// element's content. It is shared, not copied, and keeps the form the page
// is sent (a JSON string) beside it, worked out once: markup kept for
// drawing again (highlighted diff lines) then costs a copy into the patch
// list each time it is shown, and nothing more.
class Html {
 public:
  Html() : Html(std::string()) {}
  explicit Html(std::string markup);

  const std::string& json() const { return p_->json; }
  // The bytes it holds, both forms.
  std::size_t size() const { return p_->text.size() + p_->json.size(); }

  bool operator==(const Html& o) const { return p_ == o.p_ || p_->text == o.p_->text; }

 private:
  struct Forms {
    std::string text;
    std::string json;
  };
  std::shared_ptr<const Forms> p_;
};

// One thing set on an element: an attribute, classes, a property, inner HTML
// or a listener. Made by the functions below.
//
// An element takes its Attrs from an initializer list, whose items are
// const copies made for that one element: it moves their texts and handler
// out rather than copying them (markup and captures can be large), hence
// `mutable`.
struct Attr {
  enum class Kind : std::uint8_t { Attribute, Class, Value, Checked, InnerHtml, Listener, Absent };
  Kind kind = Kind::Absent;
  mutable std::string name;  // attribute name, or event type
  mutable std::string text;  // attribute value, classes or value
  bool on = false;           // Checked
  ListenOptions options;
  mutable Handler handler;
  mutable std::optional<Html> html;  // InnerHtml
};

// A child's key among its siblings. Most keys are short: those are kept
// inline, zero-padded, so that copying and comparing them, once per row of a
// long list on every render, takes a few word moves.
class Key {
 public:
  Key() = default;
  Key(std::string_view text) { assign(text); }
  Key(const std::string& text) : Key(std::string_view(text)) {}
  Key(const char* text) : Key(std::string_view(text)) {}
  Key(const Key& o) {
    if (o.heap()) {
      assign(o.view());
    } else {
      words_[0] = o.words_[0];
      words_[1] = o.words_[1];
      words_[2] = o.words_[2];
      size_ = o.size_;
    }
  }
  Key(Key&& o) noexcept : size_(o.size_) {
    words_[0] = o.words_[0];
    words_[1] = o.words_[1];
    words_[2] = o.words_[2];
    o.size_ = 0;
    o.words_[0] = o.words_[1] = o.words_[2] = 0;
  }
  Key& operator=(Key&& o) noexcept {
    if (this != &o) {
      this->~Key();
      new (this) Key(std::move(o));
    }
    return *this;
  }
  Key& operator=(const Key& o) {
    if (this != &o) *this = Key(o);
    return *this;
  }
  ~Key() {
    if (heap()) delete[] text_on_heap();
  }

  bool empty() const { return size_ == 0; }
  std::string_view view() const {
    return {heap() ? text_on_heap() : reinterpret_cast<const char*>(words_), size_};
  }

  friend bool operator==(const Key& a, const Key& b) {
    if (a.size_ != b.size_) return false;
    if (!a.heap()) {
      return a.words_[0] == b.words_[0] && a.words_[1] == b.words_[1] && a.words_[2] == b.words_[2];
    }
    return a.view() == b.view();
  }

 private:
  static constexpr std::size_t kInline = 3 * sizeof(std::uint64_t);
  bool heap() const { return size_ > kInline; }
  char* text_on_heap() const {
    char* p;
    std::memcpy(&p, &words_[0], sizeof p);
    return p;
  }
  void assign(std::string_view text) {
    size_ = text.size();
    if (heap()) {
      char* p = new char[size_];
      std::memcpy(p, text.data(), size_);
      std::memcpy(&words_[0], &p, sizeof p);
    } else {
      copy_inline(text.data(), size_);
    }
  }
  // Copies n <= kInline bytes into the zeroed words with a few fixed-size
  // moves (overlapping where n is not a multiple) rather than a call.
  void copy_inline(const char* p, std::size_t n) {
    char* w = reinterpret_cast<char*>(words_);
    if (n >= 8) {
      std::uint64_t head, tail;
      std::memcpy(&head, p, 8);
      std::memcpy(&tail, p + n - 8, 8);
      if (n > 16) {
        std::uint64_t mid;
        std::memcpy(&mid, p + 8, 8);
        std::memcpy(w + 8, &mid, 8);
      }
      std::memcpy(w, &head, 8);
      std::memcpy(w + n - 8, &tail, 8);
    } else if (n >= 4) {
      std::uint32_t head, tail;
      std::memcpy(&head, p, 4);
      std::memcpy(&tail, p + n - 4, 4);
      std::memcpy(w, &head, 4);
      std::memcpy(w + n - 4, &tail, 4);
    } else if (n != 0) {
      w[0] = p[0];
      w[n / 2] = p[n / 2];
      w[n - 1] = p[n - 1];
    }
  }

  std::uint64_t words_[3] = {0, 0, 0};  // the text, or where it lies on the heap
  std::size_t size_ = 0;
};

namespace detail {
struct ComponentBox;

// What every component box and Callback function has: its count of owners.
// Elements, props and the tree live on the interface thread alone, so the
// count is a plain integer.
struct BoxBase {
  std::uint32_t owners = 1;
  // Destroys the box and gives its memory back.
  virtual void free_box() = 0;

 protected:
  ~BoxBase() = default;
};

// An owner of a component's box; copies share it.
class BoxRef {
 public:
  BoxRef() = default;
  explicit BoxRef(BoxBase* box) : box_(box) {}  // takes over the first owner
  BoxRef(const BoxRef& o) noexcept : box_(o.box_) {
    if (box_) ++box_->owners;
  }
  BoxRef(BoxRef&& o) noexcept : box_(std::exchange(o.box_, nullptr)) {}
  BoxRef& operator=(BoxRef o) noexcept {
    std::swap(box_, o.box_);
    return *this;
  }
  ~BoxRef() {
    if (box_ && --box_->owners == 0) box_->free_box();
  }

  const BoxBase* base() const { return box_; }
  explicit operator bool() const { return box_ != nullptr; }

 private:
  BoxBase* box_ = nullptr;
};
}  // namespace detail

struct Listener {
  std::string type;
  ListenOptions options;
  Handler handler;
};

namespace detail {
// A T on the heap that is copied with its owner; null until made.
template <class T>
class OutOfLine {
 public:
  OutOfLine() = default;
  OutOfLine(const OutOfLine& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  OutOfLine(OutOfLine&&) noexcept = default;
  OutOfLine& operator=(const OutOfLine& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  OutOfLine& operator=(OutOfLine&&) noexcept = default;

  T* get() const { return p_.get(); }
  T& make() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }

 private:
  std::unique_ptr<T> p_;
};
}  // namespace detail

// A node of the description. Build it with h(), text(), component() and
// keyed(); the fields are read by the runtime.
struct Element {
  enum class Kind : std::uint8_t { Empty, Tag, Text, Component };

  // Few elements have these: kept out of line, so that moving and freeing
  // the many that do not stays cheap (long keyed lists).
  struct Controls {
    std::optional<std::string> value;
    std::optional<bool> checked;
    std::optional<Html> inner_html;
  };

  // What diffing a long list of components reads comes first.
  Kind kind = Kind::Empty;
  Key key;  // empty: unkeyed
  detail::BoxRef component;
  std::string tag;  // Tag: the element's name; Text: the text
  std::vector<std::pair<std::string, std::string>> attributes;  // "class" included
  detail::OutOfLine<Controls> controls;
  std::vector<Listener> listeners;
  std::vector<Element> children;

  bool empty() const { return kind == Kind::Empty; }
};

// Attributes and classes.
Attr attr(std::string_view name, std::string_view value);
// A boolean attribute ("disabled", "readonly", …): present when `on`.
Attr bool_attr(std::string_view name, bool on);
inline Attr disabled(bool on) { return bool_attr("disabled", on); }

namespace detail {
Attr classes(std::initializer_list<std::string_view> names);
}
// The class attribute: the non-empty names joined with single blanks.
// Several cls() on one element add up.
template <class... S>
Attr cls(const S&... names) {
  return detail::classes({std::string_view(names)...});
}

// Controlled input state. The page's value/checked is set from these after
// every render and again after each input or change event on the element,
// so the page always shows the state, whatever was typed or clicked.
Attr value(std::string_view v);
Attr checked(bool on);

// Markup set as the element's content, unescaped. Only for markup the program
// built itself with every text in it escaped (the highlighted diff lines).
Attr inner_html(std::string_view html);
Attr inner_html(Html html);

// Listeners. A handler takes the Event or nothing.
namespace detail {
Attr listener(std::string_view type, Handler handler, ListenOptions options);
template <class F>
Handler to_handler(F&& f) {
  if constexpr (std::is_invocable_v<F&, const Event&>) {
    return Handler(std::forward<F>(f));
  } else {
    static_assert(std::is_invocable_v<F&>, "a handler takes `const Event&` or nothing");
    return [g = std::forward<F>(f)](const Event&) mutable { g(); };
  }
}
}  // namespace detail

template <class F>
Attr on(std::string_view type, F&& handler, ListenOptions options = {}) {
  return detail::listener(type, detail::to_handler(std::forward<F>(handler)), options);
}
template <class F>
Attr on_click(F&& handler, ListenOptions options = {}) {
  return on("click", std::forward<F>(handler), options);
}
template <class F>
Attr on_input(F&& handler, ListenOptions options = {}) {
  return on("input", std::forward<F>(handler), options);
}
template <class F>
Attr on_change(F&& handler, ListenOptions options = {}) {
  return on("change", std::forward<F>(handler), options);
}

namespace detail {
Element make_tag(std::string_view tag, std::initializer_list<Attr> attrs);
inline void add_child(std::vector<Element>& out, Element&& e) { out.push_back(std::move(e)); }
inline void add_child(std::vector<Element>& out, const Element& e) { out.push_back(e); }
void add_child(std::vector<Element>& out, std::string_view text);
void add_child(std::vector<Element>& out, std::vector<Element>&& list);
void add_child(std::vector<Element>& out, const std::vector<Element>& list);
}  // namespace detail

// An element. Children are Elements, texts (escaped text nodes) and lists of
// Elements (from each()).
namespace detail {
// How many children a child argument adds: a list its items, anything else one.
inline std::size_t child_count(const std::vector<Element>& list) { return list.size(); }
template <class C>
std::size_t child_count(const C&) {
  return 1;
}
}  // namespace detail

template <class... C>
Element h(std::string_view tag, std::initializer_list<Attr> attrs = {}, C&&... children) {
  Element e = detail::make_tag(tag, attrs);
  e.children.reserve((std::size_t{0} + ... + detail::child_count(children)));
  (detail::add_child(e.children, std::forward<C>(children)), ...);
  return e;
}

// A text node, for where an Element is needed (a component that shows only
// text, or one branch of a conditional).
Element text(std::string_view content);

// Gives an element a key among its siblings.
inline Element keyed(Key key, Element e) {
  e.key = std::move(key);
  return e;
}

// What component() gives: it becomes an Element wherever one is wanted.
// keyed() builds the keyed element from it in place, which spares a long
// list one move of a whole element per row.
class PlacedComponent {
 public:
  explicit PlacedComponent(detail::BoxRef box) : box_(std::move(box)) {}
  operator Element() && { return keyed(Key(), std::move(*this)); }
  operator Element() const& { return PlacedComponent(*this); }

  friend Element keyed(Key key, PlacedComponent&& c) {
    Element e;
    e.kind = Element::Kind::Component;
    e.key = std::move(key);
    e.component = std::move(c.box_);
    return e;
  }

 private:
  detail::BoxRef box_;
};

namespace detail {
// Makes an item's element straight into the list's storage (no move).
template <class F, class T>
struct MadeFrom {
  F& make;
  const T& item;
  operator Element() const { return make(item); }
};
}  // namespace detail

// One element per item of `range`, in order.
template <class Range, class F>
std::vector<Element> each(const Range& range, F&& make) {
  std::vector<Element> out;
  if constexpr (requires { range.size(); }) out.reserve(range.size());
  for (const auto& item : range) {
    using Item = std::remove_cvref_t<decltype(item)>;
    out.emplace_back(detail::MadeFrom<std::remove_reference_t<F>, Item>{make, item});
  }
  return out;
}

// A number as attributes and styles want it: the shortest text that reads
// back as the same double, without a fraction when whole (330, 331.5).
std::string number_text(double v);

}  // namespace quenlith::runtime
