#pragma once

// Every git, gh and az command line the system starts, built in one place so
// callers and tests share the exact argument vectors. Names that come from
// outside (a forge, a model, the user) are passed as separate arguments and,
// where git could read them as options, after "--" or "--end-of-options", or
// checked by the caller.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace quenlith::services {

// The most standard output an answer may have unless its command says
// otherwise. A real one (a status, thirty pull requests with their checks) is
// well under it; every byte held costs time to read and memory to keep.
inline constexpr std::size_t kAnswerStop = std::size_t{16} << 20;

struct Command {
  std::string program;
  std::vector<std::string> args;
  // Bytes written to the program's standard input; empty for none.
  std::string input = {};
  // "NAME=value" pairs set for this child only, over the application's own
  // environment, which no thread may change once workers run.
  std::vector<std::string> env = {};
  // What the caller reads of standard output, whatever the program: an
  // answer, held up to `answer_stop` bytes (a longer one is refused and the
  // command let go), or only a complaint, of which only the end is held for
  // a failure to quote.
  enum class Reads : unsigned char { Answer, Complaint };
  Reads reads = Reads::Answer;
  std::size_t answer_stop = kAnswerStop;
  // Past this the command is ended, with every process it started, and
  // fails saying so; 0 for none. Only for reads, which are safe to stop.
  std::chrono::milliseconds time_limit{0};
  bool operator==(const Command&) const = default;
};

// `c` run on `index_file`, a copy of a repository's index, in place of the
// index itself. Writing a copy of a split index must not expire the shared
// index that the repository's own index names.
Command on_index_copy(Command c, const std::string& index_file);

namespace cmd {

// --- git: queries ---
Command git_remote_origin_url();
Command git_rev_parse_verify(const std::string& ref);
Command git_rev_parse_verify_quiet(const std::string& ref);
Command git_symbolic_ref_origin_head();
Command git_branch_show_current();
// The status, NUL-separated. With `every_file`, each untracked file on its
// own, none folded into its folder; without, the user's config decides.
Command git_status_porcelain_z(bool every_file);
// The user's status.showUntrackedFiles, when set.
Command git_config_show_untracked();
// What the index holds against HEAD and the working tree against the index,
// path by path with submodule states, every untracked file on its own.
Command git_status_index_check();
// Where this worktree's index file lives.
Command git_index_path();
// "git version 2.39.5".
Command git_version();
Command git_rev_parse_short_head();
Command git_rev_parse_short(const std::string& commit);
// The full name of every object whose name starts with the hex `prefix`,
// one a line: refs are never looked at, so no tag named like it stands in.
Command git_objects_named_like(const std::string& prefix);
// "{full name} {type}" for each object named on a line of `names`.
Command git_object_types(const std::string& names);
// The user's core.fileMode as "true" or "false", when set.
Command git_config_file_mode();
Command git_rev_list_count(const std::string& range);
Command git_rev_list_left_right_upstream();
Command git_describe_tags(const std::string& ref);
Command git_log_subjects(const std::string& range);
Command git_branch_names();
// The repository's remotes, one name a line.
Command git_remote_names();
// "true" or "false": whether the repository is a shallow clone.
Command git_is_shallow();
// The best common ancestor of two commits; exit 1 with nothing printed when
// they have none that git holds.
Command git_merge_base(const std::string& left, const std::string& right);
// The full names of the refs that each pattern names or holds below it
// ("refs/heads/feat" gives refs/heads/feat and refs/heads/feat/x), one a line.
Command git_refs_named(const std::vector<std::string>& patterns);

// --- git: diffs ---
Command git_diff_head_stat();
Command git_diff_head_unified();
Command git_diff_no_index(const std::string& path);
// New files diffed against nothing in one process: intent-to-add entries in
// an index of their own (`index_file`, which must not be the repository's),
// with the one object that marking writes kept in `object_dir`. The paths go
// on standard input, each ended by a NUL, and are taken literally.
Command git_add_intent_to_add(const std::string& index_file, const std::string& object_dir,
                              const std::vector<std::string>& paths);
// Every entry of that index against the working tree: each new file as
// `git_diff_no_index` shows it, in the index's (byte) order.
Command git_diff_intent_to_add(const std::string& index_file, const std::string& object_dir);
Command git_diff_stat(const std::string& range);
Command git_diff_unified(const std::string& range);
// The paths the diff of `range` shows, in its order, each ended by a NUL.
Command git_diff_names(const std::string& range);

// --- git: changes ---
Command git_checkout_new_branch(const std::string& name);
// Puts the paths' index entries back as HEAD has them. The paths go on
// standard input, each ended by a NUL and kept byte for byte: a new folder of
// 50,000 files does not fit in an argument list. Not `restore --staged`,
// which runs the user's post-checkout hook.
Command git_reset_paths(const std::vector<std::string>& paths);
// Puts each path in the index as the working tree has it (its deletion when
// it is gone), by exact name: "docs" names the file, never a folder's files.
Command git_update_index(const std::vector<std::string>& paths);
// The same, each object hashed but not written: what a commit would take
// of the paths now, learnt without storing anything.
Command git_update_index_hash_only(const std::vector<std::string>& paths);
// Every entry of the index: "mode object stage\tpath", NUL-ended.
Command git_ls_files_stage();
// Names in the summary quoted as the status quotes them, so the log can show
// them as the file list does.
// The approved texts go in as they are: the user's commit.cleanup must not
// strip a subject that starts with "#". The message goes on standard input,
// the subject and the body as two -m would give them.
Command git_commit(const std::string& subject, const std::string& body);
// Where HEAD points: "refs/heads/{branch}", or a failure when it is detached.
Command git_symbolic_ref_head();
Command git_set_symbolic_head(const std::string& ref);
// Moves `ref` to `new_oid` only while it is at `old_oid`; HEAD itself, not
// its branch, with `no_deref`.
Command git_update_ref(const std::string& ref, const std::string& new_oid,
                       const std::string& old_oid, bool no_deref);
Command git_write_tree();
// What changed between two commits or trees, path by path, NUL-separated,
// with full object names.
Command git_diff_tree_raw(const std::string& from, const std::string& to);
// Sets index entries from "mode object\tpath" records, each ended by a NUL
// (mode 0 removes the path).
Command git_update_index_info(const std::string& records);
// Reads the stat data of every entry again; nothing is staged.
Command git_refresh_index();
Command git_push_upstream(const std::string& branch);
Command git_fetch_origin(const std::string& base, const std::string& head);
// Origin's `base` as git_fetch_origin fetches it, and the head GitHub keeps
// for pull request `number` (a fork's branch is not on origin), into
// FETCH_HEAD only.
Command git_fetch_origin_pull(const std::string& base, const std::string& number);
// What origin's `ref` points at now, read from origin without fetching.
Command git_ls_remote_origin(const std::string& ref);
// To the local branch `branch`; the second creates it from origin's
// branch of that name, tracking it.
Command git_switch(const std::string& branch);
Command git_switch_new_tracking(const std::string& branch);
Command git_pull_ff_only();
// "-d": git refuses an unmerged or checked-out branch.
Command git_branch_delete(const std::string& name);
// Deletes `ref` only while it still points at `old_oid`.
Command git_update_ref_delete(const std::string& ref, const std::string& old_oid);
// The tracking settings of a branch, which "git branch -D" drops with it.
Command git_config_remove_branch_section(const std::string& name);
Command git_worktree_list_porcelain();
// The repository's own git folder, shared by every worktree, as an absolute path.
Command git_common_dir();

// --- gh ---
inline constexpr const char* kGhPrFields =
    "number,title,url,state,statusCheckRollup,changedFiles,additions,deletions,commits";
inline constexpr const char* kGhBranchPrFields = "number,title,state,headRefName,headRefOid";
// With where the head lives: a fork's branch is not origin's.
inline constexpr const char* kGhFindPrFields =
    "number,title,url,state,baseRefName,headRefName,isDraft,headRefOid,isCrossRepository";
// The head commit comes with the checks, so they can be tied to it.
inline constexpr const char* kGhChecksFields =
    "statusCheckRollup,mergeable,mergeStateStatus,headRefOid";

// The body (or description) is written to the tool's standard input.
Command gh_pr_create(const std::string& base, const std::string& head, const std::string& title,
                     const std::string& body);
Command gh_pr_view_current();                     // probe: the current branch's pull request
Command gh_pr_list_open();                        // probe: every open pull request
Command gh_pr_list_all_for_branches();            // branches dialog
Command gh_pr_view_find(const std::string& sel);  // find_pr; sel may be empty
Command gh_pr_view_checks(const std::string& number);
// The branch the pull request merges into, its head, whether it merged and
// with which commit, and whether it conflicts with its base, as they are now.
Command gh_pr_view_merge_state(const std::string& number);
// Whether the pull request waits in a merge queue or is set to merge
// automatically: GitHub's API says so whatever gh's version, `pr view` does
// not. The origin's owner and name are filled in by gh.
Command gh_pr_merge_waits(const std::string& number);
Command gh_run_view_log_failed(const std::string& job_id);
// With "--match-head-commit" when the reviewed head is known, so a commit
// pushed after the review makes gh refuse instead of merging it unseen.
Command gh_pr_merge_squash(const std::string& number, const std::string& head_sha);
Command gh_pr_close(const std::string& number, const std::string& comment);
Command gh_version();
// The sign-in for `host` alone (gh's own report, on standard error); every
// host gh knows when it is empty.
Command gh_auth_status(const std::string& host);

// --- az ---
Command az_pr_create(const std::string& source, const std::string& target, const std::string& title,
                     const std::string& description);
Command az_pr_list_active_for_branch(const std::string& branch);
Command az_pr_list_active();
Command az_pr_show(const std::string& id);
// Completes the pull request only while its source ends at the commit the
// body names: the server refuses it otherwise. The body is read from
// `body_file`, a file of ours; the ids are the project's and repository's.
Command az_pr_complete_pinned(const std::string& id, const std::string& project,
                              const std::string& repository, const std::string& body_file);
Command az_version();
Command az_extension_show_devops();
Command az_extension_add_devops();
Command az_account_user();
Command az_repos_list();

}  // namespace cmd
}  // namespace quenlith::services
