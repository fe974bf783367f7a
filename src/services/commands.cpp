#include "services/commands.h"

#include "base/text.h"

namespace quenlith::services {

Command on_index_copy(Command c, const std::string& index_file) {
  c.env.push_back("GIT_INDEX_FILE=" + index_file);
  // An option, not GIT_CONFIG_COUNT, which a git before 2.31 ignores without
  // a word; git hands it on to the git commands of the hooks it runs too.
  c.args.insert(c.args.begin(), {"-c", "splitIndex.sharedIndexExpire=never"});
  return c;
}

namespace cmd {

namespace {
Command git(std::vector<std::string> args) { return {"git", std::move(args)}; }
Command gh(std::vector<std::string> args) { return {"gh", std::move(args)}; }
Command az(std::vector<std::string> args) { return {"az", std::move(args)}; }

// Paths from the status or the user's choices are names, never patterns:
// "[id].tsx" must not also match "i.tsx".
Command git_literal(std::vector<std::string> args) {
  args.insert(args.begin(), "--literal-pathspecs");
  return git(std::move(args));
}

Command with_pathspec_input(Command c, const std::vector<std::string>& paths) {
  c.args.push_back("--pathspec-from-file=-");
  c.args.push_back("--pathspec-file-nul");
  for (const auto& p : paths) {
    c.input += p;
    c.input += '\0';
  }
  return c;
}

// A diff we parse, show or send to the model: no colour, no external diff
// program and no textconv filter (what is shown is the bytes a commit takes),
// whatever the user's config says, and unusual names quoted the way the
// status reader undoes. The prefixes are named because diff.noprefix and
// diff.mnemonicPrefix change them, and the parser strips exactly "a/" and "b/".
Command git_diff(std::vector<std::string> rest) {
  std::vector<std::string> args = {"-c",
                                   "core.quotePath=true",
                                   "diff",
                                   "--no-color",
                                   "--no-ext-diff",
                                   "--no-textconv",
                                   "--src-prefix=a/",
                                   "--dst-prefix=b/"};
  args.insert(args.end(), rest.begin(), rest.end());
  return git(std::move(args));
}

// A listing of every path of a tree or every commit of a history: half a
// million new files, or a million subjects, are real cases, so it may run
// past the usual stop.
constexpr std::size_t kListingStop = std::size_t{256} << 20;

Command listing(Command c) {
  c.answer_stop = kListingStop;
  return c;
}

// A command run for what it does: its standard output is never used, only
// the end a failure quotes.
Command action(Command c) {
  c.reads = Command::Reads::Complaint;
  return c;
}

Command on_private_index(Command c, const std::string& index_file, const std::string& object_dir) {
  c = on_index_copy(std::move(c), index_file);
  c.env.push_back("GIT_OBJECT_DIRECTORY=" + object_dir);
  return c;
}
}  // namespace

Command git_remote_origin_url() { return git({"remote", "get-url", "origin"}); }
Command git_rev_parse_verify(const std::string& ref) { return git({"rev-parse", "--verify", ref}); }
Command git_rev_parse_verify_quiet(const std::string& ref) {
  return git({"rev-parse", "--verify", "--quiet", ref});
}
// In full: a short name is made longer ("remotes/origin/main") when a tag or
// a branch of the same short name exists.
Command git_symbolic_ref_origin_head() { return git({"symbolic-ref", "refs/remotes/origin/HEAD"}); }
Command git_branch_show_current() { return git({"branch", "--show-current"}); }
// Reading the status never writes the index: a status refreshes it under
// the index's lock when file times changed, and the user's own `git add` or
// commit meeting that lock fails. The sidebar's probes run this in the
// background, in repositories the user is working in.
Command git_status_porcelain_z(bool every_file) {
  Command c = listing(git({"status", "--porcelain", "-z"}));
  c.env.push_back("GIT_OPTIONAL_LOCKS=0");
  if (every_file) c.args.push_back("--untracked-files=all");
  return c;
}
Command git_config_show_untracked() {
  return git({"config", "--get", "status.showUntrackedFiles"});
}
Command git_status_index_check() {
  return listing(git({"status", "--porcelain=v2", "-z", "--untracked-files=all", "--no-renames",
                      "--ignore-submodules=none"}));
}
// Relative to the folder git runs in, or absolute: "--path-format" is 2.31's,
// and an older git prints it back as if it were a path.
Command git_index_path() { return git({"rev-parse", "--git-path", "index"}); }
Command git_version() { return git({"--version"}); }
Command git_rev_parse_short_head() { return git({"rev-parse", "--short", "HEAD"}); }
Command git_rev_parse_short(const std::string& commit) {
  return git({"rev-parse", "--short", "--end-of-options", commit});
}
Command git_objects_named_like(const std::string& prefix) {
  return listing(git({"rev-parse", "--disambiguate=" + prefix}));
}
Command git_object_types(const std::string& names) {
  Command c = listing(git({"cat-file", "--batch-check=%(objectname) %(objecttype)"}));
  c.input = names;
  return c;
}
Command git_config_file_mode() { return git({"config", "--type=bool", "--get", "core.fileMode"}); }
// "--end-of-options" before every ref: a base typed or hand-edited as
// "--output=FILE" must stay a (missing) ref, not become an option.
Command git_rev_list_count(const std::string& range) {
  return git({"rev-list", "--count", "--end-of-options", range});
}
Command git_rev_list_left_right_upstream() {
  return git({"rev-list", "--left-right", "--count", "@{u}...HEAD"});
}
Command git_describe_tags(const std::string& ref) {
  return git({"describe", "--tags", "--abbrev=0", "--end-of-options", ref});
}
Command git_log_subjects(const std::string& range) {
  // A long history: a million subjects are tens of megabytes.
  return listing(git({"log", "--format=%s", "--end-of-options", range}));
}
// Full names: git shortens "refs/heads/main" to "heads/main" when a tag
// "main" exists, and that would name no branch.
Command git_branch_names() { return git({"branch", "--format=%(refname)"}); }
Command git_remote_names() { return git({"remote"}); }
Command git_is_shallow() { return git({"rev-parse", "--is-shallow-repository"}); }
Command git_merge_base(const std::string& left, const std::string& right) {
  return git({"merge-base", "--end-of-options", left, right});
}
Command git_refs_named(const std::vector<std::string>& patterns) {
  Command c = git({"for-each-ref", "--format=%(refname)"});
  c.args.insert(c.args.end(), patterns.begin(), patterns.end());
  return c;
}

Command git_diff_head_stat() { return git_diff({"HEAD", "--stat"}); }
// No renames: each block is one path, as each row of the file list is,
// whatever rename detection the user's status and diff settings choose.
Command git_diff_head_unified() { return git_diff({"HEAD", "--no-renames", "--unified=3"}); }
Command git_diff_no_index(const std::string& path) {
  Command c = git_diff({"--no-index", "--unified=3"});
  c.args.insert(c.args.end(), {"--", "/dev/null", path});
  return c;
}
// The user's core.fileMode: the mode shown is the one the commit's staging
// gives the file.
Command git_add_intent_to_add(const std::string& index_file, const std::string& object_dir,
                              const std::vector<std::string>& paths) {
  return on_private_index(
      with_pathspec_input(git_literal({"add", "--intent-to-add", "--force"}), paths), index_file,
      object_dir);
}
// No renames: a new file must not pair with another; "-O/dev/null": the
// user's diff.orderFile must not reorder the files.
Command git_diff_intent_to_add(const std::string& index_file, const std::string& object_dir) {
  return on_private_index(git_diff({"--no-renames", "-O/dev/null", "--unified=3"}), index_file,
                          object_dir);
}
Command git_diff_stat(const std::string& range) { return git_diff({range, "--stat"}); }
Command git_diff_unified(const std::string& range) { return git_diff({range, "--unified=3"}); }
Command git_diff_names(const std::string& range) { return git_diff({"--name-only", "-z", range}); }

Command git_checkout_new_branch(const std::string& name) { return git({"checkout", "-b", name}); }
Command git_reset_paths(const std::vector<std::string>& paths) {
  return action(with_pathspec_input(git_literal({"reset", "-q"}), paths));
}
Command git_update_index(const std::vector<std::string>& paths) {
  Command c = action(git({"update-index", "--add", "--remove", "-z", "--stdin"}));
  for (const auto& p : paths) {
    c.input += p;
    c.input += '\0';
  }
  return c;
}
Command git_update_index_hash_only(const std::vector<std::string>& paths) {
  Command c = git_update_index(paths);
  c.args.insert(c.args.begin() + 3, "--info-only");
  return c;
}
Command git_ls_files_stage() { return listing(git({"ls-files", "--stage", "-z"})); }
// What git prints of a commit names each file it creates or deletes: for a
// big new folder, a listing.
Command git_commit(const std::string& subject, const std::string& body) {
  // On standard input: a model's body may run far past what an argument
  // list holds. Joined as git joins two -m: each a paragraph ending a line.
  Command c =
      listing(git({"-c", "core.quotePath=true", "commit", "--cleanup=verbatim", "-F", "-"}));
  const auto paragraph = [&](const std::string& text) {
    if (!c.input.empty()) c.input += '\n';
    c.input += text;
    if (!c.input.empty() && c.input.back() != '\n') c.input += '\n';
  };
  paragraph(subject);
  if (!base::is_blank(body)) paragraph(body);
  return c;
}
Command git_symbolic_ref_head() { return git({"symbolic-ref", "-q", "HEAD"}); }
Command git_set_symbolic_head(const std::string& ref) { return git({"symbolic-ref", "HEAD", ref}); }
Command git_update_ref(const std::string& ref, const std::string& new_oid,
                       const std::string& old_oid, bool no_deref) {
  Command c = git({"update-ref"});
  if (no_deref) c.args.push_back("--no-deref");
  c.args.insert(c.args.end(), {"--end-of-options", ref, new_oid, old_oid});
  return c;
}
Command git_write_tree() { return git({"write-tree"}); }
Command git_diff_tree_raw(const std::string& from, const std::string& to) {
  return listing(git({"diff-tree", "-r", "-z", "--no-renames", "--no-abbrev", "--raw",
                      "--end-of-options", from, to}));
}
Command git_update_index_info(const std::string& records) {
  Command c = git({"update-index", "-z", "--index-info"});
  c.input = records;
  return c;
}
Command git_refresh_index() { return git({"update-index", "-q", "--refresh"}); }
// The branch by its full name on both sides: a tag of the same name is never
// pushed in its place, nor taken on origin for the branch.
Command git_push_upstream(const std::string& branch) {
  const std::string ref = "refs/heads/" + branch;
  return git({"push", "-u", "--end-of-options", "origin", ref + ":" + ref});
}
// Origin's branches by their full names: origin's tag "main" would otherwise
// be fetched in place of its branch main, leaving origin/main where it was.
// Each into its own remote-tracking ref, named here: a clone of one branch
// (--single-branch, --depth) has no configured place for the other, and
// would leave it unfetched or where a fetch by hand left it.
namespace {
std::string into_origin(const std::string& branch) {
  return "+refs/heads/" + branch + ":refs/remotes/origin/" + branch;
}
}  // namespace
Command git_fetch_origin(const std::string& base, const std::string& head) {
  return action(git({"fetch", "origin", into_origin(base), into_origin(head)}));
}
Command git_fetch_origin_pull(const std::string& base, const std::string& number) {
  return action(git({"fetch", "origin", into_origin(base), "refs/pull/" + number + "/head"}));
}
Command git_ls_remote_origin(const std::string& ref) { return git({"ls-remote", "origin", ref}); }
// switch takes a branch and nothing else: a tag or a file of that name is
// never checked out in its place, and HEAD never ends detached.
Command git_switch(const std::string& branch) {
  return git({"switch", "--no-guess", "--end-of-options", branch});
}
Command git_switch_new_tracking(const std::string& branch) {
  return git({"switch", "--no-guess", "--create", branch, "--track", "--end-of-options",
              "refs/remotes/origin/" + branch});
}
// The fast-forward's diffstat is shown; color.diff decides its colour.
Command git_pull_ff_only() { return git({"-c", "color.diff=never", "pull", "--ff-only"}); }
Command git_branch_delete(const std::string& name) {
  return git({"branch", "-d", "--end-of-options", name});
}
Command git_update_ref_delete(const std::string& ref, const std::string& old_oid) {
  return git({"update-ref", "-d", "--end-of-options", ref, old_oid});
}
Command git_config_remove_branch_section(const std::string& name) {
  return action(git({"config", "--remove-section", "branch." + name}));
}
Command git_worktree_list_porcelain() { return git({"worktree", "list", "--porcelain"}); }
Command git_common_dir() { return git({"rev-parse", "--git-common-dir"}); }

// The body goes on standard input: a long one does not fit in an argument.
Command gh_pr_create(const std::string& base, const std::string& head, const std::string& title,
                     const std::string& body) {
  Command c =
      gh({"pr", "create", "--base", base, "--head", head, "--title", title, "--body-file", "-"});
  c.input = body;
  return c;
}
Command gh_pr_view_current() { return gh({"pr", "view", "--json", kGhPrFields}); }
Command gh_pr_list_open() { return gh({"pr", "list", "--state", "open", "--json", kGhPrFields}); }
Command gh_pr_list_all_for_branches() {
  return gh({"pr", "list", "--state", "all", "--limit", "200", "--json", kGhBranchPrFields});
}
Command gh_pr_view_find(const std::string& sel) {
  Command c = gh({"pr", "view"});
  if (!sel.empty()) c.args.push_back(sel);
  c.args.push_back("--json");
  c.args.push_back(kGhFindPrFields);
  return c;
}
Command gh_pr_view_checks(const std::string& number) {
  return gh({"pr", "view", number, "--json", kGhChecksFields});
}
Command gh_pr_view_merge_state(const std::string& number) {
  return gh({"pr", "view", number, "--json",
             "baseRefName,state,mergeCommit,headRefOid,mergeable,mergeStateStatus"});
}
Command gh_pr_merge_waits(const std::string& number) {
  return gh(
      {"api", "graphql", "-f",
       "query=query($owner:String!,$name:String!,$number:Int!){repository(owner:$owner,"
       "name:$name){pullRequest(number:$number){isInMergeQueue autoMergeRequest{enabledAt}}}}",
       "-F", "owner={owner}", "-F", "name={repo}", "-F", "number=" + number});
}
Command gh_run_view_log_failed(const std::string& job_id) {
  return gh({"run", "view", "--job", job_id, "--log-failed"});
}
Command gh_pr_merge_squash(const std::string& number, const std::string& head_sha) {
  Command c = gh({"pr", "merge", number, "--squash", "--delete-branch"});
  if (!head_sha.empty()) {
    c.args.push_back("--match-head-commit");
    c.args.push_back(head_sha);
  }
  return c;
}
Command gh_pr_close(const std::string& number, const std::string& comment) {
  return gh({"pr", "close", number, "--comment", comment});
}
Command gh_version() { return gh({"--version"}); }
Command gh_auth_status(const std::string& host) {
  Command c = gh({"auth", "status"});
  if (!host.empty()) {
    c.args.push_back("--hostname");
    c.args.push_back(host);
  }
  return c;
}

// az reads an argument "@-" from standard input: the description goes there,
// where its length does not matter and no "@" in it is taken for a file.
Command az_pr_create(const std::string& source, const std::string& target, const std::string& title,
                     const std::string& description) {
  // Texts from outside are joined to their option: az reads a separate value
  // that starts with "-" as an option of its own.
  Command c = az({"repos", "pr", "create", "--source-branch=" + source, "--target-branch=" + target,
                  "--title=" + title, "--description", "@-", "--output", "json"});
  c.input = description;
  return c;
}
Command az_pr_list_active_for_branch(const std::string& branch) {
  return az({"repos", "pr", "list", "--source-branch=" + branch, "--status", "active", "--output",
             "json"});
}
Command az_pr_list_active() {
  return az({"repos", "pr", "list", "--status", "active", "--output", "json"});
}
Command az_pr_show(const std::string& id) {
  return az({"repos", "pr", "show", "--id", id, "--output", "json"});
}
Command az_pr_complete_pinned(const std::string& id, const std::string& project,
                              const std::string& repository, const std::string& body_file) {
  return az({"devops", "invoke", "--area", "git", "--resource", "pullRequests",
             "--route-parameters", "project=" + project, "repositoryId=" + repository,
             "pullRequestId=" + id, "--http-method", "PATCH", "--api-version", "6.0", "--in-file",
             body_file, "--output", "none"});
}
Command az_version() { return az({"version"}); }
Command az_extension_show_devops() { return az({"extension", "show", "--name", "azure-devops"}); }
Command az_extension_add_devops() { return az({"extension", "add", "--name", "azure-devops"}); }
Command az_account_user() { return az({"account", "show", "--query", "user.name", "-o", "tsv"}); }
Command az_repos_list() { return az({"repos", "list", "--output", "none"}); }

}  // namespace cmd
}  // namespace quenlith::services
