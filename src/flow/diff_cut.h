#pragma once

// What a diff cut at the output cap leaves out, for the words shown around
// it and for the model's note. Reads only what is already held: the start of
// the diff that cap_output keeps, and the list of every file the diff is of.

#include <string>
#include <vector>

#include "flow/step_types.h"
#include "services/process.h"

namespace quenlith::flow {

// None for a diff within the cap. Otherwise the bytes shown of the whole,
// the file whose block the cut falls in, and, of `paths` (every file of the
// diff, each as its block names it), the ones with no block in what is
// shown, in their order.
std::shared_ptr<const DiffCut> diff_cut(const services::KeptText& diff,
                                        const std::vector<std::string>& paths);

// diff_cut of the diff of `range` in `repo`, whose files git lists again by
// name: one more command, run only for a diff past the cap.
std::shared_ptr<const DiffCut> range_diff_cut(const std::string& repo, const std::string& range,
                                              const services::KeptText& diff);

}  // namespace quenlith::flow
