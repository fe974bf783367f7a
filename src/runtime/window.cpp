/*
 * Decides which addresses are web links: absolute http or https ones, with the scheme compared
 * without case.
 */
#include "runtime/window.h"

#include <cctype>

namespace quenlith::runtime {

bool is_web_link(std::string_view url) {
  auto has_scheme = [&](std::string_view scheme) {
    if (url.size() <= scheme.size() + 3) return false;  // something after "://"
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    }
    return url.substr(scheme.size(), 3) == "://";
  };
  return has_scheme("http") || has_scheme("https");
}

}  // namespace quenlith::runtime
