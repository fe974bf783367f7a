#include "flow/ci_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/fixtures.h"

namespace quenlith::flow {
namespace {

namespace fs = std::filesystem;

const fs::path kData = fs::path(QN_SOURCE_DIR) / "tests" / "flow" / "data";
const std::string kStamp = "2024-05-01T10:00:00.0000000Z";

// The excerpt of data/failed_job.log: colours, stamps, the byte-order mark,
// group and warning lines gone, the error marker removed.
const std::string kFixtureExcerpt =
    "Ubuntu 22.04\n"
    "ctest --output-on-failure\n"
    "1/2 Test #1: parser ......   Passed    0.01 sec\n"
    "2/2 Test #2: merge .......***Failed    0.02 sec\n"
    "Process completed with exit code 8.";

struct Case {
  std::string input;
  std::optional<std::string> want;
};

TEST(JobIdFromUrl, TakesOnlyDigitsAfterTheLastJobSegment) {
  const std::vector<Case> cases = {
      {"https://github.com/o/r/actions/runs/9/job/123", "123"},
      {"https://github.com/o/r/actions/runs/9/job/12/job/34", "34"},
      {"https://github.com/o/r/actions/runs/9/job/123?pr=4", std::nullopt},
      {"https://github.com/o/r/actions/runs/9/job/123/", std::nullopt},
      {"https://github.com/o/r/actions/runs/9/job/", std::nullopt},
      {"https://github.com/o/r/actions/runs/9/job/12a", std::nullopt},
      {"https://github.com/o/r/actions/runs/9/job/\xD9\xA1\xD9\xA2",
       std::nullopt},  // Arabic digits
      {"https://ci.example.com/build/5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(job_id_from_url(c.input), c.want) << c.input;
}

TEST(StripAnsi, DropsEscapeSequencesAndKeepsEverythingElse) {
  const std::vector<Case> cases = {
      {"\x1b[1;31mred\x1b[0m plain", "red plain"},
      {"a\x1bXb", "ab"},                // ESC and the one character after it
      {"a\x1b\xC3\xA9 b", "a b"},       // ... even when that character is multi-byte
      {"end\x1b", "end"},               // a trailing ESC
      {"\x1b[?25hvisible", "visible"},  // "?" is a parameter, "h" the final byte
      {"\x1b[@x\x1b[5~y", "xy"},        // both ends of the final-byte range
      {"keep \x1b[31", "keep "},        // an unterminated sequence swallows the rest
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x9A\x80",
       "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x9A\x80"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_ansi(c.input), *c.want) << c.input;
}

TEST(CleanCiLogLine, KeepsTheLogTextWithoutNamesStampMarkOrColour) {
  const std::vector<Case> cases = {
      {"build\tRun tests\t" + kStamp + " ##[error]boom", "##[error]boom"},
      {"a\tb c\td", "d"},
      // A tab in the log's own text stays: only gh's two name columns go.
      {"test\tRun go test\t" + kStamp + " FAIL\tpkg\t0.012s", "FAIL\tpkg\t0.012s"},
      {"one column\t" + kStamp + " text", "text"},
      {"no tabs at all", "no tabs at all"},
      {kStamp + " keep trailing   ", "keep trailing   "},
      {"job\tstep\t\xEF\xBB\xBF" + kStamp + " after a mark", "after a mark"},
      {"\xEF\xBB\xBF\xEF\xBB\xBFtwo marks", "two marks"},
      {kStamp + " \x1b[32mPassed\x1b[0m", "Passed"},
      // Stamp boundary: 20 bytes with "T" and "Z" goes, 19 bytes or no "T" stays.
      {"2024-05-01T10:00:00Z text", "text"},
      {"2024-05-01T1:00:00Z text", "2024-05-01T1:00:00Z text"},
      {"20240501100000000000Z text", "20240501100000000000Z text"},
      {kStamp, kStamp},  // no space after it: nothing to strip
  };
  for (const auto& c : cases) EXPECT_EQ(clean_ci_log_line(c.input), c.want) << c.input;
}

TEST(CleanCiLogLine, DropsBlankAndMarkerLines) {
  for (const std::string& line : std::vector<std::string>{
           std::string(""), std::string("   "), "x\t" + kStamp + " ",
           kStamp + " ##[group]Run ctest", kStamp + " ##[endgroup]", "  ##[warning]deprecated",
           kStamp + " \x1b[0m\x1b[31m",
           "\xE2\x80\x83",  // an em space is white space too
       }) {
    EXPECT_EQ(clean_ci_log_line(line), std::nullopt) << line;
  }
}

std::string numbered_log(int count, int error_at) {
  std::string log;
  for (int i = 1; i <= count; ++i) {
    log += kStamp + " " + (i == error_at ? "##[error]" : "") + "line " + std::to_string(i) + "\n";
  }
  return log;
}

std::string numbered_lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += (i > from ? "\n" : "") + ("line " + std::to_string(i));
  return out;
}

TEST(CiErrorLines, EndsAtTheFirstErrorAndReachesBackAtMostBefore) {
  EXPECT_EQ(ci_error_lines(numbered_log(50, 40), 30), numbered_lines(10, 40));
  EXPECT_EQ(ci_error_lines(numbered_log(50, 2), 30), numbered_lines(1, 2));
  EXPECT_EQ(ci_error_lines(numbered_log(50, 31), 30), numbered_lines(1, 31));
  // Without a marker the excerpt ends at the last line.
  EXPECT_EQ(ci_error_lines(numbered_log(50, 0), 30), numbered_lines(20, 50));
  EXPECT_EQ(ci_error_lines(numbered_log(50, 40), 0), "line 40");
}

TEST(CiErrorLines, UsesTheFirstMarkerAndRemovesEveryMarkerInTheExcerpt) {
  const std::string log =
      "first\r\n"
      "##[group]hidden\r\n"
      "at ##[error]x and ##[error]y\r\n"
      "##[error]second error\n"
      "tail";
  EXPECT_EQ(ci_error_lines(log, 30), "first\nat x and y");
}

TEST(CiErrorLines, EmptyWhenNothingIsKept) {
  EXPECT_EQ(ci_error_lines("", 30), "");
  EXPECT_EQ(ci_error_lines(kStamp + " ##[group]a\n\n   \n##[endgroup]\n", 30), "");
}

TEST(CiErrorLines, ExcerptsARecordedJobLog) {
  EXPECT_EQ(ci_error_lines(testing::read_file(kData / "failed_job.log"), 30), kFixtureExcerpt);
}

}  // namespace
}  // namespace quenlith::flow
