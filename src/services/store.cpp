#include "services/store.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <set>
#include <system_error>
#include <type_traits>

#include "base/text.h"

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

// The all-or-nothing reading rule: any error leaves the caller's defaults.
// Says why the text is not used; none when it is.
Refusal read_record(std::string_view text, const std::vector<Field>& fields) {
  std::vector<std::string> duplicates;
  auto value = read_json_value(text, &duplicates);
  if (!value.ok()) return value.error();
  const json& v = *value;
  if (v.is_object()) {
    for (const auto& key : duplicates) {
      for (const auto& f : fields) {
        if (key == f.key) return base::format("`{}` is given twice", key);
      }
    }
    for (const auto& f : fields) {
      auto it = v.find(f.key);
      if (it == v.end()) {
        if (f.required) return base::format("`{}` is missing", f.key);
        continue;
      }
      if (!f.read(*it)) return wrong_value(f);
    }
    return std::nullopt;
  }
  // The sequence form: the field values in field order.
  if (v.is_array()) {
    if (v.size() > fields.size()) {
      return base::format("its list holds {} values, more than the {} it can", v.size(),
                          fields.size());
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= v.size()) {
        if (fields[i].required) return base::format("`{}` is missing", fields[i].key);
        continue;
      }
      if (!fields[i].read(v[i])) return wrong_value(fields[i]);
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

// --- members kept as written ---------------------------------------------------

// The text of JSON known to be valid, walked token by token: a value is
// never read into a number, so one beyond 64 bits, or written "1.50", keeps
// every byte it has.

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size() && json_space(t[i])) ++i;
  return i;
}

// Past the string that opens at `i`.
std::size_t skip_string(std::string_view t, std::size_t i) {
  for (++i; i < t.size() && t[i] != '"'; ++i) {
    if (t[i] == '\\') ++i;
  }
  return std::min(i + 1, t.size());
}

// Past the number, true, false or null at `i`.
std::size_t skip_scalar(std::string_view t, std::size_t i) {
  while (i < t.size() && !json_space(t[i]) && t[i] != ',' && t[i] != ':' && t[i] != ']' &&
         t[i] != '}') {
    ++i;
  }
  return i;
}

// Past the value at `i`.
std::size_t skip_value(std::string_view t, std::size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skip_string(t, i);
  if (t[i] != '{' && t[i] != '[') return skip_scalar(t, i);
  int depth = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      i = skip_string(t, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return i;
}

// A member of a file's top-level object: its key and its value, each as
// written.
struct RawMember {
  std::string key;  // the JSON string, quotes and escapes as written
  std::string value;
  bool operator==(const RawMember&) const = default;
};

// The members of the top-level object of `text` (valid JSON) that `keep`
// takes by their key, in the file's order; none when it is not an object.
std::optional<std::vector<RawMember>> raw_members(std::string_view text,
                                                  const std::function<bool(std::string)>& keep) {
  std::size_t i = skip_space(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  std::vector<RawMember> members;
  i = skip_space(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    const std::size_t key_end = skip_string(text, i);
    const std::string_view key = text.substr(i, key_end - i);
    const std::size_t at = skip_space(text, skip_space(text, key_end) + 1);  // past ":"
    const std::size_t end = skip_value(text, at);
    std::string name;
    try {
      name = json::parse(key).get<std::string>();
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (keep(name)) members.push_back({std::string(key), std::string(text.substr(at, end - at))});
    i = skip_space(text, end);
    if (i < text.size() && text[i] == ',') i = skip_space(text, i + 1);
  }
  return members;
}

// `raw` (a valid JSON value) laid out as write_pretty_json lays out a value
// `depth` levels in, its strings and numbers as written.
void append_laid_out(std::string& out, std::string_view raw, int depth) {
  const auto new_line = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(2 * level), ' ');
  };
  for (std::size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    if (json_space(c)) {
      ++i;
    } else if (c == '"') {
      const std::size_t end = skip_string(raw, i);
      out.append(raw.substr(i, end - i));
      i = end;
    } else if (c == '{' || c == '[') {
      const std::size_t next = skip_space(raw, i + 1);
      out += c;
      if (next < raw.size() && (raw[next] == '}' || raw[next] == ']')) {
        out += raw[next];
        i = next + 1;
      } else {
        new_line(++depth);
        i = next;
      }
    } else if (c == '}' || c == ']') {
      new_line(--depth);
      out += c;
      ++i;
    } else if (c == ',') {
      out += ',';
      new_line(depth);
      ++i;
    } else if (c == ':') {
      out += ": ";
      ++i;
    } else {
      const std::size_t end = skip_scalar(raw, i);
      out.append(raw.substr(i, end - i));
      i = end;
    }
  }
}

// The pretty text of `object` with `extra` after its own members.
std::string with_members(const ordered_json& object, const std::vector<RawMember>& extra) {
  std::string text = write_pretty_json(object);
  if (extra.empty()) return text;
  text.resize(object.empty() ? 1 : text.size() - 2);  // "{", or all but "\n}"
  for (std::size_t i = 0; i < extra.size(); ++i) {
    if (i > 0 || !object.empty()) text += ',';
    text += "\n  ";
    text += extra[i].key;
    text += ": ";
    append_laid_out(text, extra[i].value, 1);
  }
  text += "\n}";
  return text;
}

// The members of a file's top-level object that name no field, as written
// and in the file's order; none when the text is not such an object.
template <class Record>
std::optional<std::vector<RawMember>> unknown_members(std::string_view text,
                                                      Fields<Record> fields) {
  return raw_members(text,
                     [fields](const std::string& key) { return !is_field<Record>(key, fields); });
}

// Writes `record` (its known fields, in order) with the members of the file
// that name no field after them, each value as written: keys written by a
// newer version or by hand stay, a number of any size with them. A file that
// does not load, or whose other members changed since they were read, is
// kept beside the save first.
template <class Record>
Result<void> save_record(const std::string& file, const ordered_json& record, Fields<Record> fields,
                         fs::path* kept = nullptr) {
  std::vector<RawMember> carried;
  if (config_dir().empty()) return save_failed(fs::path(file), kNoHome);
  if (Result<std::optional<std::string>> old = read_config_bytes(config_dir() / file);
      old.ok() && *old && loads_as<Record>(**old, fields)) {
    if (std::optional<std::vector<RawMember>> extra = unknown_members<Record>(**old, fields)) {
      carried = std::move(*extra);
    }
  }
  return save_config_file(
      file, with_members(record, carried),
      [fields, carried](std::string_view old) {
        return loads_as<Record>(old, fields) && unknown_members<Record>(old, fields) == carried;
      },
      kept);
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

// Whether `text` is "{pid}-{n}", both decimal; the pid when it is.
std::optional<pid_t> temporary_pid(std::string_view text) {
  const std::size_t dash = text.find('-');
  const std::string_view pid = text.substr(0, dash);
  const auto digits = [](std::string_view d) {
    return !d.empty() && d.size() <= 18 && d.find_first_not_of("0123456789") == d.npos;
  };
  if (dash == text.npos || !digits(pid) || !digits(text.substr(dash + 1))) return std::nullopt;
  const long long n = std::stoll(std::string(pid));
  if (n <= 0 || n > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(n);
}

// The temporary files that saves of `target` left when their process was
// killed midway ("<name>.tmp-<pid>-<n>"): ours, of a process that is gone.
// A live process's file is its save under way, and stays.
void remove_dead_temporaries(const fs::path& target) {
  const std::string prefix = target.filename().string() + ".tmp-";
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!base::starts_with(name, prefix)) continue;
    const std::optional<pid_t> pid = temporary_pid(std::string_view(name).substr(prefix.size()));
    if (!pid || *pid == ::getpid()) continue;
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    const std::string path = it->path().string();
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
      ::unlink(path.c_str());
    }
  }
}

// Names tried for a copy, "<name>.bak" and then "<name>.bak.1" on; past them
// no copy is made, and so no save either.
constexpr int kCopyNames = 1000;

// The bytes of an existing file that the next save would lose, to be kept
// beside it first; none when there is nothing to keep.
Result<std::optional<std::string>> bytes_to_keep(const fs::path& file,
                                                 const Replaceable& replaceable) {
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  // No content, nothing to keep: no file, or a link whose target is missing.
  if (!fs::exists(status)) return std::optional<std::string>();
  // Nothing a save could replace either.
  if (fs::is_directory(status)) return save_failed(file, errno_text(EISDIR));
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

Result<void> save_file_whole(const fs::path& file, std::string_view text,
                             const Replaceable& replaceable, fs::path* kept) {
  static std::atomic<unsigned> counter{0};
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
  Result<std::optional<std::string>> keep = bytes_to_keep(file, replaceable);
  if (!keep.ok()) return err(keep.error());
  remove_dead_temporaries(target);
  fs::path tmp = target;
  tmp += base::format(".tmp-{}-{}", static_cast<long>(::getpid()), counter++);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return save_failed(file, errno_text(errno));
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);
  int failure = 0;
  if (!write_all(fd, text) || ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  // The copy of the old content is made only once the new one is written
  // whole: a save that stops before leaves every copy as it was.
  Copy copy;
  if (failure == 0 && *keep) {
    Result<Copy> made = keep_copy(file, **keep);
    if (!made.ok()) {
      fs::remove(tmp, ec);
      return err(made.error());
    }
    copy = std::move(made).value();
  }
  if (failure == 0) fs::rename(tmp, target, ec);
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
                              const Replaceable& replaceable, fs::path* kept) {
  const fs::path dir = config_dir();
  if (dir.empty()) return save_failed(fs::path(name), kNoHome);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return save_failed(dir / name, ec.message());
  return save_file_whole(dir / name, text, replaceable, kept);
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

Result<void> save_settings_keeping(const LlmConfig& config, fs::path* kept) {
  return save_record<LlmConfig>("settings.json", settings_json(config), settings_fields, kept);
}

}  // namespace

Layout load_layout() { return load_record<Layout>("layout.json", layout_fields); }

void save_layout(const Layout& layout) {
  ordered_json j = ordered_json::object();
  j["sidebar"] = layout.sidebar;
  j["middle"] = layout.middle;
  (void)save_record<Layout>("layout.json", std::move(j), layout_fields);
}

Registry load_registry() { return load_record<Registry>("repos.json", registry_fields); }

void save_registry(const Registry& registry) {
  ordered_json j = ordered_json::object();
  j["recent"] = registry.recent;
  (void)save_record<Registry>("repos.json", std::move(j), registry_fields);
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
  // std::map iterates in byte order, which is the order the file wants.
  ordered_json j = ordered_json::object();
  j["base"] = sorted_object(bases.base);
  return save_record<RepoBases>("repo_bases.json", std::move(j), repo_bases_fields);
}

RepoFlows load_repo_flows() { return load_record<RepoFlows>("repo_flows.json", repo_flows_fields); }

void save_repo_flows(const RepoFlows& flows) {
  ordered_json j = ordered_json::object();
  j["hidden"] = sorted_object(flows.hidden);
  (void)save_record<RepoFlows>("repo_flows.json", std::move(j), repo_flows_fields);
}

namespace {

template <class Record, class Save>
Updated<Record> update_record(Record (*load)(), const Save& save,
                              const std::function<void(Record&)>& change) {
  Record r = load();
  change(r);
  if constexpr (std::is_void_v<decltype(save(r))>) {
    save(r);
    return {std::move(r), {}};
  } else {
    Result<void> saved = save(r);
    return {std::move(r), std::move(saved)};
  }
}

}  // namespace

Updated<RepoBases> update_repo_bases(const std::function<void(RepoBases&)>& change) {
  return update_record(load_repo_bases, save_repo_bases, change);
}

RepoFlows update_repo_flows(const std::function<void(RepoFlows&)>& change) {
  return update_record(load_repo_flows, save_repo_flows, change).record;
}

Updated<LlmConfig> update_settings(const LlmConfig& was, const LlmConfig& now) {
  if (was == now) return {now, {}};
  fs::path kept;
  const auto save = [&kept](const LlmConfig& config) {
    return save_settings_keeping(config, &kept);
  };
  Updated<LlmConfig> updated = update_record<LlmConfig>(load_settings, save, [&](LlmConfig& file) {
    const auto take = [&](auto LlmConfig::*field) {
      if (now.*field != was.*field) file.*field = now.*field;
    };
    take(&LlmConfig::kind);
    take(&LlmConfig::ollama_url);
    take(&LlmConfig::ollama_model);
    take(&LlmConfig::ollama_num_ctx);
    take(&LlmConfig::deepseek_url);
    take(&LlmConfig::deepseek_model);
  });
  updated.kept = std::move(kept);
  return updated;
}

}  // namespace quenlith::services
