#include "flow/scan_step.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>

#include "base/text.h"
#include "flow/diff_cut.h"
#include "flow/executor.h"
#include "flow/scratch_dir.h"
#include "services/commands.h"
#include "services/diff_parse.h"

namespace quenlith::flow {

namespace cmd = services::cmd;
using base::format;
using services::StatusEntry;

namespace {

bool is_untracked(const StatusEntry& e) { return base::trim(e.code) == "??"; }

std::vector<std::string> entry_paths(const std::vector<StatusEntry>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

// The branch as the scan's texts name it.
std::string branch_shown(const std::string& branch) {
  return branch.empty() ? std::string("a detached HEAD") : branch;
}

StepOutcome nothing_to_do() {
  const std::string text = "No changes in the working tree \xE2\x80\x94 nothing to commit.";
  StepDone d;
  d.summary = text;
  d.detail = text;
  d.nothing_to_do = true;
  return d;
}

// A clean tree: commits on this branch that the base has not got yet are
// offered for pushing, with their diff.
StepOutcome scan_clean_tree(const std::string& repo, const std::string& branch,
                            const RunState& state) {
  const std::string base_name = run_var(state, "base");
  if (base_name.empty() || base_name == branch) return nothing_to_do();
  // No branch name starts with "-"; such a text would reach git as an option.
  if (base_name.front() == '-') return nothing_to_do();

  // In full: a tag or a local branch named "origin/main" must not stand in
  // for origin's main, nor a tag "main" for the branch.
  const std::string remote = format("refs/remotes/origin/{}", base_name);
  const bool on_origin = services::run_cli(repo, cmd::git_rev_parse_verify_quiet(remote)).ok();
  const std::string ref = on_origin ? remote : format("refs/heads/{}", base_name);

  // Two dots count this branch's own commits; three dots diff from the merge
  // base, so newer commits on the base do not show up reversed.
  auto count = services::run_cli(repo, cmd::git_rev_list_count(format("{}..HEAD", ref)));
  const std::uint64_t n = count.ok() ? base::parse_count(count.value()) : 0;
  if (n == 0) return nothing_to_do();

  const std::string range = format("{}...HEAD", ref);
  auto stat = services::run_cli_kept(repo, cmd::git_diff_stat(range));
  auto diff = services::run_cli_kept(repo, cmd::git_diff_unified(range));
  if (!diff.ok()) {
    return outcome_from_message(services::with_shallow_advice(repo, ref, "HEAD", diff.error()));
  }

  const std::string stat_text = stat.ok() ? services::cap_output(*stat) : std::string();
  const char* plural = n == 1 ? "" : "s";
  StepDone d;
  d.summary = format("{} commit{} already on {}, ready to push", n, plural, branch_shown(branch));
  d.detail = format("branch: {}\n\n{}\n\n{} commit{} ahead of {}, none pushed yet\n",
                    branch_shown(branch), stat_text, n, plural, base_name);
  d.diff_cut = range_diff_cut(repo, range, *diff);
  d.artifacts = {{"branch", branch},
                 {"stat", stat_text},
                 {"diff", services::cap_output(*diff)},
                 {"commit_paths", ""},
                 {"file_notes", ""},
                 {"untracked", ""},
                 {kDiffCut, cut_artifact(d.diff_cut.get())}};
  return d;
}

}  // namespace

std::vector<std::string> nul_separated(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string nul_joined(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += '\0';
    out += texts[i];
  }
  return out;
}

std::optional<std::string_view> folder_of(std::string_view path, const PathSet& folders) {
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    if (auto it = folders.find(path.substr(0, slash + 1)); it != folders.end()) return *it;
  }
  return std::nullopt;
}

Result<std::vector<StatusEntry>> working_tree_files(const std::string& repo) {
  return services::working_tree_status(repo);
}

namespace {

// A new file's diff starts "diff --git a/{path} b/{path}\nnew file mode "
// (the path quoted or not), so it is never shorter than this: enough to know
// how few files can reach the cap before any is read.
std::size_t least_new_file_diff(const std::string& path) { return 2 * path.size() + 38; }

// What a new file's diff usually takes at least: its headers, "--- /dev/null",
// "+++ b/{path}", a hunk header, or for a binary file the line that says so.
// Only a filter that empties a file makes it shorter; the next round then
// takes more files.
std::size_t likely_new_file_diff(const std::string& path, const FileStamp& stamp) {
  if (stamp.size == 0) return 2 * path.size() + 61;
  return 3 * path.size() + 96;
}

// Files changed this close before a reading may change again within the same
// tick of a coarse file clock, unseen by their times.
constexpr std::int64_t kRacyNs = 2'000'000'000;

std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

FileStamp stamp_of(const std::string& repo, const std::string& path) {
  struct stat st {};
  const std::string full = repo + "/" + path;
  if (::lstat(full.c_str(), &st) != 0) return {};
  FileStamp f;
  f.present = true;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.mode = st.st_mode;
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  f.ctime_ns = std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
  return f;
}

// Only files and links have a diff of their own; a folder, or a file gone
// since the status, shows nothing.
bool has_own_diff(const FileStamp& f) { return f.present && (S_ISREG(f.mode) || S_ISLNK(f.mode)); }

// The path a new file's block is about, from its "diff --git" line: both
// names are the same path, both quoted or neither.
std::optional<std::string> block_path(std::string_view line) {
  constexpr std::string_view kStart = "diff --git ";
  if (!base::starts_with(line, kStart)) return std::nullopt;
  line.remove_prefix(kStart.size());
  if (!line.empty() && line.front() == '"') {
    const std::size_t n = services::quoted_path_length(line);
    if (n == 0) return std::nullopt;
    std::string a = services::unquote_git_path(line.substr(0, n));
    if (!base::starts_with(a, "a/")) return std::nullopt;
    return a.substr(2);
  }
  if (line.size() < 5 || (line.size() - 5) % 2 != 0) return std::nullopt;
  const std::size_t n = (line.size() - 5) / 2;
  const std::string_view path = line.substr(2, n);
  if (line.substr(0, 2) != "a/" || line.substr(2 + n, 3) != " b/" || line.substr(5 + n) != path) {
    return std::nullopt;
  }
  return std::string(path);
}

// Cuts a diff into its files' blocks as it arrives. A block starts with a
// line "diff --git ", which no line inside one can be: those start with
// "+", "-", " ", "@", "\\" or a header word. Of each block only its first
// line and as much as the cap keeps are held.
class BlockReader {
 public:
  // on_block(first line, kept start, size) for each whole block; false stops.
  using OnBlock = std::function<bool(std::string_view, std::string_view, std::size_t)>;
  explicit BlockReader(OnBlock on_block) : on_block_(std::move(on_block)) {}

  bool feed(std::string_view data) {
    static constexpr std::string_view kHeader = "diff --git ";
    while (!data.empty()) {
      if (at_line_start_) {
        // Wait for enough of the line to tell whether it starts a block.
        const std::size_t want = kHeader.size() - probe_.size();
        const std::size_t nl = data.substr(0, want).find('\n');
        const std::size_t take =
            nl == std::string_view::npos ? std::min(want, data.size()) : nl + 1;
        probe_.append(data.substr(0, take));
        data.remove_prefix(take);
        if (probe_.size() < kHeader.size() && probe_.back() != '\n') continue;
        if (probe_ == kHeader && !end_block()) return false;
        add(probe_);
        at_line_start_ = probe_.back() == '\n';
        probe_.clear();
        continue;
      }
      const std::size_t nl = data.find('\n');
      const std::size_t take = nl == std::string_view::npos ? data.size() : nl + 1;
      add(data.substr(0, take));
      at_line_start_ = nl != std::string_view::npos;
      data.remove_prefix(take);
    }
    return true;
  }

  // The end of the output: the last block is whole.
  bool finish() {
    add(probe_);
    probe_.clear();
    return end_block();
  }

 private:
  static constexpr std::size_t kLongestHeader = 64 * 1024;

  void add(std::string_view bytes) {
    if (!in_block_) {
      // Before the first block: nothing git prints for new files.
      in_block_ = bytes.substr(0, 11) == "diff --git ";
      if (!in_block_) return;
    }
    if (!header_done_) {
      const std::size_t nl = bytes.find('\n');
      const std::string_view part = bytes.substr(0, nl);
      if (header_.size() < kLongestHeader) header_.append(part.substr(0, kLongestHeader));
      header_done_ = nl != std::string_view::npos;
    }
    if (kept_.size() < services::kOutputKept) {
      kept_.append(bytes.substr(0, services::kOutputKept - kept_.size()));
    }
    size_ += bytes.size();
  }

  bool end_block() {
    if (!in_block_) return true;
    const bool go_on = on_block_(header_, kept_, size_);
    header_.clear();
    kept_.clear();
    size_ = 0;
    header_done_ = false;
    in_block_ = false;
    return go_on;
  }

  OnBlock on_block_;
  std::string probe_;
  bool at_line_start_ = true;
  bool in_block_ = false;
  bool header_done_ = false;
  std::string header_, kept_;
  std::size_t size_ = 0;
};

// Diffs the new files one process each: where the files cannot be diffed
// together. Exit status 1 means "differences found"; the output is kept.
// A no-index diff shows the executable bit as the file has it; where the
// user's config does not trust it, the commit takes the file as 100644.
// Files left once the text reached the cap go to `unread`.
void append_one_by_one(const std::string& repo, const std::vector<const StatusEntry*>& files,
                       services::KeptText& diff, std::vector<const StatusEntry*>& unread) {
  std::optional<bool> exec_bit_trusted;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const StatusEntry* e = files[i];
    if (diff.size >= services::kOutputCap) {
      unread.insert(unread.end(), files.begin() + static_cast<std::ptrdiff_t>(i), files.end());
      return;
    }
    auto r = services::run_captured(repo, cmd::git_diff_no_index(e->path), services::kOutputKept);
    if (!r.ok()) continue;
    static constexpr std::string_view kExecMode = "\nnew file mode 100755\n";
    if (const std::size_t at = r->out.find(kExecMode); at != std::string::npos) {
      if (!exec_bit_trusted) {
        auto mode = services::run_cli(repo, cmd::git_config_file_mode());
        exec_bit_trusted = !mode.ok() || base::trim(*mode) != "false";
      }
      if (!*exec_bit_trusted) r->out.replace(at + kExecMode.size() - 4, 3, "644");
    }
    diff.append_output(r->out, r->out_size);
  }
}

// Diffs `files` (sorted by their bytes, as the status lists them) in two
// processes, appending each one's block in order until the text reaches the
// cap. False, with nothing appended, when git could not mark them; otherwise
// how many of `files` were dealt with (the rest, after a failed diff, are
// left to the caller). Files after the one that reached the cap go to
// `unread`.
std::optional<std::size_t> append_together(const std::string& repo,
                                           const std::vector<const StatusEntry*>& files,
                                           services::KeptText& diff,
                                           std::vector<const StatusEntry*>& unread) {
  ScratchDir scratch("scan");
  if (scratch.path().empty()) return std::nullopt;
  const std::string index = scratch.path() + "/index";
  const std::string objects = scratch.path() + "/objects";
  std::error_code ec;
  std::filesystem::create_directory(objects, ec);
  if (ec) return std::nullopt;

  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const StatusEntry* e : files) paths.push_back(e->path);
  auto marked = services::run_captured(repo, cmd::git_add_intent_to_add(index, objects, paths), 0);
  if (!marked.ok() || marked->code != 0) return std::nullopt;

  std::size_t next = 0;  // the first of `files` whose block has not come
  bool full = false;
  BlockReader reader([&](std::string_view header, std::string_view kept, std::size_t size) {
    const auto path = block_path(header);
    if (!path) return true;
    std::size_t at = next;
    while (at < files.size() && files[at]->path < *path) ++at;
    // A block for none of the files: one the index got some other way.
    if (at == files.size() || files[at]->path != *path) return true;
    next = at + 1;
    diff.append_output(kept, size);
    full = diff.size >= services::kOutputCap;
    return !full;
  });
  auto read = services::run_reading_out(repo, cmd::git_diff_intent_to_add(index, objects),
                                        [&](std::string_view data) { return reader.feed(data); });
  if (full) {
    unread.insert(unread.end(), files.begin() + static_cast<std::ptrdiff_t>(next), files.end());
    return files.size();
  }
  // A diff cut short leaves its last block unfinished: that one and the rest
  // are read again, one by one.
  if (!read.ok() || read->code != 0) return next;
  reader.finish();
  return files.size();
}

// A path as git prints it in a diff with core.quotePath on: quoted, with C
// escapes, when it holds a control byte, a quote, a backslash or a non-ASCII
// byte.
std::string git_quoted(const std::string& path) {
  const bool plain = std::all_of(path.begin(), path.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7f && c != '"' && c != '\\';
  });
  if (plain) return path;
  static constexpr std::string_view kEscaped = "\a\b\t\n\v\f\r\"\\";
  static constexpr std::string_view kLetters = "abtnvfr\"\\";
  std::string out = "\"";
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (const std::size_t at = kEscaped.find(c); at != std::string_view::npos) {
      out += '\\';
      out += kLetters[at];
    } else if (b >= 0x20 && b < 0x7f) {
      out += c;
    } else {
      out += '\\';
      out += static_cast<char>('0' + (b >> 6));
      out += static_cast<char>('0' + ((b >> 3) & 7));
      out += static_cast<char>('0' + (b & 7));
    }
  }
  out += '"';
  return out;
}

// Too big to show within the cap: its diff is at least as long as the file.
bool too_big_to_show(const FileStamp& f) {
  return f.present && S_ISREG(f.mode) && f.size > services::kOutputCap;
}

// A new file's block as git would start it, with our note in place of its
// content: the file is neither read nor hashed.
std::string big_new_file_block(const std::string& path, std::uint64_t size) {
  return format("diff --git {} {}\n--- /dev/null\n+++ {}\n{}\n", git_quoted("a/" + path),
                git_quoted("b/" + path), git_quoted("b/" + path), big_new_file_note(size));
}

// Files changed this close before a reading may change again within the same
// tick of a coarse file clock, unseen by their times.
bool racy(const FileStamp& f, std::int64_t started) {
  return f.present && (f.mtime_ns > started - kRacyNs || f.ctime_ns > started - kRacyNs);
}

bool unchanged(const std::string& repo,
               const std::vector<std::pair<std::string, FileStamp>>& files) {
  return std::all_of(files.begin(), files.end(),
                     [&](const auto& f) { return stamp_of(repo, f.first) == f.second; });
}

// The earlier reading still holds when the tree it read has not changed:
// the same entries on the same HEAD, every file it read as it was.
bool still_holds(const std::string& repo, const WorkingDiff& earlier,
                 const std::vector<StatusEntry>& entries, const std::string& head) {
  return earlier.reusable && earlier.entries == entries && earlier.head == head &&
         unchanged(repo, earlier.tracked_files) && unchanged(repo, earlier.new_files);
}

// HEAD's commit; our words when there is none yet.
Result<std::string> head_commit(const std::string& repo) {
  const services::Command verify = cmd::git_rev_parse_verify_quiet("HEAD");
  auto r = services::run_captured(repo, verify, 4096);
  if (r.ok() && r->code == 0) return base::trim(r->out);
  if (r.ok() && r->code == 1) return err(kNoCommitsYet);
  auto again = services::run_cli(repo, verify);
  return err(again.ok() ? std::string(kNoCommitsYet) : again.error());
}

}  // namespace

namespace {

// A nested repository is listed as "lib/" and lives in the index as "lib".
std::string index_key(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

}  // namespace

std::string unread_content(const std::string& repo, const std::string& path) {
  const FileStamp f = stamp_of(repo, path);
  if (!f.present) return kAbsent;
  return format("unread {:o} {} {} {} {}", f.mode, f.size, f.mtime_ns, f.ctime_ns, f.ino);
}

bool is_unread_content(std::string_view content) { return base::starts_with(content, "unread "); }

Result<Contents> index_contents(const std::string& repo, const std::string& index,
                                const std::vector<std::string>& paths) {
  // Index key -> the paths it answers ("lib/" and "lib" alike).
  std::unordered_map<std::string, std::vector<const std::string*>> wanted;
  Contents out;
  for (const auto& p : paths) {
    wanted[index_key(p)].push_back(&p);
    out[p] = kAbsent;
  }
  auto listed =
      services::run_cli_raw(repo, services::on_index_copy(cmd::git_ls_files_stage(), index));
  if (!listed.ok()) return err(listed.error());
  // "{mode} {object} {stage}\t{path}"; a conflict's stages are no content.
  for (const auto& record : nul_separated(*listed)) {
    const std::size_t tab = record.find('\t');
    if (tab == std::string::npos || tab < 2 || record[tab - 1] != '0') continue;
    const auto it = wanted.find(record.substr(tab + 1));
    if (it == wanted.end()) continue;
    for (const std::string* p : it->second) out[*p] = record.substr(0, tab - 2);
  }
  return out;
}

Result<Contents> contents_now(const std::string& repo, const std::vector<std::string>& paths,
                              const std::unordered_set<std::string>& unread) {
  Contents out;
  std::vector<std::string> hashed;
  for (const auto& p : paths) {
    if (unread.contains(p)) {
      out[p] = unread_content(repo, p);
    } else if (base::ends_with(p, "/")) {
      // A new nested repository goes in as the commit it is on, which only
      // a repository with a commit has: nothing is recorded for it.
      out[p] = std::string();
    } else {
      hashed.push_back(p);
    }
  }
  if (hashed.empty()) return out;
  const std::string why = "could not read what the changes hold";
  ScratchDir scratch("scan");
  if (scratch.path().empty()) return err(why);
  auto file = services::index_file(repo);
  if (!file.ok()) return err(file.error());
  // A copy keeps the index's time: git trusts its entries' stat data by it.
  const std::string index = scratch.path() + "/index";
  std::error_code ec;
  if (std::filesystem::exists(*file, ec)) {
    auto bytes = services::read_index_file(*file);
    if (!bytes.ok()) return err(bytes.error());
    if (auto w = services::write_index_file(index, *bytes); !w.ok()) return err(w.error());
  }
  std::vector<std::string> keys;
  keys.reserve(hashed.size());
  for (const auto& p : hashed) keys.push_back(index_key(p));
  auto hash = services::run_cli(
      repo, services::on_index_copy(cmd::git_update_index_hash_only(keys), index));
  if (!hash.ok()) return err(hash.error());
  auto listed = index_contents(repo, index, hashed);
  if (!listed.ok()) return err(listed.error());
  for (auto& [p, content] : *listed) out[p] = std::move(content);
  return out;
}

std::string shown_artifact(const std::vector<std::pair<std::string, std::string>>& shown) {
  std::vector<std::string> records;
  records.reserve(shown.size());
  for (const auto& [path, content] : shown) records.push_back(format("{}\t{}", content, path));
  return nul_joined(records);
}

Contents contents_from_artifact(std::string_view text) {
  Contents out;
  for (const auto& record : nul_separated(text)) {
    const std::size_t tab = record.find('\t');
    if (tab != std::string::npos) out.emplace(record.substr(tab + 1), record.substr(0, tab));
  }
  return out;
}

void attach_shown_contents(std::vector<FileItem>& rows,
                           const std::map<std::string, std::string>& vars) {
  const auto it = vars.find(kShownContent);
  if (it == vars.end() || it->second.empty()) return;
  const Contents shown = contents_from_artifact(it->second);
  for (auto& row : rows) {
    if (row.kind == "deleted") {
      row.shown = kAbsent;
      continue;
    }
    const auto found = shown.find(row.path);
    row.shown = found == shown.end() ? std::string() : found->second;
  }
}

std::string readable_size(std::uint64_t bytes) {
  if (bytes < 1024) return format("{} bytes", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  std::size_t unit = 0;
  std::uint64_t scale = 1024;
  while (unit + 1 < std::size(kUnits) && bytes >= scale * 1024) {
    scale *= 1024;
    ++unit;
  }
  const std::uint64_t tenths = (bytes * 10 + scale / 2) / scale;
  return format("{}.{} {}", tenths / 10, tenths % 10, kUnits[unit]);
}

std::string big_new_file_note(std::uint64_t size) {
  return format("{}a new file of {}, too big to show (not read).", services::kDiffNotePrefix,
                readable_size(size));
}

void note_big_new_files(const std::string& repo, std::vector<FileItem>& items) {
  for (auto& item : items) {
    item.size.clear();
    if (item.kind != "new") continue;
    const FileStamp stamp = stamp_of(repo, item.path);
    if (too_big_to_show(stamp)) item.size = readable_size(stamp.size);
  }
}

Result<WorkingDiff> read_working_diff(const std::string& repo,
                                      const std::vector<StatusEntry>& entries,
                                      const WorkingDiff* earlier) {
  auto head_oid = head_commit(repo);
  if (!head_oid.ok()) return err(head_oid.error());
  // A big binary's diff costs reading and hashing it: the approval's reading
  // is taken whole while nothing it read has changed.
  if (earlier && still_holds(repo, *earlier, entries, *head_oid)) return *earlier;

  WorkingDiff out;
  out.entries = entries;
  out.head = *head_oid;
  out.reusable = true;
  const std::int64_t started = now_ns();
  for (const auto& e : entries) {
    if (is_untracked(e)) continue;
    for (const std::string* path : {&e.path, &e.orig_path}) {
      if (path->empty()) continue;
      const FileStamp stamp = stamp_of(repo, *path);
      // A submodule's folder does not change with the commit it holds.
      if (racy(stamp, started) || (stamp.present && S_ISDIR(stamp.mode))) out.reusable = false;
      out.tracked_files.emplace_back(*path, stamp);
    }
  }

  // A stat as long as a diff (100,000 deleted files) is capped as a diff is.
  auto stat = services::run_cli_kept(repo, cmd::git_diff_head_stat());
  if (!stat.ok()) return err(stat.error());
  out.stat = base::trim(services::cap_output(*stat));
  // Only what is shown is held: a huge diff costs no more than the cap.
  auto head = services::run_cli_kept(repo, cmd::git_diff_head_unified());
  if (!head.ok()) return err(head.error());
  services::KeptText diff = std::move(head.value());

  std::vector<const StatusEntry*> untracked;
  for (const auto& e : entries) {
    if (is_untracked(e)) untracked.push_back(&e);
  }
  // The index lists files in byte order and the status does too; entries in
  // any other order are diffed one by one, in theirs.
  const bool sorted =
      std::is_sorted(untracked.begin(), untracked.end(),
                     [](const auto* a, const auto* b) { return a->path < b->path; }) &&
      std::adjacent_find(untracked.begin(), untracked.end(), [](const auto* a, const auto* b) {
        return a->path == b->path;
      }) == untracked.end();

  // Each round takes about as many files as fill the cap, so a big new folder
  // costs the few that are shown. Later rounds, only when files went missing
  // or came out shorter than their least likely size, take as many as can at
  // most fill it, twice as many each time. A file too big to show ends a
  // round: its note goes in after the files before it.
  std::size_t pos = 0;
  // New files whose diff is not read: the cut says how much they hold.
  std::vector<const StatusEntry*> unread;
  std::vector<std::uint64_t> sizes(entries.size(), 0);
  // New files shown by their size alone.
  std::unordered_set<std::string> shown_by_size;
  const auto size_of = [&](const StatusEntry* e) -> std::uint64_t& {
    return sizes[static_cast<std::size_t>(e - entries.data())];
  };
  // Notes the file as the reading found it; none when it has no diff of its own.
  const auto look_at = [&](const StatusEntry* e) -> std::optional<FileStamp> {
    const FileStamp stamp = stamp_of(repo, e->path);
    out.new_files.emplace_back(e->path, stamp);
    if (racy(stamp, started)) out.reusable = false;
    if (!has_own_diff(stamp) || base::ends_with(e->path, "/")) return std::nullopt;
    size_of(e) = stamp.size;
    return stamp;
  };
  for (std::size_t round = 0; pos < untracked.size() && diff.size < services::kOutputCap;) {
    const std::size_t need = (services::kOutputCap - diff.size) << std::min<std::size_t>(round, 20);
    std::vector<const StatusEntry*> batch;
    std::optional<std::pair<const StatusEntry*, std::uint64_t>> big;
    std::size_t least = 0;
    for (; pos < untracked.size() && least < need && !big; ++pos) {
      const StatusEntry* e = untracked[pos];
      const auto stamp = look_at(e);
      if (!stamp) continue;
      if (too_big_to_show(*stamp)) {
        big.emplace(e, stamp->size);
        continue;
      }
      batch.push_back(e);
      least += round == 0 ? likely_new_file_diff(e->path, *stamp) : least_new_file_diff(e->path);
    }
    if (!batch.empty()) {
      const auto done = sorted ? append_together(repo, batch, diff, unread) : std::nullopt;
      const std::size_t from = done.value_or(0);
      if (from < batch.size()) {
        append_one_by_one(repo, {batch.begin() + static_cast<std::ptrdiff_t>(from), batch.end()},
                          diff, unread);
      }
      ++round;
    }
    if (big && diff.size < services::kOutputCap) {
      const std::string block = big_new_file_block(big->first->path, big->second);
      diff.append(block, block.size());
      shown_by_size.insert(big->first->path);
    } else if (big) {
      unread.push_back(big->first);
    }
  }
  // The files never looked at are only measured: their sizes say how much
  // of the change the diff leaves out.
  for (; pos < untracked.size(); ++pos) {
    if (look_at(untracked[pos])) unread.push_back(untracked[pos]);
  }
  UnreadFiles left_out;
  for (const StatusEntry* e : unread) {
    ++left_out.files;
    left_out.bytes += size_of(e);
  }
  out.text = services::cap_output(diff);
  // Every changed path may have a block: the ones past the cut are named.
  out.cut = diff_cut(diff, entry_paths(entries), left_out);

  // What each path holds as shown, for the commit to take exactly that. A new
  // file whose bytes were not read is known by its stat data alone.
  std::unordered_set<std::string> not_read = std::move(shown_by_size);
  for (const StatusEntry* e : unread) not_read.insert(e->path);
  std::vector<std::string> paths;
  for (const auto& e : entries) {
    paths.push_back(e.path);
    if (!e.orig_path.empty()) paths.push_back(e.orig_path);
  }
  // Where git cannot say (a path it refuses to hash), nothing is recorded
  // and the commit judges the rows by their kind alone.
  if (auto shown = contents_now(repo, paths, not_read); shown.ok()) {
    // A file that changed while it was read may hold other bytes than its diff.
    for (const auto* files : {&out.tracked_files, &out.new_files}) {
      for (const auto& [path, stamp] : *files) {
        if (!not_read.contains(path) && stamp_of(repo, path) != stamp) (*shown)[path] = kUnsure;
      }
    }
    std::unordered_set<std::string_view> listed;
    for (const auto& p : paths) {
      if (listed.insert(p).second) out.shown.emplace_back(p, (*shown)[p]);
    }
  }
  return out;
}

Result<std::string> collect_working_diff(const std::string& repo,
                                         const std::vector<StatusEntry>& entries) {
  auto read = read_working_diff(repo, entries);
  if (!read.ok()) return err(read.error());
  return std::move(read->text);
}

std::string file_note_line(const StatusEntry& entry) {
  return format("{}\t{}", entry.path, services::change_kind_from_status(entry));
}

std::string change_list_line(const StatusEntry& entry) {
  std::string kind = services::change_kind_from_status(entry);
  if (kind.size() < 9) kind.append(9 - kind.size(), ' ');
  return format("  {} {}", kind, base::readable_path(entry.path));
}

std::vector<StatusEntry> untracked_paths(const std::vector<StatusEntry>& entries) {
  std::vector<StatusEntry> out;
  for (const auto& e : entries) {
    if (is_untracked(e)) out.push_back(e);
  }
  return out;
}

std::vector<FileItem> file_items_from_status(const std::vector<StatusEntry>& entries) {
  std::vector<FileItem> items;
  items.reserve(entries.size());
  for (const auto& e : entries) {
    items.push_back(FileItem{e.path, base::readable_path(e.path),
                             services::change_kind_from_status(e), true, e.orig_path});
  }
  return items;
}

FileNotes::FileNotes(const std::map<std::string, std::string>& vars) {
  auto it = vars.find("file_notes");
  if (it == vars.end()) return;
  // A path may hold a tab, a kind never does: the last tab ends the path.
  for (const auto& record : nul_separated(it->second)) {
    const std::size_t tab = record.rfind('\t');
    if (tab != std::string::npos) kinds_[record.substr(0, tab)].push_back(record.substr(tab + 1));
  }
}

std::string FileNotes::kind_of(const std::string& path) const { return kind_of(path, 0); }

std::string FileNotes::kind_of(const std::string& path, std::size_t occurrence) const {
  auto it = kinds_.find(path);
  if (it == kinds_.end()) return "modified";
  return occurrence < it->second.size() ? it->second[occurrence] : it->second.front();
}

std::string file_note_for_path(const std::map<std::string, std::string>& vars,
                               const std::string& path) {
  return FileNotes(vars).kind_of(path);
}

Result<std::optional<std::string>> scan_refusal(const std::string& repo) {
  auto busy = services::operation_in_progress_at(repo);
  if (!busy.ok()) return err(busy.error());
  if (*busy) return *busy;
  // Nothing to compare with, and the commit would refuse too. Any other
  // failure to read HEAD is the scan's own to report.
  if (auto head = head_commit(repo); !head.ok() && head.error() == kNoCommitsYet) {
    return std::optional<std::string>(kNoCommitsYet);
  }
  return std::optional<std::string>();
}

StepOutcome run_scan_changes(const std::string& repo, const RunState& state) {
  // The commit would refuse: said here, before the user reviews anything.
  auto refusal = scan_refusal(repo);
  if (!refusal.ok()) return outcome_from_message(refusal.error());
  if (*refusal) return outcome_from_message(**refusal);
  auto branch = services::current_branch(repo);
  if (!branch.ok()) return outcome_from_message(branch.error());
  auto listed = working_tree_files(repo);
  if (!listed.ok()) return outcome_from_message(listed.error());
  if (listed->empty()) return scan_clean_tree(repo, *branch, state);
  const auto& entries = *listed;

  // The approval's reading, when the tree still holds what it read.
  auto diff = read_working_diff(repo, entries, state.working_diff.get());
  if (!diff.ok()) return outcome_from_message(diff.error());
  const std::string& stat_text = diff->stat;

  std::vector<std::string> notes, changes;
  for (const auto& e : entries) {
    notes.push_back(file_note_line(e));
    changes.push_back(change_list_line(e));
  }

  StepDone d;
  d.summary = format("{} file(s) changed on {}", entries.size(), branch_shown(*branch));
  d.detail = format("branch: {}\n\n{}\n\n{}\n", branch_shown(*branch), stat_text,
                    base::join(changes, "\n"));
  d.artifacts = {
      {"branch", *branch},
      {"stat", stat_text},
      {"diff", std::move(diff->text)},
      {"commit_paths", nul_joined(entry_paths(entries))},
      {"file_notes", nul_joined(notes)},
      {"untracked", nul_joined(entry_paths(untracked_paths(entries)))},
      {kDiffCut, cut_artifact(diff->cut.get())},
      {kShownContent, shown_artifact(diff->shown)},
  };
  d.diff_cut = diff->cut;
  d.files = file_items_from_status(entries);
  return d;
}

}  // namespace quenlith::flow
