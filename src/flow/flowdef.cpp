/*
 * Reads flows from TOML text into FlowDef values, writes them back in one fixed layout, loads and
 * saves flows.toml, and checks each flow's graph of steps. Parsing helpers throw Reject, and
 * parse_flow_book turns every exception into a Result message with a line when known. The writer's
 * output parses back to the same flows, so a save can recognise a file it wrote itself. Loading
 * falls back to the shipped flows, with a note, when the file cannot be read, does not parse or
 * holds no flows. Validation orders nodes in waves to find loops and uses InputsReach to check
 * that every artifact a node reads comes from an ancestor.
 */
#include "flow/flowdef.h"

#include <toml++/toml.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "flow/catalogue.h"
#include "services/remote.h"
#include "services/store.h"

namespace quenlith::flow {

namespace fs = std::filesystem;

// --- reading ---------------------------------------------------------------

namespace {

// Thrown inside the parser only, and turned into the Result's message.
struct Reject {
  std::string why;
  std::uint32_t line = 0;  // 0: not known
};

// The line where the node's source region begins, as toml++ records it; every Reject carries it so
// the message can point into the file.
std::uint32_t line_of(const toml::node& n) { return n.source().begin.line; }

std::string required_string(const toml::table& t, std::string_view key, std::string_view what) {
  const toml::node* n = t.get(key);
  // A missing key has no line of its own, so the enclosing table's line is reported.
  if (!n) throw Reject{base::format("a {} without `{}`", what, key), line_of(t)};
  const auto* s = n->as_string();
  if (!s) throw Reject{base::format("`{}` of a {} is not a string", key, what), line_of(*n)};
  return s->get();
}

std::string optional_string(const toml::table& t, std::string_view key, std::string_view what) {
  // An absent key reads as the empty string, the same as a present empty one; a present value that
  // is not a string is still rejected.
  if (!t.get(key)) return {};
  return required_string(t, key, what);
}

// An array whose every element is a table (written as [[...]] or inline).
std::vector<const toml::table*> table_array(const toml::table& t, std::string_view key) {
  std::vector<const toml::table*> out;
  const toml::node* n = t.get(key);
  // No such key means no entries, so a file with no `flow` array parses to zero flows, which
  // refusal_of then refuses.
  if (!n) return out;
  const toml::array* arr = n->as_array();
  if (!arr) throw Reject{base::format("`{}` is not an array of tables", key), line_of(*n)};
  for (const toml::node& el : *arr) {
    const toml::table* tt = el.as_table();
    if (!tt) throw Reject{base::format("an element of `{}` is not a table", key), line_of(el)};
    out.push_back(tt);
  }
  return out;
}

std::string at_line(std::uint32_t line, std::string_view why) {
  return line > 0 ? base::format("line {}: {}", line, why) : std::string(why);
}

NodeDef read_node(const toml::table& t) {
  NodeDef node;
  node.id = required_string(t, "id", "node");
  node.step = required_string(t, "step", "node");
  node.title = optional_string(t, "title", "node");
  node.subtitle = optional_string(t, "subtitle", "node");
  if (const toml::node* deps = t.get("deps")) {
    const toml::array* arr = deps->as_array();
    if (!arr) throw Reject{"`deps` is not an array", line_of(*deps)};
    for (const toml::node& el : *arr) {
      const auto* s = el.as_string();
      if (!s) throw Reject{"an entry of `deps` is not a string", line_of(el)};
      node.deps.push_back(s->get());
    }
  }
  // `gated` stays unset when absent, which the writer keeps distinct from an explicit false.
  if (const toml::node* gated = t.get("gated")) {
    const auto* b = gated->as_boolean();
    if (!b) throw Reject{"`gated` is not a boolean", line_of(*gated)};
    node.gated = b->get();
  }
  if (const toml::node* config = t.get("config")) {
    const toml::table* ct = config->as_table();
    if (!ct) throw Reject{"`config` is not a table", line_of(*config)};
    for (const auto& [key, value] : *ct) {
      const auto* s = value.as_string();
      if (!s)
        throw Reject{base::format("config value `{}` is not a string", key.str()), line_of(value)};
      node.config.emplace(std::string(key.str()), s->get());
    }
  }
  return node;
}

FlowDef read_flow(const toml::table& t) {
  FlowDef flow;
  flow.id = required_string(t, "id", "flow");
  flow.label = required_string(t, "label", "flow");
  for (const toml::table* n : table_array(t, "node")) flow.node.push_back(read_node(*n));
  return flow;
}

}  // namespace

Result<std::vector<FlowDef>> parse_flow_book(std::string_view text) {
  // Checked before parsing, so an encoding error is reported without a line.
  if (!base::is_valid_utf8(text)) return err("it is not valid UTF-8");
  try {
    const toml::table doc = toml::parse(text);
    std::vector<FlowDef> flows;
    for (const toml::table* f : table_array(doc, "flow")) flows.push_back(read_flow(*f));
    return flows;
  } catch (const toml::parse_error& e) {
    // A TOML syntax error keeps the line toml++ found it on.
    return err(at_line(e.source().begin.line, e.description()));
  } catch (const Reject& r) {
    return err(at_line(r.line, r.why));
  } catch (const std::exception& e) {
    return err(base::lossy_utf8(e.what()));
  }
}

// --- writing ---------------------------------------------------------------

namespace {

// A key is written bare only when it is made of ASCII letters, digits, `_` and `-`; an empty key
// has to be quoted, since a bare key cannot be empty.
bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A basic string that reads back as exactly `s`; non-ASCII stays as it is.
std::string toml_string(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string key_text(std::string_view key) {
  return is_bare_key(key) ? std::string(key) : toml_string(key);
}

// Covers every string the writer emits, keys and values alike.
bool all_utf8(const std::vector<FlowDef>& flows) {
  for (const FlowDef& f : flows) {
    if (!base::is_valid_utf8(f.id) || !base::is_valid_utf8(f.label)) return false;
    for (const NodeDef& n : f.node) {
      for (const std::string* s : {&n.id, &n.step, &n.title, &n.subtitle}) {
        if (!base::is_valid_utf8(*s)) return false;
      }
      for (const std::string& d : n.deps) {
        if (!base::is_valid_utf8(d)) return false;
      }
      for (const auto& [k, v] : n.config) {
        if (!base::is_valid_utf8(k) || !base::is_valid_utf8(v)) return false;
      }
    }
  }
  return true;
}

}  // namespace

Result<std::string> serialize_flow_book(const std::vector<FlowDef>& flows) {
  // TOML text must be UTF-8; a file that would not read back is never written.
  if (!all_utf8(flows)) return err("a flow holds text that is not valid UTF-8");
  // No flows is written as an explicit empty array; it reads back as zero flows, which loading
  // refuses.
  if (flows.empty()) return std::string("flow = []\n");

  std::string out;
  const auto header = [&](std::string_view h) {
    if (!out.empty()) out += '\n';
    out += h;
    out += '\n';
  };
  const auto line = [&](std::string_view key, std::string_view value) {
    out += key;
    out += " = ";
    out += value;
    out += '\n';
  };

  for (const FlowDef& flow : flows) {
    header("[[flow]]");
    line("id", toml_string(flow.id));
    line("label", toml_string(flow.label));
    // A flow with no nodes still gets a `node` key, which reads back as an empty list.
    if (flow.node.empty()) line("node", "[]");
    for (const NodeDef& node : flow.node) {
      header("[[flow.node]]");
      line("id", toml_string(node.id));
      line("step", toml_string(node.step));
      if (!node.title.empty()) line("title", toml_string(node.title));
      if (!node.subtitle.empty()) line("subtitle", toml_string(node.subtitle));
      // One dependency stays inline; several go one per line with a trailing comma, which TOML
      // arrays allow.
      if (node.deps.size() == 1) {
        line("deps", "[" + toml_string(node.deps.front()) + "]");
      } else if (node.deps.size() > 1) {
        out += "deps = [\n";
        for (const std::string& d : node.deps) out += "    " + toml_string(d) + ",\n";
        out += "]\n";
      }
      // Written only when set, so an unset `gated` reads back unset.
      if (node.gated) line("gated", *node.gated ? "true" : "false");
      if (!node.config.empty()) {
        // The config table must come last in a node: any key line written after this header would
        // land inside the config table. The next node's header ends it.
        header("[flow.node.config]");
        for (const auto& [k, v] : node.config) line(key_text(k), toml_string(v));
      }
    }
  }
  // The reader takes no larger file: written, it would stand for no flows.
  if (out.size() > services::kConfigFileCap) {
    // Size in tenths of a MiB, rounded to nearest by adding half a MiB before the shift: 3,200,000
    // bytes gives (32,000,000 + 524,288) >> 20 = 31, shown as 3.1 MB.
    const std::size_t tenths = (out.size() * 10 + (std::size_t{1} << 19)) >> 20;
    return err(base::format(
        "written out, the flows would take {}.{} MB, more than the {} MB flows.toml may hold",
        tenths / 10, tenths % 10, services::kConfigFileCap >> 20));
  }
  return out;
}

// --- the file --------------------------------------------------------------

fs::path flow_book_path() {
  // No folder, no file: never one in the current folder.
  const fs::path dir = services::config_dir();
  return dir.empty() ? fs::path() : dir / "flows.toml";
}

namespace {

// One verdict for both loading and flow_book_refusal: the parse error, a refusal when the file
// holds no flows, or none when it is usable.
std::optional<std::string> refusal_of(const Result<std::vector<FlowDef>>& flows) {
  if (!flows.ok()) return flows.error();
  if (flows->empty()) return "it holds no flows";
  return std::nullopt;
}

}  // namespace

FlowBookLoad load_flow_book_noting() {
  // Four outcomes: a read error gives the shipped flows, a note and no text; no file gives the
  // shipped flows alone; text that does not parse or parses to no flows gives the shipped flows, a
  // note and the text as read; otherwise the parsed flows and the text.
  const fs::path path = flow_book_path();
  Result<std::optional<std::string>> bytes = services::read_config_bytes(path);
  std::optional<std::string> text;
  // The text is taken only on success, so passed_over carries no text after a read error.
  if (bytes.ok()) text = std::move(bytes).value();
  const auto passed_over = [&](std::string_view reason) {
    return FlowBookLoad{shipped_flows(),
                        base::format("Not using {}: {}. The shipped flows are shown instead.",
                                     path.string(), reason),
                        std::move(text)};
  };
  if (!bytes.ok()) return passed_over(bytes.error());
  if (!text) return {shipped_flows(), {}, {}};
  Result<std::vector<FlowDef>> flows = parse_flow_book(*text);
  if (std::optional<std::string> why = refusal_of(flows)) return passed_over(*why);
  return {std::move(flows).value(), {}, std::move(text)};
}

std::optional<std::string> flow_book_refusal(std::string_view text) {
  return refusal_of(parse_flow_book(text));
}

std::vector<FlowDef> load_flow_book() { return load_flow_book_noting().flows; }

namespace {

// A save loses nothing of a file that is exactly what a save writes for the
// flows it holds; anything else (comments, keys a save drops, another
// layout, nothing loadable) is the user's and gets a copy first.
bool written_by_save(std::string_view old) {
  const Result<std::vector<FlowDef>> flows = parse_flow_book(old);
  if (!flows.ok()) return false;
  const Result<std::string> again = serialize_flow_book(*flows);
  // The comparison is byte for byte: a file that adds one comment to a saved layout parses to the
  // same flows but serializes without the comment, so it does not count as written by a save.
  return again.ok() && *again == old;
}

}  // namespace

Result<void> save_flow_book(const std::vector<FlowDef>& flows, fs::path* kept) {
  const Result<std::string> text = serialize_flow_book(flows);
  // A flow set that cannot be written is reported as a failed save of the flows.toml path, and
  // nothing is written.
  if (!text.ok()) return services::save_failed(flow_book_path(), text.error());
  return save_flow_book_text(*text, kept);
}

Result<void> save_flow_book_text(std::string_view text, fs::path* kept, const std::string* ours,
                                 const std::optional<std::string>* as_read) {
  // The old file may be replaced when it already holds this text, when `ours` is given and the old
  // file equals it, or when it is in the exact form a save writes; save_config_file receives this
  // test along with `kept` and `as_read`.
  const auto replaceable = [&](std::string_view old) {
    return old == text || (ours && old == *ours) || written_by_save(old);
  };
  return services::save_config_file("flows.toml", text, replaceable, kept, as_read);
}

// --- shipped flows and identifiers -----------------------------------------

namespace {

// Everything but id, step and deps stays at the values node_def_new gives.
NodeDef shipped_node(std::string id, std::string step, std::vector<std::string> deps) {
  NodeDef n = node_def_new(std::move(id), std::move(step));
  n.deps = std::move(deps);
  return n;
}

template <class Has>
std::string unique_id(std::string_view base, Has has) {
  // The base itself when free, else the first free one of base_2, base_3 and so on; with `review`
  // and `review_2` taken the result is `review_3`. The loop ends because only finitely many ids
  // can be taken.
  if (!has(base)) return std::string(base);
  for (unsigned long n = 2;; ++n) {
    std::string candidate = base::format("{}_{}", base, n);
    if (!has(candidate)) return candidate;
  }
}

}  // namespace

std::vector<FlowDef> shipped_flows() {
  // Both shipped flows are acyclic with the single root `preflight`. In the first, `commit` and
  // `draft_pr` both follow `draft_commit`, and `open_pr` waits for both `push` and `draft_pr`; in
  // the second, `merge` waits for both `pr_status` and `analyse`.
  FlowDef commit{"commit_and_pr",
                 "Commit \u2192 PR",
                 {
                     shipped_node("preflight", "preflight", {}),
                     shipped_node("scan", "scan_changes", {"preflight"}),
                     shipped_node("draft_commit", "draft_commit", {"scan"}),
                     shipped_node("commit", "commit", {"draft_commit"}),
                     shipped_node("draft_pr", "draft_pr", {"draft_commit"}),
                     shipped_node("push", "push", {"commit"}),
                     shipped_node("open_pr", "open_pr", {"push", "draft_pr"}),
                 }};
  FlowDef review{"review_and_merge",
                 "Review \u2192 Merge",
                 {
                     shipped_node("preflight", "preflight", {}),
                     shipped_node("find_pr", "find_pr", {"preflight"}),
                     shipped_node("pr_status", "pr_status", {"find_pr"}),
                     shipped_node("pr_diff", "pr_diff", {"find_pr"}),
                     shipped_node("analyse", "analyse", {"pr_diff"}),
                     shipped_node("merge", "merge", {"pr_status", "analyse"}),
                     shipped_node("sync", "sync", {"merge"}),
                 }};
  std::vector<FlowDef> flows;
  flows.push_back(std::move(commit));
  flows.push_back(std::move(review));
  return flows;
}

NodeDef node_def_new(std::string id, std::string step) {
  NodeDef n;
  n.id = std::move(id);
  n.step = std::move(step);
  return n;
}

std::string unique_flow_id(const std::vector<FlowDef>& flows, std::string_view base) {
  return unique_id(base, [&](std::string_view id) { return find_flow(flows, id) != nullptr; });
}

std::string unique_node_id(const FlowDef& flow, std::string_view base) {
  return unique_id(base, [&](std::string_view id) {
    for (const NodeDef& n : flow.node) {
      if (n.id == id) return true;
    }
    return false;
  });
}

std::optional<std::string> duplicate_flow(std::vector<FlowDef>& flows, std::string_view id) {
  const FlowDef* found = find_flow(flows, id);
  if (!found) return std::nullopt;
  // The copy's id starts from `<id>_copy`: copying `x` twice yields `x_copy`, then `x_copy_2`.
  std::string new_id = unique_flow_id(flows, base::format("{}_copy", id));
  FlowDef copy = *found;  // copied before the push_back may move the list
  copy.id = new_id;
  flows.push_back(std::move(copy));
  return new_id;
}

const FlowDef* find_flow(const std::vector<FlowDef>& flows, std::string_view id) {
  for (const FlowDef& f : flows) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

FlowDef* find_flow(std::vector<FlowDef>& flows, std::string_view id) {
  // The const overload does the search; the returned pointer points into the non-const `flows`
  // passed here.
  return const_cast<FlowDef*>(find_flow(std::as_const(flows), id));
}

std::string entry_node_id(const FlowDef& flow) {
  for (const NodeDef& n : flow.node) {
    // The first node in file order without dependencies; the empty string when every node has
    // some.
    if (n.deps.empty()) return n.id;
  }
  return {};
}

// --- validation and graph queries ------------------------------------------

std::vector<std::string> flow_order(const FlowDef& flow) {
  // Waves, each placed in one pass: a node joins the wave after the one
  // that placed the last of its dependencies' ids. Each node waits on its
  // distinct dependency ids; placing an id wakes only the nodes that wait
  // on it.
  const std::size_t count = flow.node.size();
  // A node whose dependency names no node's id is never woken, so it and everything that follows
  // it stay out of the result.
  std::unordered_map<std::string_view, std::vector<std::size_t>> waiting;
  std::vector<std::size_t> unmet(count, 0);
  std::vector<std::size_t> wave;
  for (std::size_t i = 0; i < count; ++i) {
    std::unordered_set<std::string_view> distinct;
    for (const std::string& d : flow.node[i].deps) {
      if (distinct.insert(d).second) waiting[d].push_back(i);
    }
    unmet[i] = distinct.size();
    if (unmet[i] == 0) wave.push_back(i);
  }
  std::vector<std::string> placed;
  std::unordered_set<std::string_view> placed_ids;
  while (!wave.empty()) {
    // Sorting by index places each wave in file order. For the shipped commit flow the waves are
    // preflight; scan; draft_commit; commit and draft_pr; push; open_pr, since open_pr waits for
    // push, which is placed a wave after draft_pr.
    std::sort(wave.begin(), wave.end());
    std::vector<std::string_view> new_ids;
    for (std::size_t i : wave) {
      const std::string& id = flow.node[i].id;
      // Once an id is placed, a node of the same id that was not ready in
      // that wave never is: the id counts as placed for it too.
      if (placed_ids.contains(id)) continue;
      placed.push_back(id);
      new_ids.push_back(id);
    }
    // A dependency placed in this same wave counts from the next one on.
    std::vector<std::size_t> next;
    for (std::string_view id : new_ids) {
      if (!placed_ids.insert(id).second) continue;  // twice in one wave
      const auto it = waiting.find(id);
      if (it == waiting.end()) continue;
      for (std::size_t i : it->second) {
        // Each waiting list names a node once per distinct id, so a node counts down once for each
        // dependency id it names.
        if (--unmet[i] == 0) next.push_back(i);
      }
    }
    wave = std::move(next);
  }
  return placed;
}

std::set<std::string> node_ancestors(const std::vector<NodeDef>& nodes, std::string_view id) {
  std::map<std::string, const NodeDef*, std::less<>> by_id;
  // Later nodes overwrite earlier ones, so a repeated id stands for its last node.
  for (const NodeDef& n : nodes) by_id[n.id] = &n;
  std::set<std::string> result;
  const auto start = by_id.find(id);
  if (start == by_id.end()) return result;
  std::vector<std::string> stack = start->second->deps;
  while (!stack.empty()) {
    std::string d = std::move(stack.back());
    stack.pop_back();
    if (result.contains(d)) continue;
    const auto it = by_id.find(d);
    // Dependency ids that name no node still count as ancestors, but the walk goes no further from
    // them.
    result.insert(std::move(d));
    if (it != by_id.end()) {
      stack.insert(stack.end(), it->second->deps.begin(), it->second->deps.end());
    }
  }
  return result;
}

bool can_depend_on(const FlowDef& flow, std::string_view node, std::string_view candidate) {
  if (node == candidate) return false;
  // Allowed only when `node` is not already an ancestor of `candidate`, since the new edge would
  // then close a loop: in the shipped commit flow, `push` may not depend on `open_pr`.
  return !node_ancestors(flow.node, candidate).contains(std::string(node));
}

std::vector<std::string> deps_for_new_node(const FlowDef& flow, std::string_view after) {
  if (!after.empty()) {
    for (const NodeDef& n : flow.node) {
      // An `after` that names an existing node becomes the sole dependency; an empty or unknown
      // one falls through.
      if (n.id == after) return {std::string(after)};
    }
  }
  std::unordered_set<std::string> depended_on;
  for (const NodeDef& n : flow.node) depended_on.insert(n.deps.begin(), n.deps.end());
  std::vector<std::string> ends;
  for (const NodeDef& n : flow.node) {
    // Otherwise the new node follows every node that nothing depends on, the flow's ends: `sync`
    // in the shipped review flow, none in an empty flow.
    if (!depended_on.contains(n.id)) ends.push_back(n.id);
  }
  return ends;
}

std::optional<std::string> unusable_setting(const StepSpec& spec, const StepParam& param,
                                            std::string_view value) {
  // Only the host of a remote step is checked; every other setting is accepted here.
  if (spec.remote && param.name == "host") return services::ssh_host_refusal(value);
  return std::nullopt;
}

namespace {

// Which artifacts that some node reads are produced by a node's ancestors,
// for every node at once, in time linear in the flow: the ids' dependency
// graph is folded into its loops (every node of a loop is an ancestor of
// each of them), and each loop collects what the loops below it produce.
// As everywhere, a repeated id stands for the last node holding it, and an
// ancestor whose step is unknown produces nothing.
class InputsReach {
 public:
  explicit InputsReach(const FlowDef& flow) {
    for (std::size_t i = 0; i < flow.node.size(); ++i) {
      // Each distinct id gets a dense index the first time it appears; a later node with the same
      // id replaces the holder, so the last one is kept.
      const auto [it, fresh] = index_.try_emplace(flow.node[i].id, holder_.size());
      if (fresh) {
        holder_.push_back(i);
      } else {
        holder_[it->second] = i;
      }
    }
    // Only artifacts that some node reads get a bit; outputs no node reads are ignored. Names are
    // expanded with the reading node's id.
    for (const NodeDef& n : flow.node) {
      const StepSpec* spec = step_kind_by_id(n.step);
      if (!spec) continue;
      for (std::string_view in : spec->inputs) {
        artifacts_.try_emplace(expand_id_template(in, n.id), artifacts_.size());
      }
    }
    if (artifacts_.empty()) return;
    // Bitset width in 64-bit words: 70 read artifacts need (70 + 63) / 64 = 2 words.
    words_ = (artifacts_.size() + 63) / 64;
    const std::size_t ids = holder_.size();
    std::vector<std::vector<std::size_t>> deps(ids);
    std::vector<std::uint64_t> made(ids * words_, 0);
    for (std::size_t u = 0; u < ids; ++u) {
      const NodeDef& n = flow.node[holder_[u]];
      for (const std::string& d : n.deps) {
        // Dependencies on ids that name no node are dropped from the graph.
        if (const auto it = index_.find(d); it != index_.end()) deps[u].push_back(it->second);
      }
      const StepSpec* spec = step_kind_by_id(n.step);
      if (!spec) continue;
      for (std::string_view out : spec->outputs) {
        if (const auto it = artifacts_.find(expand_id_template(out, n.id));
            it != artifacts_.end()) {
          made[u * words_ + it->second / 64] |= std::uint64_t{1} << (it->second % 64);
        }
      }
    }
    fold(deps, made);
  }

  // Whether a node that `id` stands for reads `artifact` from an ancestor.
  bool produced_before(const std::string& id, const std::string& artifact) const {
    const auto a = artifacts_.find(artifact);
    const auto u = index_.find(id);
    if (a == artifacts_.end() || u == index_.end()) return false;
    // Reads the bit from the bitset of what lies below the id's loop; unknown ids and artifacts
    // give false.
    const std::size_t loop = loop_of_[u->second];
    return (below_[loop * words_ + a->second / 64] >> (a->second % 64)) & 1;
  }

 private:
  // Tarjan's loops, without recursion; a loop is complete only after every
  // loop it depends on, so what lies below it is known by then.
  void fold(const std::vector<std::vector<std::size_t>>& deps,
            const std::vector<std::uint64_t>& made) {
    constexpr std::size_t kUnseen = static_cast<std::size_t>(-1);
    const std::size_t ids = deps.size();
    std::vector<std::size_t> order(ids, kUnseen), low(ids, 0);
    std::vector<bool> on_stack(ids, false);
    std::vector<std::size_t> stack;
    std::vector<std::pair<std::size_t, std::size_t>> walk;  // id, next dependency
    loop_of_.assign(ids, kUnseen);
    std::size_t counter = 0;
    for (std::size_t root = 0; root < ids; ++root) {
      if (order[root] != kUnseen) continue;
      walk.emplace_back(root, 0);
      while (!walk.empty()) {
        auto& [u, next] = walk.back();
        if (next == 0 && order[u] == kUnseen) {
          order[u] = low[u] = counter++;
          stack.push_back(u);
          on_stack[u] = true;
        }
        if (next < deps[u].size()) {
          const std::size_t v = deps[u][next++];
          if (order[v] == kUnseen) {
            walk.emplace_back(v, 0);
          } else if (on_stack[v]) {
            // A dependency still on the stack is in the current loop, so its visit number can
            // lower this id's low link.
            low[u] = std::min(low[u], order[v]);
          }
          continue;
        }
        const std::size_t done = u;
        walk.pop_back();
        // A finished child passes its low link up to the id that visited it.
        if (!walk.empty()) low[walk.back().first] = std::min(low[walk.back().first], low[done]);
        // An id whose low link equals its own visit number heads a loop; everything above it on
        // the stack belongs to that loop.
        if (low[done] == order[done]) close_loop(done, stack, on_stack, deps, made);
      }
    }
  }

  void close_loop(std::size_t head, std::vector<std::size_t>& stack, std::vector<bool>& on_stack,
                  const std::vector<std::vector<std::size_t>>& deps,
                  const std::vector<std::uint64_t>& made) {
    // Loops are numbered as they close, and a loop closes only after every loop it depends on, so
    // those loops' rows are already complete here.
    const std::size_t loop = loops_++;
    std::vector<std::size_t> members;
    while (true) {
      const std::size_t v = stack.back();
      stack.pop_back();
      on_stack[v] = false;
      loop_of_[v] = loop;
      members.push_back(v);
      if (v == head) break;
    }
    below_.resize(loops_ * words_, 0);
    made_.resize(loops_ * words_, 0);
    std::uint64_t* below = &below_[loop * words_];
    std::uint64_t* own = &made_[loop * words_];
    bool cyclic = members.size() > 1;
    for (std::size_t v : members) {
      for (std::size_t w = 0; w < words_; ++w) own[w] |= made[v * words_ + w];
      for (std::size_t d : deps[v]) {
        const std::size_t other = loop_of_[d];
        if (other == loop) {
          cyclic = true;  // a loop, or a node naming itself
          continue;
        }
        for (std::size_t w = 0; w < words_; ++w) {
          // A dependency in another loop contributes both what that loop's members make and what
          // lies below it.
          below[w] |= below_[other * words_ + w] | made_[other * words_ + w];
        }
      }
    }
    if (cyclic) {
      // In a loop, or for a node naming itself, every member is an ancestor of each, so what the
      // members make also counts as produced before them.
      for (std::size_t w = 0; w < words_; ++w) below[w] |= own[w];
    }
  }

  // Keys view the flow's id strings, so the object must not outlive the flow.
  std::unordered_map<std::string_view, std::size_t> index_;  // id -> its index
  std::vector<std::size_t> holder_;                          // index -> its last node
  std::unordered_map<std::string, std::size_t> artifacts_;   // read artifact -> bit
  std::size_t words_ = 0;
  std::vector<std::size_t> loop_of_;
  std::size_t loops_ = 0;
  std::vector<std::uint64_t> below_;  // per loop: what its ancestors produce
  std::vector<std::uint64_t> made_;   // per loop: what its members produce
};

}  // namespace

std::vector<FlowProblem> validate_flow(const FlowDef& flow) {
  using Kind = FlowProblem::Kind;
  // An empty flow reports only Empty; no other check runs.
  if (flow.node.empty()) return {FlowProblem{.kind = Kind::Empty}};

  std::vector<FlowProblem> problems;
  std::unordered_set<std::string> ids;
  for (const NodeDef& n : flow.node) {
    // Each repeat of an id after its first is reported once.
    if (!ids.insert(n.id).second) problems.push_back({.kind = Kind::DuplicateId, .node = n.id});
    if (!step_kind_by_id(n.step)) {
      problems.push_back({.kind = Kind::UnknownStep, .node = n.id, .key = n.step});
    }
  }

  bool has_root = false;
  for (const NodeDef& n : flow.node) {
    has_root = has_root || n.deps.empty();
    for (const std::string& d : n.deps) {
      // A node naming itself is SelfDep; any other id missing from the flow is UnknownDep.
      if (d == n.id) {
        problems.push_back({.kind = Kind::SelfDep, .node = n.id});
      } else if (!ids.contains(d)) {
        problems.push_back({.kind = Kind::UnknownDep, .node = n.id, .dep = d});
      }
    }
  }
  if (!has_root) problems.push_back({.kind = Kind::NoRoot});

  const std::vector<std::string> order = flow_order(flow);
  // Duplicate ids also shorten the order, since a repeated id is placed once; collecting only the
  // nodes whose ids never got placed keeps that from being reported as a loop. Nodes held back by
  // an unknown dependency are listed here too.
  if (order.size() < flow.node.size()) {
    const std::unordered_set<std::string> ordered(order.begin(), order.end());
    std::vector<std::string> left;
    for (const NodeDef& n : flow.node) {
      if (!ordered.contains(n.id)) left.push_back(n.id);
    }
    if (!left.empty()) problems.push_back({.kind = Kind::Cycle, .ids = std::move(left)});
  }

  const InputsReach reach(flow);
  for (const NodeDef& n : flow.node) {
    const StepSpec* spec = step_kind_by_id(n.step);
    if (!spec) continue;
    for (const StepParam& p : spec->params) {
      if (!p.required) continue;
      const auto it = n.config.find(std::string(p.name));
      // A value the step would refuse counts as none: the flow cannot run
      // either way.
      std::optional<std::string> refused;
      // A required setting that is absent, blank or refused becomes MissingSetting, carrying the
      // refusal text in `why` when there is one.
      if (it != n.config.end() && !base::is_blank(it->second)) {
        refused = unusable_setting(*spec, p, it->second);
        if (!refused) continue;
      }
      problems.push_back({.kind = Kind::MissingSetting,
                          .node = n.id,
                          .key = std::string(p.name),
                          .label = base::to_lower(p.label),
                          .why = refused.value_or(std::string())});
    }
    for (std::string_view input_tmpl : spec->inputs) {
      // Each input is expanded with this node's id and must be made by one of the node's
      // ancestors.
      const std::string input = expand_id_template(input_tmpl, n.id);
      if (!reach.produced_before(n.id, input)) {
        problems.push_back({.kind = Kind::MissingInput, .node = n.id, .key = input});
      }
    }
  }
  return problems;
}

std::string flow_problem_message(const FlowProblem& p) {
  using Kind = FlowProblem::Kind;
  switch (p.kind) {
    case Kind::Empty:
      return "This flow has no steps.";
    case Kind::NoRoot:
      return "Every step depends on another, so nothing can start. At least one step needs no "
             "dependencies.";
    case Kind::DuplicateId:
      return base::format("Two steps are both called `{}`.", p.node);
    case Kind::UnknownStep:
      return base::format("`{}` uses the step `{}`, which does not exist.", p.node, p.key);
    case Kind::UnknownDep:
      return base::format("`{}` depends on `{}`, which is not in this flow.", p.node, p.dep);
    case Kind::SelfDep:
      return base::format("`{}` depends on itself.", p.node);
    case Kind::Cycle:
      return base::format("These steps depend on each other in a loop: {}.",
                          base::join(p.ids, " \u2192 "));
    case Kind::MissingInput:
      return base::format("`{}` reads `{}`, but nothing it depends on produces it.", p.node, p.key);
    case Kind::MissingSetting:
      if (!p.why.empty()) {
        // With a refusal, the message asks for another value and appends the reason.
        return base::format("`{}` needs another {} before it can run. {}", p.node, p.label, p.why);
      }
      return base::format("`{}` needs its {} filled in before it can run.", p.node, p.label);
  }
  return {};
}

std::string flow_problem_debug(const FlowProblem& p) {
  using Kind = FlowProblem::Kind;
  const auto q = [](std::string_view s) {
    return "\"" + base::replace_all(base::replace_all(s, "\\", "\\\\"), "\"", "\\\"") + "\"";
  };
  switch (p.kind) {
    case Kind::Empty:
      return "Empty";
    case Kind::NoRoot:
      return "NoRoot";
    case Kind::DuplicateId:
      return "DuplicateId { node: " + q(p.node) + " }";
    case Kind::UnknownStep:
      return "UnknownStep { node: " + q(p.node) + ", key: " + q(p.key) + " }";
    case Kind::UnknownDep:
      return "UnknownDep { node: " + q(p.node) + ", dep: " + q(p.dep) + " }";
    case Kind::SelfDep:
      return "SelfDep { node: " + q(p.node) + " }";
    case Kind::Cycle: {
      std::vector<std::string> quoted_ids;
      for (const std::string& id : p.ids) quoted_ids.push_back(q(id));
      return "Cycle([" + base::join(quoted_ids, ", ") + "])";
    }
    case Kind::MissingInput:
      return "MissingInput { node: " + q(p.node) + ", key: " + q(p.key) + " }";
    case Kind::MissingSetting:
      return "MissingSetting { node: " + q(p.node) + ", key: " + q(p.key) +
             ", label: " + q(p.label) + " }";
  }
  return {};
}

}  // namespace quenlith::flow
