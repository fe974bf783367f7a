/*
 * Builds the Element description from Attr values. The small factories each make one Attr of one
 * kind; make_tag then folds an element's Attrs into its attribute list, its out-of-line controls
 * and its listeners, and add_child turns texts and lists into children. The Attrs come from an
 * initializer list of const copies, so make_tag moves their mutable texts, markup and handlers out
 * and reads each Attr once. number_text formats doubles for attribute and style text.
 */
#include "runtime/element.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "runtime/patch.h"

namespace quenlith::runtime {

Attr attr(std::string_view name, std::string_view value) {
  Attr a;
  a.kind = Attr::Kind::Attribute;
  a.name = name;
  a.text = value;
  return a;
}

Attr bool_attr(std::string_view name, bool on) {
  // An off flag gives an Absent Attr, which make_tag skips, so the attribute is left out entirely
  // rather than given a value.
  if (!on) return Attr{};
  return attr(name, "");
}

Attr value(std::string_view v) {
  Attr a;
  a.kind = Attr::Kind::Value;
  a.text = v;
  return a;
}

Attr checked(bool on) {
  Attr a;
  a.kind = Attr::Kind::Checked;
  a.on = on;
  return a;
}

Html::Html(std::string markup) {
  auto forms = std::make_shared<Forms>();
  // The JSON form is worked out once here, so each later patch only copies it.
  forms->json = json_string(markup);
  forms->text = std::move(markup);
  p_ = std::move(forms);
}

Attr inner_html(std::string_view html) { return inner_html(Html(std::string(html))); }

Attr inner_html(Html html) {
  Attr a;
  a.kind = Attr::Kind::InnerHtml;
  a.html = std::move(html);
  return a;
}

namespace detail {

Attr classes(std::initializer_list<std::string_view> names) {
  Attr a;
  a.kind = Attr::Kind::Class;
  for (std::string_view n : names) {
    // Empty names are skipped, so cls("card", "") gives "card", with no trailing blank.
    if (n.empty()) continue;
    if (!a.text.empty()) a.text += ' ';
    a.text += n;
  }
  return a;
}

Attr listener(std::string_view type, Handler handler, ListenOptions options) {
  Attr a;
  a.kind = Attr::Kind::Listener;
  a.name = type;
  a.handler = std::move(handler);
  a.options = options;
  return a;
}

namespace {
void put_attribute(Element& e, std::string& name, std::string& value) {
  for (auto& [n, v] : e.attributes) {
    if (n == name) {
      // Duplicates keep the first one's position: attr("title","a") then attr("title","b") leaves
      // one title, "b".
      v = std::move(value);  // the last one wins
      return;
    }
  }
  e.attributes.emplace_back(std::move(name), std::move(value));
}

// An empty `more` leaves `classes` as it is; only non-empty parts are joined with single blanks.
void add_classes(std::string& classes, std::string& more) {
  if (classes.empty()) {
    classes = std::move(more);
  } else if (!more.empty()) {
    classes += ' ';
    classes += more;
  }
}
}  // namespace

Element make_tag(std::string_view tag, std::initializer_list<Attr> attrs) {
  Element e;
  e.kind = Element::Kind::Tag;
  e.tag = tag;
  // Room for every attribute at once, the class included, which goes first.
  e.attributes.reserve(std::count_if(attrs.begin(), attrs.end(), [](const Attr& a) {
    return a.kind == Attr::Kind::Attribute || a.kind == Attr::Kind::Class;
  }));
  std::string classes;
  for (const Attr& a : attrs) {
    switch (a.kind) {
      case Attr::Kind::Attribute:
        // A plain "class" attribute joins the cls() names, so the element ends up with one class
        // entry.
        if (a.name == "class") {
          add_classes(classes, a.text);
        } else {
          put_attribute(e, a.name, a.text);
        }
        break;
      case Attr::Kind::Class:
        add_classes(classes, a.text);
        break;
      case Attr::Kind::Value:
        e.controls.make().value = std::move(a.text);
        break;
      case Attr::Kind::Checked:
        e.controls.make().checked = a.on;
        break;
      case Attr::Kind::InnerHtml:
        e.controls.make().inner_html = std::move(a.html);
        break;
      case Attr::Kind::Listener: {
        // A later listener of the same type replaces the handler and options, so each event type
        // has at most one listener.
        bool replaced = false;
        for (auto& l : e.listeners) {
          if (l.type == a.name) {
            l.options = a.options;
            l.handler = std::move(a.handler);
            replaced = true;
          }
        }
        if (!replaced)
          e.listeners.push_back(Listener{std::move(a.name), a.options, std::move(a.handler)});
        break;
      }
      case Attr::Kind::Absent:
        break;
    }
  }
  // The class goes in only after the loop, once every class source has been gathered, and at the
  // front as reserved.
  if (!classes.empty()) e.attributes.insert(e.attributes.begin(), {"class", std::move(classes)});
  return e;
}

void add_child(std::vector<Element>& out, std::string_view content) {
  out.push_back(text(content));
}

void add_child(std::vector<Element>& out, std::vector<Element>&& list) {
  if (out.empty()) {
    // When `out` is empty, the list's storage is taken whole and no element is moved one by one.
    out = std::move(list);  // the usual case: a list is the only child
    return;
  }
  out.reserve(out.size() + list.size());
  for (auto& e : list) out.push_back(std::move(e));
}

void add_child(std::vector<Element>& out, const std::vector<Element>& list) {
  out.insert(out.end(), list.begin(), list.end());
}

}  // namespace detail

Element text(std::string_view content) {
  Element e;
  e.kind = Element::Kind::Text;
  e.tag = content;
  return e;
}

std::string number_text(double v) {
  // NaN, infinities and a failed conversion all give "0".
  if (std::isnan(v) || std::isinf(v)) return "0";
  if (v == 0) return "0";  // no "-0"
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "0";
  std::string s(buf, end);
  // to_chars picks exponent notation for large and tiny magnitudes; CSS and
  // SVG read plain decimals best.
  if (s.find('e') != std::string::npos) {
    auto [end2, ec2] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec2 == std::errc()) s.assign(buf, end2);
  }
  return s;
}

}  // namespace quenlith::runtime
