#include "runtime/root.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "base/text.h"

namespace quenlith::runtime {

namespace detail {

thread_local Scope* rendering_scope = nullptr;

namespace {
thread_local const std::shared_ptr<TaskLife>* running_task = nullptr;
}

void fail(const char* message) {
  std::fprintf(stderr, "quenlith runtime: %s\n", message);
  std::abort();
}

// ---- tasks ----------------------------------------------------------------

const std::shared_ptr<TaskLife>& require_task_life(const char* what) {
  if (!running_task) {
    std::fprintf(stderr, "quenlith runtime: %s called outside a task\n", what);
    std::abort();
  }
  return *running_task;
}

void resume_task(const std::shared_ptr<TaskLife>& life, std::coroutine_handle<> h) {
  if (life->dropped) return;
  const std::shared_ptr<TaskLife>* outer = running_task;
  running_task = &life;
  h.resume();
  running_task = outer;
  if (life->top.done()) {
    std::exception_ptr error = life->error;
    if (life->owner) life->owner->finished(life.get());
    if (error) std::rethrow_exception(error);
  }
}

struct TaskOwner::Entry {
  std::shared_ptr<TaskLife> life;
  Task<> task;
};

TaskOwner::TaskOwner(Scheduler& scheduler) : scheduler_(&scheduler) {}

TaskOwner::~TaskOwner() {
  for (auto& [life, e] : tasks_) {
    life->dropped = true;
    life->owner = nullptr;
  }
  // Destroying the frames runs their locals' destructors; nothing resumes.
  tasks_.clear();
}

void TaskOwner::spawn(Task<> task) {
  if (!task.h_) return;
  auto life = std::make_shared<TaskLife>();
  life->scheduler = scheduler_;
  life->owner = this;
  life->top = task.h_;
  task.h_.promise().life = life;
  tasks_.emplace(life.get(), std::make_unique<Entry>(Entry{life, std::move(task)}));
  scheduler_->post([life] { resume_task(life, life->top); });
}

void TaskOwner::finished(TaskLife* life) {
  life->owner = nullptr;
  auto it = tasks_.find(life);
  if (it == tasks_.end()) return;
  std::unique_ptr<Entry> done = std::move(it->second);
  tasks_.erase(it);
}

// ---- the mounted tree -----------------------------------------------------

struct Mounted;
class RootImpl;

class Scope : public std::enable_shared_from_this<Scope> {
 public:
  RootImpl* root = nullptr;
  Scope* parent = nullptr;  // the nearest component above
  Mounted* node = nullptr;
  int depth = 0;
  std::vector<std::unique_ptr<HookSlot>> hooks;
  std::size_t hook_index = 0;
  bool first_render = true;
  bool unmounted = false;
  std::vector<std::shared_ptr<SignalCoreBase>> reads;
  std::shared_ptr<TaskOwner> tasks;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> contexts;
  BoxTrail trail;

  void unsubscribe() {
    for (auto& core : reads) {
      auto& r = core->readers;
      r.erase(std::remove(r.begin(), r.end(), this), r.end());
    }
    reads.clear();
  }
};

// What a re-rendered list reads of each unchanged row (kind, dirty, key,
// the component's type and box) fills the first 64 bytes: the rows of a long
// list do not all fit in cache, and each row should cost one line to check.
struct Mounted {
  Element::Kind kind = Element::Kind::Empty;
  bool dirty = false;  // a signal its last render read was written
  bool svg = false;
  Key key;
  // Component: what it renders, and what compatible() compares.
  const void* component_type = nullptr;
  const void* component_function = nullptr;
  BoxRef box;
  std::size_t ordinal = 0;  // place among unkeyed siblings
  Mounted* parent = nullptr;
  // Tag and Text: its page node. Component: its output's, kept up to date as
  // the output changes, so that lists find their children's nodes at once.
  NodeId dom = 0;
  std::shared_ptr<Scope> scope;  // Component
  std::string tag;               // Tag: name; Text: the text
  std::vector<std::pair<std::string, std::string>> attributes;
  // Tag: value, checked and inner HTML, which few elements have.
  detail::OutOfLine<Element::Controls> controls;
  std::uint64_t answered = 0;  // the page's last input or change event handled
  std::vector<Listener> listeners;
  std::vector<std::unique_ptr<Mounted>> children;  // Component: exactly one, its output
};

// A long text that only grew at its end, and maybe lost its head as a log
// kept to its tail does, goes to the page as the difference; below this size
// sending the whole text costs as little.
constexpr std::size_t kSpliceMin = 1024;

bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

struct TextSplice {
  std::size_t drop_bytes = 0;
  std::size_t drop_units = 0;  // UTF-16 code units, as the page counts
};

// How `now` is `was` without its first bytes and with more at its end.
std::optional<TextSplice> text_splice(std::string_view was, std::string_view now) {
  if (was.size() < kSpliceMin) return std::nullopt;
  auto fits = [&](std::size_t k) {
    const std::size_t kept = was.size() - k;
    return kept <= now.size() && now.compare(0, kept, was.substr(k)) == 0 &&
           (k == 0 || !utf8_continuation(was[k])) &&
           (kept == now.size() || !utf8_continuation(now[kept]));
  };
  std::size_t k = std::string_view::npos;
  if (fits(0)) {
    k = 0;
  } else if (!now.empty()) {
    // Few tries: a text of repeated lines has many false starts.
    const std::string_view probe = now.substr(0, std::min<std::size_t>(now.size(), 64));
    std::size_t at = was.find(probe, 1);
    for (int tries = 0; at != std::string_view::npos && tries < 8; ++tries) {
      if (fits(at)) {
        k = at;
        break;
      }
      at = was.find(probe, at + 1);
    }
  }
  if (k == std::string_view::npos || was.size() - k < now.size() / 2) return std::nullopt;
  // The page's text holds replacement characters where `was` has bad bytes.
  if (!base::is_valid_utf8(was)) return std::nullopt;
  TextSplice s{k, 0};
  for (std::size_t i = 0; i < k; ++i) {
    const auto c = static_cast<unsigned char>(was[i]);
    if (!utf8_continuation(was[i])) s.drop_units += c >= 0xF0 ? 2 : 1;
  }
  return s;
}

struct Ctx {
  NodeId dom_parent = 0;
  bool svg = false;
  Scope* scope = nullptr;
};

struct PendingEffect {
  std::weak_ptr<Scope> scope;
  EffectSlot* slot;
  std::function<std::function<void()>()> run;
};

class RootImpl {
 public:
  RootImpl(Window& w, Scheduler& s)
      : window(w), scheduler(s), root_tasks(std::make_shared<TaskOwner>(s)) {
    top.kind = Element::Kind::Tag;
  }

  ~RootImpl() {
    *alive = false;
    root_tasks.reset();
    for (auto& c : top.children) unmount(*c);
    top.children.clear();
  }

  Window& window;
  Scheduler& scheduler;
  std::shared_ptr<TaskOwner> root_tasks;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  Mounted top;  // the page's mount point, id 0
  PatchWriter patches;
  NodeId next_id = 1;
  std::unordered_map<NodeId, Mounted*> listening;
  std::vector<std::shared_ptr<Scope>> dirty;
  std::vector<NodeId> reassert;
  std::vector<PendingEffect> effects;
  bool pass_posted = false;
  bool in_pass = false;
  // A pass ran less than a frame ago: the next one waits for the frame's
  // end, and `pass_due` says one was asked for meanwhile.
  bool in_frame = false;
  bool pass_due = false;

  void mount_app(Element app) {
    in_pass = true;
    auto child = mount(std::move(app), &top, Ctx{});
    if (NodeId d = child->dom) patches.insert(0, d, 0);
    top.children.push_back(std::move(child));
    // A component below may have written what one above it read.
    render_dirty();
    finish_pass();
  }

  void request_pass() {
    if (pass_posted || in_pass) return;
    if (in_frame) {
      pass_due = true;
      return;
    }
    pass_posted = true;
    std::weak_ptr<bool> token = alive;
    scheduler.post([this, token] {
      auto t = token.lock();
      if (t && *t) pass();
    });
  }

  void mark_dirty(Scope& s) {
    if (s.unmounted || s.node->dirty) return;
    s.node->dirty = true;
    dirty.push_back(s.shared_from_this());
    request_pass();
  }

  // Renders the dirty components, shallowest first, until none is left
  // (a render may dirty others).
  void render_dirty() {
    while (!dirty.empty()) {
      std::vector<std::shared_ptr<Scope>> batch;
      batch.swap(dirty);
      std::stable_sort(batch.begin(), batch.end(),
                       [](const auto& a, const auto& b) { return a->depth < b->depth; });
      for (auto& s : batch) {
        if (!s->unmounted && s->node->dirty) rerender(*s);
      }
    }
  }

  void pass() {
    pass_posted = false;
    in_pass = true;
    render_dirty();
    for (NodeId id : reassert) {
      auto it = listening.find(id);
      if (it == listening.end()) continue;
      const Mounted& m = *it->second;
      const Element::Controls* c = m.controls.get();
      if (!c) continue;
      if (c->value) patches.set_value(id, *c->value, m.answered);
      if (c->checked) patches.set_checked(id, *c->checked);
    }
    reassert.clear();
    finish_pass();
  }

  // Passes asked for until the frame ends wait for it, then run as one.
  void start_frame() {
    const Millis frame = scheduler.frame();
    if (frame.count() <= 0) return;
    in_frame = true;
    std::weak_ptr<bool> token = alive;
    scheduler.post_after(frame, [this, token] {
      auto t = token.lock();
      if (!t || !*t) return;
      in_frame = false;
      if (std::exchange(pass_due, false)) pass();
    });
  }

  void finish_pass() {
    start_frame();
    if (!patches.empty()) {
      // The next pass starts a new list whatever the window did with this one.
      struct Cleared {
        PatchWriter& p;
        ~Cleared() { p.clear(); }
      } cleared{patches};
      window.apply_patches(patches.text());
    }
    in_pass = false;
    std::vector<PendingEffect> run;
    run.swap(effects);
    for (auto& e : run) {
      auto s = e.scope.lock();
      if (!s || s->unmounted) continue;
      if (e.slot->cleanup) std::exchange(e.slot->cleanup, nullptr)();
      e.slot->cleanup = e.run();
    }
  }

  // -- rendering ------------------------------------------------------------

  Element render(Scope& s) {
    struct Guard {
      Scope* outer;
      BoxTrail* outer_trail;
      ~Guard() {
        rendering_scope = outer;
        box_trail = outer_trail;
      }
    } guard{rendering_scope, box_trail};
    s.unsubscribe();
    s.hook_index = 0;
    rendering_scope = &s;
    s.trail.calls = 0;
    box_trail = &s.trail;
    ++render_counts_so_far.renders;
    Element out = box(s.node->box).render();
    s.trail.boxes.resize(s.trail.calls);  // places no call reached this time
    if (!s.first_render && s.hook_index != s.hooks.size()) {
      fail("a component called fewer hooks than in its first render");
    }
    s.first_render = false;
    s.node->dirty = false;
    return out;
  }

  static Ctx child_ctx(const Mounted& tag_node, Scope* scope) {
    return Ctx{tag_node.dom, tag_node.svg && tag_node.tag != "foreignObject", scope};
  }

  // `append_to`: the page node, new in this same subtree, that the new node
  // goes at the end of as it is made; 0 for the subtree's top, which the
  // caller places.
  std::unique_ptr<Mounted> mount(Element&& e, Mounted* parent, const Ctx& ctx,
                                 NodeId append_to = 0) {
    auto m = std::make_unique<Mounted>();
    m->kind = e.kind;
    m->key = std::move(e.key);
    m->parent = parent;
    switch (e.kind) {
      case Element::Kind::Empty:
        break;
      case Element::Kind::Text:
        m->dom = next_id++;
        m->tag = std::move(e.tag);
        patches.create_text(m->dom, m->tag, append_to);
        break;
      case Element::Kind::Tag: {
        m->dom = next_id++;
        m->tag = std::move(e.tag);
        m->svg = ctx.svg || m->tag == "svg";
        patches.create(m->dom, m->tag, m->svg, append_to, e.attributes);
        m->attributes = std::move(e.attributes);
        m->controls = std::move(e.controls);
        const Element::Controls* c = m->controls.get();
        if (c) {
          if (c->value) patches.set_value(m->dom, *c->value, 0);
          if (c->checked) patches.set_checked(m->dom, *c->checked);
        }
        for (const auto& l : e.listeners) patches.listen(m->dom, l.type, l.options);
        m->listeners = std::move(e.listeners);
        if (!m->listeners.empty()) listening[m->dom] = m.get();
        if (c && c->inner_html) {
          patches.set_html(m->dom, *c->inner_html);
        } else {
          Ctx inner = child_ctx(*m, ctx.scope);
          m->children.reserve(e.children.size());
          std::size_t ordinal = 0;
          for (auto& c : e.children) {
            auto child = mount(std::move(c), m.get(), inner, m->dom);
            if (child->key.empty()) child->ordinal = ordinal++;
            m->children.push_back(std::move(child));
          }
        }
        break;
      }
      case Element::Kind::Component: {
        auto s = std::make_shared<Scope>();
        s->root = this;
        s->parent = ctx.scope;
        s->node = m.get();
        s->depth = ctx.scope ? ctx.scope->depth + 1 : 1;
        m->box = std::move(e.component);
        m->component_type = box(m->box).type;
        m->component_function = box(m->box).function;
        m->scope = s;
        Element out = render(*s);
        m->children.push_back(
            mount(std::move(out), m.get(), Ctx{ctx.dom_parent, ctx.svg, s.get()}, append_to));
        m->dom = m->children.front()->dom;
        break;
      }
    }
    return m;
  }

  // Takes the subtree out of the runtime; the caller removes its page node.
  void unmount(Mounted& m) {
    if (m.kind == Element::Kind::Component) {
      Scope& s = *m.scope;
      s.unmounted = true;
      s.tasks.reset();
      s.unsubscribe();
      for (auto& c : m.children) unmount(*c);
      s.hooks.clear();  // effect cleanups run here
      s.trail = {};
      return;
    }
    if (m.kind == Element::Kind::Tag) {
      if (!m.listeners.empty()) listening.erase(m.dom);
      for (auto& c : m.children) unmount(*c);
    }
  }

  void discard(std::unique_ptr<Mounted> m) {
    if (NodeId d = m->dom) patches.remove(d);
    unmount(*m);
  }

  static bool compatible(const Mounted& m, const Element& e) {
    if (m.kind != e.kind) return false;
    if (e.kind == Element::Kind::Tag) return m.tag == e.tag;
    if (e.kind == Element::Kind::Component) {
      return m.component_type == box(e.component).type &&
             m.component_function == box(e.component).function;
    }
    return true;
  }

  // Brings `slot` in line with `e`, replacing it when it cannot be patched.
  void reconcile(std::unique_ptr<Mounted>& slot, Element&& e, const Ctx& ctx) {
    if (compatible(*slot, e)) {
      slot->key = std::move(e.key);
      patch(*slot, std::move(e), ctx);
      return;
    }
    Mounted* parent = slot->parent;
    std::unique_ptr<Mounted> old = std::move(slot);
    slot = mount(std::move(e), parent, ctx);
    slot->ordinal = old->ordinal;
    discard(std::move(old));
  }

  // A component that skips its render: same props, nothing it read was
  // written. Most rows of a list that renders again. It takes the new box,
  // equal to its own, because that one is in the trail of the render that
  // made it: the next render of the list finds the row's box at once.
  static bool skips_render(Mounted& m, Element& e) {
    if (m.kind != Element::Kind::Component || m.dirty) return false;
    if (m.box.base() != e.component.base() && !box(m.box).same_props(box(e.component))) {
      return false;
    }
    m.box = std::move(e.component);
    return true;
  }

  void patch(Mounted& m, Element&& e, const Ctx& ctx) {
    switch (m.kind) {
      case Element::Kind::Empty:
        return;
      case Element::Kind::Text:
        if (m.tag != e.tag) {
          if (auto s = text_splice(m.tag, e.tag)) {
            const std::size_t kept = m.tag.size() - s->drop_bytes;
            patches.append_text(m.dom, s->drop_units, std::string_view(e.tag).substr(kept));
          } else {
            patches.set_text(m.dom, e.tag);
          }
          m.tag = std::move(e.tag);
        }
        return;
      case Element::Kind::Tag:
        patch_tag(m, std::move(e), ctx);
        return;
      case Element::Kind::Component: {
        Scope& s = *m.scope;
        if (skips_render(m, e)) return;
        m.box = std::move(e.component);
        Element out = render(s);
        reconcile(m.children.front(), std::move(out), Ctx{ctx.dom_parent, ctx.svg, &s});
        m.dom = m.children.front()->dom;
        return;
      }
    }
  }

  void patch_tag(Mounted& m, Element&& e, const Ctx& ctx) {
    // attributes
    for (std::size_t i = 0; i < e.attributes.size(); ++i) {
      const auto& [name, val] = e.attributes[i];
      const std::pair<std::string, std::string>* old = nullptr;
      if (i < m.attributes.size() && m.attributes[i].first == name) {
        old = &m.attributes[i];
      } else {
        for (const auto& a : m.attributes) {
          if (a.first == name) old = &a;
        }
      }
      if (!old || old->second != val) patches.set_attr(m.dom, name, val);
    }
    for (std::size_t i = 0; i < m.attributes.size(); ++i) {
      const std::string& name = m.attributes[i].first;
      bool kept = i < e.attributes.size() && e.attributes[i].first == name;
      if (!kept) {
        kept = std::any_of(e.attributes.begin(), e.attributes.end(),
                           [&](const auto& a) { return a.first == name; });
      }
      if (!kept) patches.remove_attr(m.dom, name);
    }
    m.attributes = std::move(e.attributes);

    // controlled properties
    const Element::Controls none;
    const Element::Controls& c = e.controls.get() ? *e.controls.get() : none;
    const Element::Controls& was = m.controls.get() ? *m.controls.get() : none;
    if (c.value && c.value != was.value) patches.set_value(m.dom, *c.value, m.answered);
    if (c.checked && c.checked != was.checked) patches.set_checked(m.dom, *c.checked);

    // listeners: the page only hears about types and flags
    for (const auto& l : e.listeners) {
      auto old = std::find_if(m.listeners.begin(), m.listeners.end(),
                              [&](const Listener& o) { return o.type == l.type; });
      if (old == m.listeners.end() || !(old->options == l.options)) {
        patches.listen(m.dom, l.type, l.options);
      }
    }
    for (const auto& o : m.listeners) {
      bool kept = std::any_of(e.listeners.begin(), e.listeners.end(),
                              [&](const Listener& l) { return l.type == o.type; });
      if (!kept) patches.unlisten(m.dom, o.type);
    }
    const bool was_listening = !m.listeners.empty();
    m.listeners = std::move(e.listeners);
    if (m.listeners.empty() == was_listening) {
      if (was_listening) {
        listening.erase(m.dom);
      } else {
        listening[m.dom] = &m;
      }
    }

    // content
    if (c.inner_html) {
      for (auto& child : m.children) discard(std::move(child));
      m.children.clear();
      if (was.inner_html != c.inner_html) patches.set_html(m.dom, *c.inner_html);
      m.controls = std::move(e.controls);  // `was` and `c` end here
      return;
    }
    if (was.inner_html) patches.set_html(m.dom, Html());
    m.controls = std::move(e.controls);  // `was` and `c` end here
    reconcile_children(m, std::move(e.children), child_ctx(m, ctx.scope));
  }

  static constexpr std::size_t kAhead = 8;

  void reconcile_children(Mounted& parent, std::vector<Element>&& news, const Ctx& ctx) {
    std::vector<std::unique_ptr<Mounted>>& kids = parent.children;
    const std::size_t n = news.size();
    // Most renders of a list keep every child where it was: those are
    // patched where they stand, and nothing is moved or looked up until the
    // first child that is not the same.
    const std::size_t same = std::min(n, kids.size());
    std::vector<std::size_t> replaced;  // kept children whose page node changed
    std::size_t ordinal = 0;
    std::size_t p = 0;
    for (; p < same; ++p) {
      // The kept children lie apart in memory: ask for the one a few places
      // on before it is needed, so that a long list does not wait on each.
      if (p + kAhead < same) __builtin_prefetch(kids[p + kAhead].get());
      Element& e = news[p];
      Mounted& m = *kids[p];
      if (!(m.key == e.key && (!e.key.empty() || m.ordinal == ordinal) && compatible(m, e))) break;
      if (e.key.empty()) ++ordinal;
      if (skips_render(m, e)) continue;
      const NodeId before = m.dom;
      patch(m, std::move(e), ctx);
      if (m.dom != before) replaced.push_back(p);
    }
    if (p == n) {
      for (std::size_t j = n; j < kids.size(); ++j) discard(std::move(kids[j]));
      kids.resize(n);
      for (auto r = replaced.rbegin(); r != replaced.rend(); ++r) {
        const NodeId d = kids[*r]->dom;
        if (d == 0) continue;
        NodeId next = 0;
        for (std::size_t k = *r + 1; k < n && next == 0; ++k) next = kids[k]->dom;
        patches.insert(parent.dom, d, next);
      }
      return;
    }

    std::vector<std::unique_ptr<Mounted>> olds = std::move(kids);
    std::vector<std::unique_ptr<Mounted>> fresh(n);
    // Index into `olds` of each kept child whose page node is still its old
    // one; -1 for children that must be placed.
    std::vector<long> from(n, -1);
    std::vector<NodeId> doms(n, 0);  // each child's page node, found once
    bool in_order = true;            // the kept children's old places only grow
    long last_from = -1;
    for (std::size_t k = 0, r = 0; k < p; ++k) {
      fresh[k] = std::move(olds[k]);
      doms[k] = fresh[k]->dom;
      const bool moved = r < replaced.size() && replaced[r] == k;
      if (moved) ++r;
      if (doms[k] != 0 && !moved) from[k] = last_from = static_cast<long>(k);
    }

    bool maps_built = false;
    std::unordered_map<std::string_view, std::size_t> by_key;
    std::vector<std::size_t> by_ordinal;
    auto build_maps = [&] {
      maps_built = true;
      for (std::size_t j = 0; j < olds.size(); ++j) {
        if (!olds[j]) continue;  // already taken by the fast path
        if (!olds[j]->key.empty()) {
          by_key.emplace(olds[j]->key.view(), j);
        } else {
          if (by_ordinal.size() <= olds[j]->ordinal)
            by_ordinal.resize(olds[j]->ordinal + 1, SIZE_MAX);
          by_ordinal[olds[j]->ordinal] = j;
        }
      }
    };

    for (std::size_t i = p; i < n; ++i) {
      Element& e = news[i];
      std::size_t my_ordinal = e.key.empty() ? ordinal++ : 0;
      std::size_t j = SIZE_MAX;
      // Fast path: the same place holds the same child.
      if (i < olds.size() && olds[i] && olds[i]->key == e.key &&
          (!e.key.empty() || olds[i]->ordinal == my_ordinal)) {
        j = i;
      } else {
        if (!maps_built) build_maps();
        if (!e.key.empty()) {
          auto it = by_key.find(e.key.view());
          if (it != by_key.end()) j = it->second;
        } else if (my_ordinal < by_ordinal.size()) {
          j = by_ordinal[my_ordinal];
        }
        if (j != SIZE_MAX && !olds[j]) j = SIZE_MAX;  // taken by an earlier duplicate key
      }

      if (j != SIZE_MAX && compatible(*olds[j], e)) {
        std::unique_ptr<Mounted> m = std::move(olds[j]);
        const NodeId before = m->dom;
        if (!skips_render(*m, e)) patch(*m, std::move(e), ctx);
        doms[i] = m->dom;
        if (before != 0 && doms[i] == before) {
          from[i] = static_cast<long>(j);
          in_order = in_order && from[i] > last_from;
          last_from = from[i];
        }
        fresh[i] = std::move(m);
      } else {
        fresh[i] = mount(std::move(e), &parent, ctx);
        doms[i] = fresh[i]->dom;
      }
      fresh[i]->ordinal = my_ordinal;
      fresh[i]->parent = &parent;
    }

    for (auto& o : olds) {
      if (o) discard(std::move(o));
    }

    // Keep the longest run of children already in order; move the rest. Kept
    // children still in their old order (the usual case) all stay.
    std::vector<bool> stays;
    if (!in_order) stays = longest_increasing(from);
    NodeId next = 0;
    for (std::size_t i = n; i-- > 0;) {
      NodeId d = doms[i];
      if (d == 0) continue;
      if (in_order ? from[i] < 0 : !stays[i]) patches.insert(parent.dom, d, next);
      next = d;
    }
    parent.children = std::move(fresh);
  }

  // Marks the members of a longest strictly increasing subsequence of the
  // non-negative entries.
  static std::vector<bool> longest_increasing(const std::vector<long>& a) {
    std::vector<bool> in(a.size(), false);
    std::vector<std::size_t> tails;  // index into a of the smallest tail of each length
    std::vector<long> prev(a.size(), -1);
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] < 0) continue;
      auto pos = std::lower_bound(tails.begin(), tails.end(), a[i],
                                  [&](std::size_t t, long v) { return a[t] < v; });
      if (pos != tails.begin()) prev[i] = static_cast<long>(*(pos - 1));
      if (pos == tails.end()) {
        tails.push_back(i);
      } else {
        *pos = i;
      }
    }
    for (long k = tails.empty() ? -1 : static_cast<long>(tails.back()); k >= 0; k = prev[k]) {
      in[k] = true;
    }
    return in;
  }

  // A component renders again on its own (a signal it read was written).
  void rerender(Scope& s) {
    Mounted& m = *s.node;
    // Its page parent is the nearest element above it.
    Mounted* host = m.parent;
    while (host->kind != Element::Kind::Tag) host = host->parent;
    Ctx ctx = child_ctx(*host, &s);
    if (host == &top) ctx = Ctx{0, false, &s};
    NodeId before = m.dom;
    Element out = render(s);
    reconcile(m.children.front(), std::move(out), ctx);
    NodeId after = m.children.front()->dom;
    // This component, and every one above whose output it is, now shows it.
    for (Mounted* p = &m; p->kind == Element::Kind::Component; p = p->parent) p->dom = after;
    if (after != 0 && after != before) patches.insert(ctx.dom_parent, after, next_page_sibling(&m));
  }

  // The page node that follows `m`'s own, or 0 when it comes last.
  static NodeId next_page_sibling(const Mounted* m) {
    while (m->parent) {
      const Mounted* p = m->parent;
      if (p->kind == Element::Kind::Tag) {
        auto it = std::find_if(p->children.begin(), p->children.end(),
                               [&](const auto& c) { return c.get() == m; });
        for (++it; it != p->children.end(); ++it) {
          if (NodeId d = (*it)->dom) return d;
        }
        return 0;
      }
      m = p;  // a component's output: its place is the component's
    }
    return 0;
  }

  void dispatch(NodeId id, const Event& event, std::uint64_t seq) {
    auto it = listening.find(id);
    if (it == listening.end()) return;
    Mounted& m = *it->second;
    Handler handler;
    for (const auto& l : m.listeners) {
      if (l.type == event.type) handler = l.handler;
    }
    const bool edit = event.type == "input" || event.type == "change";
    // The value set next names this event, so the page can tell it from an
    // answer that keys typed since have overtaken.
    if (edit) m.answered = std::max(m.answered, seq);
    const Element::Controls* c = m.controls.get();
    const bool controlled = edit && c && (c->value || c->checked);
    if (handler) handler(event);
    if (controlled) {
      reassert.push_back(id);
      request_pass();
    }
  }
};

// ---- hooks and signals ----------------------------------------------------

namespace {
Scope& scope_for(const char* what) {
  if (!rendering_scope) {
    std::fprintf(stderr, "quenlith runtime: %s called outside a component's render\n", what);
    std::abort();
  }
  return *rendering_scope;
}
}  // namespace

void track_read(const std::shared_ptr<SignalCoreBase>& core) {
  Scope* s = rendering_scope;
  for (const auto& r : s->reads) {
    if (r == core) return;
  }
  s->reads.push_back(core);
  core->readers.push_back(s);
}

void notify_readers(SignalCoreBase& core) {
  if (core.readers.empty()) return;
  std::vector<Scope*> readers = core.readers;
  for (Scope* s : readers) s->root->mark_dirty(*s);
}

HookSlot* next_hook(const std::type_info& type) {
  Scope& s = scope_for("a hook");
  if (s.hook_index < s.hooks.size()) {
    HookSlot* slot = s.hooks[s.hook_index].get();
    if (typeid(*slot) != type) fail("hooks were called in a different order than before");
    ++s.hook_index;
    return slot;
  }
  if (!s.first_render) fail("a component called more hooks than in its first render");
  return nullptr;
}

HookSlot* store_hook(std::unique_ptr<HookSlot> slot) {
  Scope& s = scope_for("a hook");
  s.hooks.push_back(std::move(slot));
  ++s.hook_index;
  return s.hooks.back().get();
}

void queue_effect(EffectSlot& slot, std::function<std::function<void()>()> run) {
  Scope& s = scope_for("use_effect");
  s.root->effects.push_back(PendingEffect{s.weak_from_this(), &slot, std::move(run)});
}

std::shared_ptr<TaskOwner> current_task_owner() {
  Scope& s = scope_for("use_spawn");
  if (!s.tasks) s.tasks = std::make_shared<TaskOwner>(s.root->scheduler);
  return s.tasks;
}

const void* find_context(std::type_index type) {
  for (Scope* s = &scope_for("use_context"); s; s = s->parent) {
    for (const auto& [t, v] : s->contexts) {
      if (t == type) return v.get();
    }
  }
  return nullptr;
}

void set_context(std::type_index type, std::shared_ptr<void> value) {
  Scope& s = scope_for("provide_context");
  for (auto& [t, v] : s.contexts) {
    if (t == type) {
      v = std::move(value);
      return;
    }
  }
  s.contexts.emplace_back(type, std::move(value));
}

}  // namespace detail

Spawn use_spawn() { return Spawn(detail::current_task_owner()); }

Window& use_window() {
  if (!detail::rendering_scope) detail::fail("use_window called outside a component's render");
  return detail::rendering_scope->root->window;
}

Scheduler& use_scheduler() {
  if (!detail::rendering_scope) detail::fail("use_scheduler called outside a component's render");
  return detail::rendering_scope->root->scheduler;
}

// ---- Root -----------------------------------------------------------------

Root::Root(Window& window, Scheduler& scheduler, Element app)
    : impl_(std::make_unique<detail::RootImpl>(window, scheduler)) {
  impl_->mount_app(std::move(app));
}

Root::~Root() = default;

void Root::dispatch(NodeId id, const Event& event) { impl_->dispatch(id, event, 0); }

bool Root::dispatch_message(std::string_view json) {
  auto e = parse_event_message(json);
  if (!e) return false;
  impl_->dispatch(e->id, e->event, e->seq);
  return true;
}

Spawn Root::spawner() const { return Spawn(impl_->root_tasks); }
Window& Root::window() const { return impl_->window; }
Scheduler& Root::scheduler() const { return impl_->scheduler; }

}  // namespace quenlith::runtime
