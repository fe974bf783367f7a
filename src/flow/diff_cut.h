#pragma once

// What a diff cut at the output cap leaves out, for the words shown around
// it and for the model's note. Reads only what is already held: the start of
// the diff that cap_output keeps, and the list of every file the diff is of.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "flow/step_types.h"
#include "services/process.h"

namespace quenlith::flow {

// New files left out of a diff unread, and their sizes added up.
struct UnreadFiles {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// None for a diff within the cap with no file left unread. Otherwise the
// bytes shown of those read, the unread files, the file whose block the cut
// falls in, and, of `paths` (every file of the diff, each as its block names
// it), the ones with no block in what is shown, in their order.
std::shared_ptr<const DiffCut> diff_cut(const services::KeptText& diff,
                                        const std::vector<std::string>& paths,
                                        UnreadFiles unread = {});

// diff_cut of the diff of `range` in `repo`, whose files git lists again by
// name: one more command, run only for a diff past the cap.
std::shared_ptr<const DiffCut> range_diff_cut(const std::string& repo, const std::string& range,
                                              const services::KeptText& diff);

// A cut as a run's artifact, for the steps after the one that read the diff:
// its fields NUL-separated (a path may hold any other byte). Empty for none.
std::string cut_artifact(const DiffCut* cut);
// The cut an artifact holds; none for an empty or unreadable one.
std::shared_ptr<const DiffCut> cut_from_artifact(std::string_view text);

// Marks each row whose diff `cut` left out or cut short (FileItem::unseen),
// and each whose block in `diff` is only our note of a file too big to show;
// the others are left unmarked.
void mark_unseen_rows(std::vector<FileItem>& rows, const DiffCut* cut, std::string_view diff = {});

// What a model given a cut diff is told before it: that the diff is cut,
// how much of it it sees, the file it sees only in part and the files it
// does not see. Empty for none.
std::string cut_note_for_model(const DiffCut* cut);

}  // namespace quenlith::flow
