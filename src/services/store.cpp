#include "services/store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <type_traits>

#include "base/text.h"
#include "services/held_file.h"

namespace quenlith::services {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* kNoHome =
    "there is no home folder to keep it in (HOME is not set to a full path, and the system names "
    "none for this user)";

// HOME, else what the system's user list names: a relative one would put the
// settings wherever the application happens to start.
std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h == '/') return fs::path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

// By the XDG rule a relative XDG_DATA_HOME is ignored.
std::optional<fs::path> local_data_dir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return fs::path(x);
  if (std::optional<fs::path> home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

constexpr int kMaxDepth = 128;
struct TooDeep {};

// The library's messages start with "[json.exception.parse_error.101] ";
// users only need the part after it.
std::string reader_message(const std::exception& e) {
  std::string_view text = e.what();
  if (base::starts_with(text, "[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return base::lossy_utf8(text);
}

// --- records <-> JSON ------------------------------------------------------------

// One field of a record: its key, whether a file must hold it, how to read
// it (false on a value of the wrong type or out of range), and what its
// value must be, for the user.
struct Field {
  const char* key;
  bool required;
  std::function<bool(const json&)> read;
  const char* must;
};

using Refusal = std::optional<std::string>;

Refusal wrong_value(const Field& f) { return base::format("`{}` must be {}", f.key, f.must); }

// --- the text of a file, as written -------------------------------------------

// A strict reading of a JSON text that builds no value: it checks the text
// and finds where each member of the top-level object (or element of a
// top-level array) begins and ends. What a member holds is never read into
// a number or a string here, so a member the store does not know keeps
// every byte it has: a number beyond any float ("1e400"), one written
// "1.50", an escape naming half a character ("\ud800").

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One member (or element) of the top-level value.
struct RawMember {
  std::string key;         // the key read as text; for an element, empty
  std::string_view label;  // the key as written, quotes and escapes included
  std::string_view value;  // the value as written
};

struct Scanned {
  char top = 0;  // '{', '[' or 0 for any other value
  std::vector<RawMember> members;
};

enum class ScanError : std::uint8_t { Syntax, TooDeep };

class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  std::optional<ScanError> run(Scanned& out) {
    space();
    if (at('{')) {
      out.top = '{';
      if (!container(1, true, &out.members)) return error_;
    } else if (at('[')) {
      out.top = '[';
      if (!container(1, false, &out.members)) return error_;
    } else if (!value(0)) {
      return error_;
    }
    space();
    if (i_ != t_.size()) return ScanError::Syntax;
    return std::nullopt;
  }

 private:
  bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }
  void space() {
    while (i_ < t_.size() && json_space(t_[i_])) ++i_;
  }
  bool fail() {
    error_ = ScanError::Syntax;
    return false;
  }

  bool value(int depth) {
    if (i_ >= t_.size()) return fail();
    const char c = t_[i_];
    if (c == '{' || c == '[') {
      if (depth >= kMaxDepth) {
        error_ = ScanError::TooDeep;
        return false;
      }
      return container(depth + 1, c == '{', nullptr);
    }
    if (c == '"') return string() || fail();
    if (c == '-' || (c >= '0' && c <= '9')) return number() || fail();
    for (std::string_view word : {"true", "false", "null"}) {
      if (t_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return true;
      }
    }
    return fail();
  }

  // A container `depth` levels in; the top-level one records its members
  // in `out`.
  bool container(int depth, bool object, std::vector<RawMember>* out) {
    const char close = object ? '}' : ']';
    ++i_;
    space();
    if (at(close)) {
      ++i_;
      return true;
    }
    while (true) {
      RawMember m;
      if (object) {
        const std::size_t key_at = i_;
        if (!at('"') || !string()) return fail();
        m.label = t_.substr(key_at, i_ - key_at);
        space();
        if (!at(':')) return fail();
        ++i_;
        space();
      }
      const std::size_t value_at = i_;
      if (!value(depth)) return false;
      if (out) {
        m.value = t_.substr(value_at, i_ - value_at);
        out->push_back(std::move(m));
      }
      space();
      if (at(',')) {
        ++i_;
        space();
        continue;
      }
      if (!at(close)) return fail();
      ++i_;
      return true;
    }
  }

  // The text is valid UTF-8 already; only the escapes and the control
  // characters are checked.
  bool string() {
    for (++i_; i_ < t_.size(); ++i_) {
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (++i_ >= t_.size()) return false;
      const char e = t_[i_];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (++i_ >= t_.size() || !std::isxdigit(static_cast<unsigned char>(t_[i_]))) {
            return false;
          }
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  bool number() {
    const auto digits = [&] {
      const std::size_t from = i_;
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
      return i_ > from;
    };
    if (at('-')) ++i_;
    if (at('0')) {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (at('.')) {
      ++i_;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view t_;
  std::size_t i_ = 0;
  ScanError error_ = ScanError::Syntax;
};

// The key of a member as text. A key that cannot be read as text (an escape
// naming half a character) names no field, so its label serves.
std::string key_text(std::string_view label) {
  if (label.find('\\') == std::string_view::npos) {
    return std::string(label.substr(1, label.size() - 2));
  }
  try {
    return json::parse(label).get<std::string>();
  } catch (const std::exception&) {
    return std::string(label);
  }
}

// The members of `text`, or why it is not JSON, in the reader's words.
Result<Scanned> scan_json(std::string_view text) {
  if (base::starts_with(text, "\xEF\xBB\xBF")) {
    return err(
        "parse error at line 1, column 1: syntax error while parsing value - "
        "unexpected byte-order mark");
  }
  Scanned scanned;
  if (std::optional<ScanError> e = Scanner(text).run(scanned)) {
    if (*e == ScanError::TooDeep)
      return err(base::format("nesting deeper than {} levels", kMaxDepth));
    // The library words the error (line, column, what it expected); it
    // stops at the same place.
    Result<json> said = read_json_value(text);
    return err(said.ok() ? std::string("it is not valid JSON") : said.error());
  }
  if (scanned.top == '{') {
    for (RawMember& m : scanned.members) m.key = key_text(m.label);
  }
  return scanned;
}

// A value known to be valid JSON, read into a value; none when the library
// cannot hold it (a number beyond any float, half a character).
std::optional<json> parse_slice(std::string_view raw) {
  try {
    return json::parse(raw);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The all-or-nothing reading rule: any error leaves the caller's defaults.
// Says why the text is not used; none when it is. Only the record's own
// fields are read into values.
Refusal read_record(std::string_view text, const std::vector<Field>& fields) {
  Result<Scanned> scanned = scan_json(text);
  if (!scanned.ok()) return scanned.error();
  const std::vector<RawMember>& members = scanned->members;
  const auto read = [](const Field& f, std::string_view raw) {
    std::optional<json> v = parse_slice(raw);
    return v && f.read(*v);
  };
  if (scanned->top == '{') {
    for (const Field& f : fields) {
      const RawMember* found = nullptr;
      for (const RawMember& m : members) {
        if (m.key != f.key) continue;
        if (found) return base::format("`{}` is given twice", f.key);
        found = &m;
      }
      if (!found) {
        if (f.required) return base::format("`{}` is missing", f.key);
        continue;
      }
      if (!read(f, found->value)) return wrong_value(f);
    }
    return std::nullopt;
  }
  // The sequence form: the field values in field order.
  if (scanned->top == '[') {
    if (members.size() > fields.size()) {
      return base::format("its list holds {} values, more than the {} it can", members.size(),
                          fields.size());
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= members.size()) {
        if (fields[i].required) return base::format("`{}` is missing", fields[i].key);
        continue;
      }
      if (!read(fields[i], members[i].value)) return wrong_value(fields[i]);
    }
    return std::nullopt;
  }
  return std::string("it is not a JSON object");
}

bool read_double(const json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

bool read_u32(const json& v, std::uint32_t& out) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
  }
  return false;
}

bool read_string(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_strings(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  std::vector<std::string> items;
  for (const auto& e : v) {
    if (!e.is_string()) return false;
    items.push_back(e.get<std::string>());
  }
  out = std::move(items);
  return true;
}

bool read_kind(const json& v, LlmKind& out) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s == "Ollama") {
    out = LlmKind::Ollama;
  } else if (s == "DeepSeek") {
    out = LlmKind::DeepSeek;
  } else {
    return false;
  }
  return true;
}

template <class Record>
using Fields = std::vector<Field> (*)(Record&);

template <class Record>
Refusal refusal_as(std::string_view text, Fields<Record> fields) {
  if (!base::is_valid_utf8(text)) return std::string("it is not valid UTF-8");
  Record r;
  return read_record(text, fields(r));
}

template <class Record>
bool loads_as(std::string_view text, Fields<Record> fields) {
  return !refusal_as<Record>(text, fields);
}

// A record read from its file, and why the file was passed over: none when
// it was used or there is none.
template <class Record>
struct Loaded {
  Record record;
  Refusal refusal;
};

template <class Record>
Loaded<Record> load_record_noting(const std::string& file, Fields<Record> fields) {
  if (config_dir().empty()) return {Record{}, std::nullopt};
  Result<std::optional<std::string>> text = read_config_bytes(config_dir() / file);
  if (!text.ok()) return {Record{}, text.error()};
  if (!*text) return {Record{}, std::nullopt};
  if (!base::is_valid_utf8(**text)) return {Record{}, std::string("it is not valid UTF-8")};
  Record r;
  if (Refusal why = read_record(**text, fields(r))) return {Record{}, std::move(why)};
  return {std::move(r), std::nullopt};
}

template <class Record>
Record load_record(const std::string& file, Fields<Record> fields) {
  return load_record_noting<Record>(file, fields).record;
}

template <class Record>
bool is_field(std::string_view key, Fields<Record> fields) {
  Record r;
  for (const Field& f : fields(r)) {
    if (key == f.key) return true;
  }
  return false;
}

// "36.1 MB": a size for the user.
std::string mega_bytes(std::size_t size) {
  const std::size_t tenths = (size * 10 + (std::size_t{1} << 19)) >> 20;
  return base::format("{}.{} MB", tenths / 10, tenths % 10);
}

// --- members kept as written ---------------------------------------------------

// A member of a file's top-level object that names no field: its key and
// its value, each exactly as written.
struct KeptMember {
  std::string label;
  std::string value;
  bool operator==(const KeptMember&) const = default;
};

// The pretty text of `object` with `extra` after its own members, each as
// the file had it: laid out anew, a deep value could grow past what the
// reader takes.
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

// The members of a file's top-level object that name no field, as written
// and in the file's order; none when the text is not such an object.
template <class Record>
std::optional<std::vector<KeptMember>> unknown_members(std::string_view text,
                                                       Fields<Record> fields) {
  Result<Scanned> scanned = scan_json(text);
  if (!scanned.ok() || scanned->top != '{') return std::nullopt;
  std::vector<KeptMember> kept;
  for (const RawMember& m : scanned->members) {
    if (!is_field<Record>(m.key, fields)) {
      kept.push_back({std::string(m.label), std::string(m.value)});
    }
  }
  return kept;
}

// Writes `record` (its known fields, in order) with the members of the file
// that name no field after them, each as written: keys written by a newer
// version or by hand stay, a number of any size with them. A file that does
// not load, or whose other members changed since they were read, is kept
// beside the save first. A text the next load would pass over (past the
// size cap, say) is never written: the save fails and the file stays.
// Called with the file's lock held.
// `old`, when given, is the file as read with its lock held: it is not read
// again.
template <class Record>
Result<void> save_record_locked(const std::string& file, const ordered_json& record,
                                Fields<Record> fields, fs::path* kept,
                                const Result<std::optional<std::string>>* old = nullptr) {
  std::vector<KeptMember> carried;
  const fs::path path = config_dir() / file;
  const Result<std::optional<std::string>> read =
      old ? Result<std::optional<std::string>>(std::optional<std::string>())
          : read_config_bytes(path);
  const Result<std::optional<std::string>>& bytes = old ? *old : read;
  const bool loads = bytes.ok() && *bytes && loads_as<Record>(**bytes, fields);
  if (loads) {
    if (std::optional<std::vector<KeptMember>> extra = unknown_members<Record>(**bytes, fields)) {
      carried = std::move(*extra);
    }
  }
  const std::string text = with_members(record, carried);
  if (text.size() > kConfigFileCap) {
    return save_failed(path, base::format("it would take {}, more than the {} MB it may hold",
                                          mega_bytes(text.size()), kConfigFileCap >> 20));
  }
  if (Refusal why = refusal_as<Record>(text, fields)) {
    return save_failed(path, base::format("what it would hold could not be read back: {}", *why));
  }
  if (old && old->ok()) {
    // What a save would lose of those bytes is known already: nothing when
    // they load, since their unknown members are carried.
    return save_config_file(
        file, text, [loads](std::string_view) { return loads; }, kept, &old->value());
  }
  return save_config_file(
      file, text,
      [fields, &carried](std::string_view old) {
        return loads_as<Record>(old, fields) && unknown_members<Record>(old, fields) == carried;
      },
      kept);
}

template <class Record>
Result<void> save_record(const std::string& file, const ordered_json& record, Fields<Record> fields,
                         fs::path* kept = nullptr) {
  if (config_dir().empty()) return save_failed(fs::path(file), kNoHome);
  Result<FolderLock> lock = lock_config(file);
  if (!lock.ok()) return err(lock.error());
  return save_record_locked<Record>(file, record, fields, kept);
}
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Where a chain of links ends, also when that file does not exist yet (then
// the save creates it); none for a loop or an unreadable link.
std::optional<fs::path> link_end(fs::path path) {
  std::error_code ec;
  for (int hops = 0; hops < 40; ++hops) {
    if (!fs::is_symlink(path, ec)) return path;
    const fs::path next = fs::read_symlink(path, ec);
    if (ec) return std::nullopt;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return std::nullopt;
}

std::string errno_text(int code) {
  return std::error_code(code, std::generic_category()).message();
}

constexpr std::size_t kTokenBytes = 8;

// Eight random bytes, drawn once per process (and again in a forked
// child), in hex: the part of a temporary file's name no other copy of the
// application holds, whatever its pid namespace or host.
std::string process_token() {
  static std::mutex mutex;
  static pid_t drawn_for = 0;
  static std::string token;
  std::lock_guard<std::mutex> guard(mutex);
  if (drawn_for != ::getpid()) {
    unsigned char bytes[kTokenBytes] = {};
    std::size_t got = 0;
    while (got < sizeof bytes) {
      const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < sizeof bytes) {
      std::random_device device;
      for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    token.clear();
    for (unsigned char b : bytes) {
      token += kHex[b >> 4];
      token += kHex[b & 0xf];
    }
    drawn_for = ::getpid();
  }
  return token;
}

// Whether `rest` is what a save puts after "<name>.tmp-": a token of
// kTokenBytes bytes in lower-case hex, "-", and a number from 0 to
// kTemporaryNames - 1 written as such.
bool temporary_suffix(std::string_view rest) {
  constexpr std::size_t digits = 2 * kTokenBytes;
  if (rest.size() < digits + 2 || rest[digits] != '-') return false;
  for (char c : rest.substr(0, digits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  const std::string_view n = rest.substr(digits + 1);
  if (n.size() > 2 || (n.size() == 2 && n[0] == '0')) return false;
  int value = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value < kTemporaryNames;
}

// The temporary files that saves of `target` left when they were cut short
// ("<name>.tmp-..."): of another process, whose lock on the file is free
// and has been for a while. A save under way holds its file's lock, in
// whatever process, container or host it runs.
void remove_abandoned_temporaries(const fs::path& target) {
  const std::string prefix = target.filename().string() + ".tmp-";
  const std::string ours = prefix + process_token() + "-";
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!base::starts_with(name, prefix) || base::starts_with(name, ours)) continue;
    // Only the names saves make: "<name>.tmp-notes" is the user's.
    if (!temporary_suffix(std::string_view(name).substr(prefix.size()))) continue;
    const std::string path = it->path().string();
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) continue;
    // Opened for writing: a lock over NFS needs it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && abandoned(fd)) ::unlink(path.c_str());
    ::close(fd);
  }
}

// Names tried for a copy, "<name>.bak" and then "<name>.bak.1" on; past them
// no copy is made, and so no save either.
constexpr int kCopyNames = 1000;

// The bytes of an existing file that the next save would lose, to be kept
// beside it first; none when there is nothing to keep.
Result<std::optional<std::string>> bytes_to_keep(const fs::path& file,
                                                 const Replaceable& replaceable,
                                                 const std::optional<std::string>* as_read) {
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  // No content, nothing to keep: no file, or a link whose target is missing.
  if (!fs::exists(status)) return std::optional<std::string>();
  // Nothing a save could replace either.
  if (fs::is_directory(status)) return save_failed(file, errno_text(EISDIR));
  // Read once already under the file's lock: the same bytes still.
  if (as_read && *as_read) {
    if (replaceable(**as_read)) return std::optional<std::string>();
    return *as_read;
  }
  Result<std::optional<std::string>> text = read_config_bytes(file);
  if (!text.ok() || !*text) {
    return save_failed(file,
                       base::format("its old content cannot be read to keep a copy of it ({})",
                                    text.ok() ? "it is gone" : text.error()));
  }
  if (replaceable(**text)) return std::optional<std::string>();
  return std::move(text).value();
}

// Whether `path` is a plain file, not a link, holding exactly `bytes`.
bool holds_exactly(const fs::path& path, std::string_view bytes) {
  // Non-blocking: a pipe under that name must not hold the save up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<std::uint64_t>(st.st_size) == bytes.size();
  std::string held(bytes.size() + 1, '\0');
  std::size_t got = 0;
  while (same && got < held.size()) {
    const ssize_t n = ::read(fd, held.data() + got, held.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return same && got == bytes.size() && held.compare(0, got, bytes) == 0;
}

// Where the old content of a file is kept: a copy made by this save, or
// one made before that holds the same bytes.
struct Copy {
  fs::path path;
  bool made = false;
};

// Keeps `bytes`, the old content of `file`, beside it under the first free
// name from "<name>.bak" on. A name that is taken (another copy, the user's
// own file, a link, anything) is never written to, nor through: the copy is
// created new, and only a plain file that already holds exactly these bytes
// serves again.
Result<Copy> keep_copy(const fs::path& file, std::string_view bytes) {
  for (int n = 0; n < kCopyNames; ++n) {
    fs::path bak = file;
    bak += n == 0 ? std::string(".bak") : base::format(".bak.{}", n);
    const auto not_kept = [&](int code) {
      return save_failed(file, base::format("its old content could not be kept in {}: {}",
                                            bak.filename().string(), errno_text(code)));
    };
    const int fd = ::open(bak.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno != EEXIST) return not_kept(errno);
      if (holds_exactly(bak, bytes)) return Copy{bak, false};
      continue;
    }
    struct stat old {};
    if (::stat(file.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);
    int failure = 0;
    if (!write_all(fd, bytes) || ::fsync(fd) != 0) failure = errno;
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure == 0) return Copy{bak, true};
    // Part of a copy is no copy; the name is free again.
    ::unlink(bak.c_str());
    return not_kept(failure);
  }
  const std::string name = file.filename().string();
  return save_failed(
      file, base::format("its old content could not be kept: {}.bak to {}.bak.{} are all taken",
                         name, name, kCopyNames - 1));
}

}  // namespace

fs::path config_dir() {
  const std::optional<fs::path> data = local_data_dir();
  return data ? *data / "quenlith" : fs::path();
}

Err save_failed(const fs::path& file, std::string_view reason) {
  return err(base::format("Could not save {}: {}", file.string(), reason));
}

Result<FolderLock> lock_config(std::string_view name) {
  const fs::path dir = config_dir();
  if (dir.empty()) return save_failed(fs::path(name), kNoHome);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return save_failed(dir / name, ec.message());
  Result<FolderLock> lock = FolderLock::take(dir, std::string(name));
  if (!lock.ok()) return save_failed(dir / name, lock.error());
  return lock;
}

Result<std::optional<std::string>> read_config_bytes(const fs::path& file) {
  // Non-blocking: a pipe under that name must not hold the window up. Only
  // a plain file is read; a device or a pipe (maybe behind a link) never is.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return err(base::format("it cannot be read: {}", errno_text(errno)));
  }
  struct stat st {};
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = base::format("it cannot be read: {}", errno_text(errno));
  } else if (!S_ISREG(st.st_mode)) {
    why = "it is not a plain file";
  } else if (static_cast<std::uint64_t>(st.st_size) > kConfigFileCap) {
    why = base::format("it is larger than {} MB", kConfigFileCap >> 20);
  }
  std::string text;
  if (why.empty()) {
    // The size may change under us: read until the end, never past the cap.
    const std::size_t most = kConfigFileCap + 1;
    text.resize(std::min(most, static_cast<std::size_t>(st.st_size) + 1));
    std::size_t got = 0;
    while (true) {
      if (got == text.size()) {
        if (got == most) break;
        text.resize(std::min(most, got * 2));
      }
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = base::format("it cannot be read: {}", errno_text(errno));
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (why.empty() && got > kConfigFileCap) {
      why = base::format("it is larger than {} MB", kConfigFileCap >> 20);
    }
    text.resize(got);
  }
  ::close(fd);
  if (!why.empty()) return err(std::move(why));
  return std::optional<std::string>(std::move(text));
}

std::optional<std::string> read_whole_file(const fs::path& file) {
  Result<std::optional<std::string>> bytes = read_config_bytes(file);
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

fs::path temporary_path(const fs::path& file, int n) {
  fs::path tmp = file;
  tmp += base::format(".tmp-{}-{}", process_token(), n);
  return tmp;
}

Result<void> save_file_whole(const fs::path& file, std::string_view text,
                             const Replaceable& replaceable, fs::path* kept,
                             const std::optional<std::string>* as_read) {
  std::error_code ec;
  fs::path target = file;
  if (fs::is_symlink(file, ec)) {
    const std::optional<fs::path> end = link_end(file);
    if (!end) return save_failed(file, errno_text(ELOOP));
    target = fs::weakly_canonical(*end, ec);
    if (ec) return save_failed(file, ec.message());
  }
  // The rename would replace a file the user made read-only; leave it be.
  if (::access(target.c_str(), F_OK) == 0 && ::access(target.c_str(), W_OK) != 0) {
    return save_failed(file, errno_text(errno));
  }
  Result<std::optional<std::string>> keep = bytes_to_keep(file, replaceable, as_read);
  if (!keep.ok()) return err(keep.error());
  remove_abandoned_temporaries(target);
  // A name no other copy uses, made new: a file or a link already there
  // (another save of ours in a thread, anything planted) is passed over,
  // never written to or through. The lock marks the save as under way.
  fs::path tmp;
  int fd = -1;
  for (int n = 0; fd < 0 && n < kTemporaryNames; ++n) {
    tmp = temporary_path(target, n);
    fd = create_held(tmp);
    if (fd < 0 && errno != EEXIST) return save_failed(file, errno_text(errno));
  }
  if (fd < 0) {
    return save_failed(
        file, base::format("{} to {} are all taken", temporary_path(target, 0).filename().string(),
                           temporary_path(target, kTemporaryNames - 1).filename().string()));
  }
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);
  int failure = 0;
  if (!write_all(fd, text) || ::fsync(fd) != 0) failure = errno;
  // The copy of the old content is made only once the new one is written
  // whole: a save that stops before leaves every copy as it was.
  Copy copy;
  if (failure == 0 && *keep) {
    Result<Copy> made = keep_copy(file, **keep);
    if (!made.ok()) {
      fs::remove(tmp, ec);
      ::close(fd);
      return err(made.error());
    }
    copy = std::move(made).value();
  }
  if (failure == 0) fs::rename(tmp, target, ec);
  // The lock holds until the name is gone: till then the file is a save
  // under way. Its bytes were flushed above.
  ::close(fd);
  if (failure == 0 && !ec) {
    if (kept && !copy.path.empty()) *kept = std::move(copy.path);
    return {};
  }
  const std::string reason = failure != 0 ? errno_text(failure) : ec.message();
  fs::remove(tmp, ec);
  if (copy.made) fs::remove(copy.path, ec);
  return save_failed(file, reason);
}

Result<void> save_config_file(std::string_view name, std::string_view text,
                              const Replaceable& replaceable, fs::path* kept,
                              const std::optional<std::string>* as_read) {
  const fs::path dir = config_dir();
  if (dir.empty()) return save_failed(fs::path(name), kNoHome);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return save_failed(dir / name, ec.message());
  Result<FolderLock> lock = lock_config(name);
  if (!lock.ok()) return err(lock.error());
  return save_file_whole(dir / name, text, replaceable, kept, as_read);
}

std::string llm_kind_name(LlmKind kind) {
  return kind == LlmKind::DeepSeek ? "DeepSeek" : "Ollama";
}

// --- JSON text -------------------------------------------------------------------

std::string write_pretty_json(const ordered_json& value) {
  return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::string write_pretty_json(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string write_compact_json(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// The strict reading of read_json_value into either kind of value;
// `top_key` sees each key of the top-level object and says whether its
// member is kept.
template <class Json>
Result<Json> read_strict(std::string_view text, const std::function<bool(std::string)>& top_key) {
  // The library would skip it silently.
  if (base::starts_with(text, "\xEF\xBB\xBF")) {
    return err(
        "parse error at line 1, column 1: syntax error while parsing value - "
        "unexpected byte-order mark");
  }
  const typename Json::parser_callback_t callback =
      [&](int depth, typename Json::parse_event_t event, Json& parsed) {
        using Event = typename Json::parse_event_t;
        if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxDepth) {
          throw TooDeep{};
        }
        // Depth 1 keys belong to the top-level object.
        if (event == Event::key && depth == 1 && top_key)
          return top_key(parsed.template get<std::string>());
        return true;
      };
  try {
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const TooDeep&) {
    return err(base::format("nesting deeper than {} levels", kMaxDepth));
  } catch (const std::exception& e) {
    return err(reader_message(e));
  }
}

}  // namespace

Result<json> read_json_value(std::string_view text, std::vector<std::string>* duplicate_top_keys) {
  std::set<std::string> top_keys;
  std::function<bool(std::string)> top_key;
  if (duplicate_top_keys) {
    top_key = [&](std::string key) {
      if (!top_keys.insert(key).second) duplicate_top_keys->push_back(std::move(key));
      return true;
    };
  }
  return read_strict<json>(text, top_key);
}

// --- the five files ---------------------------------------------------------------

namespace {

std::vector<Field> layout_fields(Layout& r) {
  return {
      {"sidebar", true, [&r](const json& v) { return read_double(v, r.sidebar); }, "a number"},
      {"middle", true, [&r](const json& v) { return read_double(v, r.middle); }, "a number"},
  };
}

std::vector<Field> registry_fields(Registry& r) {
  return {
      {"recent", false, [&r](const json& v) { return read_strings(v, r.recent); },
       "a list of strings"},
  };
}

std::vector<Field> settings_fields(LlmConfig& r) {
  return {
      {"kind", true, [&r](const json& v) { return read_kind(v, r.kind); },
       "\"Ollama\" or \"DeepSeek\""},
      {"ollama_url", true, [&r](const json& v) { return read_string(v, r.ollama_url); },
       "a string"},
      {"ollama_model", true, [&r](const json& v) { return read_string(v, r.ollama_model); },
       "a string"},
      {"ollama_num_ctx", true, [&r](const json& v) { return read_u32(v, r.ollama_num_ctx); },
       "a whole number from 0 to 4294967295"},
      {"deepseek_url", true, [&r](const json& v) { return read_string(v, r.deepseek_url); },
       "a string"},
      {"deepseek_model", true, [&r](const json& v) { return read_string(v, r.deepseek_model); },
       "a string"},
  };
}

std::vector<Field> repo_bases_fields(RepoBases& r) {
  return {
      {"base", false,
       [&r](const json& v) {
         if (!v.is_object()) return false;
         for (const auto& [repo, branch] : v.items()) {
           if (!branch.is_string()) return false;
           r.base[repo] = branch.get<std::string>();
         }
         return true;
       },
       "an object of strings"},
  };
}

std::vector<Field> repo_flows_fields(RepoFlows& r) {
  return {
      {"hidden", false,
       [&r](const json& v) {
         if (!v.is_object()) return false;
         for (const auto& [repo, ids] : v.items()) {
           if (!read_strings(ids, r.hidden[repo])) return false;
         }
         return true;
       },
       "an object of lists of strings"},
  };
}

// An object of `items` already in key order, built in one pass: adding a
// member through the ordered map's own insert searches every member first.
template <class Map>
ordered_json sorted_object(const Map& items) {
  ordered_json object = ordered_json::object();
  auto& members =
      static_cast<ordered_json::object_t::Container&>(*object.get_ptr<ordered_json::object_t*>());
  members.reserve(items.size());
  for (const auto& [key, value] : items) members.emplace_back(key, value);
  return object;
}

ordered_json settings_json(const LlmConfig& config) {
  ordered_json j = ordered_json::object();
  j["kind"] = llm_kind_name(config.kind);
  j["ollama_url"] = config.ollama_url;
  j["ollama_model"] = config.ollama_model;
  j["ollama_num_ctx"] = config.ollama_num_ctx;
  j["deepseek_url"] = config.deepseek_url;
  j["deepseek_model"] = config.deepseek_model;
  return j;
}

// std::map iterates in byte order, which is the order the file wants.
ordered_json repo_bases_json(const RepoBases& bases) {
  ordered_json j = ordered_json::object();
  j["base"] = sorted_object(bases.base);
  return j;
}

ordered_json registry_json(const Registry& registry) {
  ordered_json j = ordered_json::object();
  j["recent"] = registry.recent;
  return j;
}

ordered_json repo_flows_json(const RepoFlows& flows) {
  ordered_json j = ordered_json::object();
  j["hidden"] = sorted_object(flows.hidden);
  return j;
}

Result<void> save_settings_keeping(const LlmConfig& config, fs::path* kept) {
  return save_record<LlmConfig>("settings.json", settings_json(config), settings_fields, kept);
}

}  // namespace

Layout load_layout() { return load_record<Layout>("layout.json", layout_fields); }

void save_layout(const Layout& layout) { (void)try_save_layout(layout); }

Result<void> try_save_layout(const Layout& layout) {
  ordered_json j = ordered_json::object();
  j["sidebar"] = layout.sidebar;
  j["middle"] = layout.middle;
  return save_record<Layout>("layout.json", std::move(j), layout_fields);
}

Registry load_registry() { return load_record<Registry>("repos.json", registry_fields); }

void save_registry(const Registry& registry) {
  (void)save_record<Registry>("repos.json", registry_json(registry), registry_fields);
}

LlmConfig load_settings() { return load_settings_noting().config; }

SettingsLoad load_settings_noting() {
  Loaded<LlmConfig> loaded = load_record_noting<LlmConfig>("settings.json", settings_fields);
  if (!loaded.refusal) return {std::move(loaded.record), {}};
  return {std::move(loaded.record),
          base::format("Not using {}: {}. The default settings are shown instead.",
                       (config_dir() / "settings.json").string(), *loaded.refusal)};
}

std::optional<std::string> settings_refusal(std::string_view text) {
  return refusal_as<LlmConfig>(text, settings_fields);
}

Result<void> save_settings(const LlmConfig& config) {
  return save_settings_keeping(config, nullptr);
}

RepoBases load_repo_bases() { return load_record<RepoBases>("repo_bases.json", repo_bases_fields); }

Result<void> save_repo_bases(const RepoBases& bases) {
  return save_record<RepoBases>("repo_bases.json", repo_bases_json(bases), repo_bases_fields);
}

RepoFlows load_repo_flows() { return load_record<RepoFlows>("repo_flows.json", repo_flows_fields); }

void save_repo_flows(const RepoFlows& flows) {
  (void)save_record<RepoFlows>("repo_flows.json", repo_flows_json(flows), repo_flows_fields);
}

namespace {

// Held from the read to the rename, the file's lock makes another copy's
// change wait and then go onto this one's, not beside it. The file is read
// once: the record and what the save keeps come from the same bytes.
template <class Record>
Updated<Record> update_record(const std::string& file, Fields<Record> fields,
                              ordered_json (*to_json)(const Record&),
                              const std::function<void(Record&)>& change) {
  Result<FolderLock> lock = lock_config(file);
  const Result<std::optional<std::string>> old =
      config_dir().empty() ? Result<std::optional<std::string>>(std::optional<std::string>())
                           : read_config_bytes(config_dir() / file);
  Record r;
  if (old.ok() && *old && base::is_valid_utf8(**old)) {
    Record read;
    if (!read_record(**old, fields(read))) r = std::move(read);
  }
  change(r);
  if (!lock.ok()) return {std::move(r), err(lock.error())};
  fs::path kept;
  Result<void> saved = save_record_locked<Record>(file, to_json(r), fields, &kept, &old);
  return {std::move(r), std::move(saved), std::move(kept)};
}

}  // namespace

Updated<RepoBases> update_repo_bases(const std::function<void(RepoBases&)>& change) {
  return update_record<RepoBases>("repo_bases.json", repo_bases_fields, repo_bases_json, change);
}

Updated<RepoFlows> update_repo_flows(const std::function<void(RepoFlows&)>& change) {
  return update_record<RepoFlows>("repo_flows.json", repo_flows_fields, repo_flows_json, change);
}

Updated<Registry> update_registry(const std::function<void(Registry&)>& change) {
  return update_record<Registry>("repos.json", registry_fields, registry_json, change);
}

Updated<LlmConfig> update_settings(const LlmConfig& was, const LlmConfig& now) {
  if (was == now) return {now, {}};
  return update_record<LlmConfig>("settings.json", settings_fields, settings_json,
                                  [&](LlmConfig& file) { take_changed_fields(file, was, now); });
}

void take_changed_fields(LlmConfig& onto, const LlmConfig& was, const LlmConfig& now) {
  const auto take = [&](auto LlmConfig::*field) {
    if (now.*field != was.*field) onto.*field = now.*field;
  };
  take(&LlmConfig::kind);
  take(&LlmConfig::ollama_url);
  take(&LlmConfig::ollama_model);
  take(&LlmConfig::ollama_num_ctx);
  take(&LlmConfig::deepseek_url);
  take(&LlmConfig::deepseek_model);
}

}  // namespace quenlith::services
