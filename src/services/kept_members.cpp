// The members of a file's object that name no field, carried through a
// save byte for byte.

#include "services/store_parts.h"

namespace quenlith::services::detail {

using nlohmann::ordered_json;

std::string with_members(const ordered_json& object, const std::vector<KeptMember>& extra) {
  std::string text = write_pretty_json(object);
  if (extra.empty()) return text;
  text.resize(object.empty() ? 1 : text.size() - 2);  // "{", or all but "\n}"
  for (std::size_t i = 0; i < extra.size(); ++i) {
    if (i > 0 || !object.empty()) text += ',';
    text += "\n  ";
    text += extra[i].label;
    text += ": ";
    text += extra[i].value;
  }
  text += "\n}";
  return text;
}

std::optional<std::vector<KeptMember>> members_not_named(
    std::string_view text, const std::function<bool(std::string_view)>& is_field) {
  Result<Scanned> scanned = scan_json(text);
  if (!scanned.ok() || scanned->top != '{') return std::nullopt;
  std::vector<KeptMember> kept;
  for (const RawMember& m : scanned->members) {
    if (!is_field(m.key)) {
      kept.push_back({std::string(m.label), std::string(m.value)});
    }
  }
  return kept;
}

}  // namespace quenlith::services::detail
