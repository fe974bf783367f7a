#pragma once

// Counts a commit as under way for its whole life (see commits_under_way).

namespace quenlith::flow {

class CommitUnderWay {
 public:
  CommitUnderWay();
  ~CommitUnderWay();
  CommitUnderWay(const CommitUnderWay&) = delete;
  CommitUnderWay& operator=(const CommitUnderWay&) = delete;
};

}  // namespace quenlith::flow
