// libFuzzer target for the unified diff parser: any bytes must parse without
// a crash, and what comes back must keep the parser's own guarantees.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/diff_parse.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlith::services;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t line_count = 0;
  for (const auto& file : parse_unified_diff(text)) {
    // A quoted name may hold any byte once unquoted, a newline included, but
    // unquoting never makes it longer than the text it came from.
    require(file.old_path.size() <= size);
    require(file.new_path.size() <= size);
    for (const auto& hunk : file.hunks) {
      require(hunk.header.rfind("@@ ", 0) == 0);
      require(hunk.header.find('\n') == std::string::npos);
      for (const auto& line : hunk.lines) {
        require(line.text.find('\n') == std::string::npos);
        require(line.kind == DiffLineKind::Added || line.kind == DiffLineKind::Removed ||
                line.kind == DiffLineKind::Context);
        ++line_count;
      }
    }
  }
  require(line_count <= size);
  return 0;
}
