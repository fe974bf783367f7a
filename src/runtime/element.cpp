#include "runtime/element.h"

#include <charconv>
#include <cmath>

namespace quenlith::runtime {

Attr attr(std::string_view name, std::string_view value) {
  Attr a;
  a.kind = Attr::Kind::Attribute;
  a.name = name;
  a.text = value;
  return a;
}

Attr bool_attr(std::string_view name, bool on) {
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

Attr inner_html(std::string_view html) {
  Attr a;
  a.kind = Attr::Kind::InnerHtml;
  a.text = html;
  return a;
}

namespace detail {

Attr classes(std::initializer_list<std::string_view> names) {
  Attr a;
  a.kind = Attr::Kind::Class;
  for (std::string_view n : names) {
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
void put_attribute(Element& e, std::string_view name, std::string_view value) {
  for (auto& [n, v] : e.attributes) {
    if (n == name) {
      v = value;  // the last one wins
      return;
    }
  }
  e.attributes.emplace_back(std::string(name), std::string(value));
}
}  // namespace

Element make_tag(std::string_view tag, std::initializer_list<Attr> attrs) {
  Element e;
  e.kind = Element::Kind::Tag;
  e.tag = tag;
  std::string classes;
  for (const Attr& a : attrs) {
    switch (a.kind) {
      case Attr::Kind::Attribute:
        if (a.name == "class") {
          if (!classes.empty() && !a.text.empty()) classes += ' ';
          classes += a.text;
        } else {
          put_attribute(e, a.name, a.text);
        }
        break;
      case Attr::Kind::Class:
        if (!classes.empty() && !a.text.empty()) classes += ' ';
        classes += a.text;
        break;
      case Attr::Kind::Value:
        e.controls.make().value = a.text;
        break;
      case Attr::Kind::Checked:
        e.controls.make().checked = a.on;
        break;
      case Attr::Kind::InnerHtml:
        e.controls.make().inner_html = a.text;
        break;
      case Attr::Kind::Listener: {
        bool replaced = false;
        for (auto& l : e.listeners) {
          if (l.type == a.name) {
            l.options = a.options;
            l.handler = a.handler;
            replaced = true;
          }
        }
        if (!replaced) e.listeners.push_back(Listener{a.name, a.options, a.handler});
        break;
      }
      case Attr::Kind::Absent:
        break;
    }
  }
  if (!classes.empty()) e.attributes.insert(e.attributes.begin(), {"class", std::move(classes)});
  return e;
}

void add_child(std::vector<Element>& out, std::string_view content) {
  out.push_back(text(content));
}

void add_child(std::vector<Element>& out, std::vector<Element>&& list) {
  if (out.empty()) {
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
