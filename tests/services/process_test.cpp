#include "services/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "base/text.h"
#include "fixtures/fixtures.h"

namespace quenlith::services {
namespace {

using quenlith::testing::FakeAnswer;
using quenlith::testing::FakeTools;
using quenlith::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Recorded {
  std::vector<std::string> lines;
  LineCallback sink() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
};

RunOutput sh_streamed(const std::string& script, const std::string& stdin_text = "",
                      Recorded* rec = nullptr) {
  return run_streamed("sh", {"-c", script}, std::nullopt, stdin_text,
                      rec ? rec->sink() : LineCallback{});
}

// --- run_cli -------------------------------------------------------------------

template <class T>
std::optional<std::string> error_of(const Result<T>& r) {
  if (r.ok()) return std::nullopt;
  return r.error();
}

TEST(RunCli, ReturnsStandardOutputUntrimmed) {
  TempDir dir;
  auto r = run_cli(dir.path(), "sh", {"-c", "echo '  hello'"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "  hello\n");
}

TEST(RunCli, RunsInTheGivenFolderWithEmptyInput) {
  TempDir dir;
  auto r = run_cli(dir.path(), "sh", {"-c", "pwd; cat; echo end"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, dir.path().string() + "\nend\n");
}

TEST(RunCli, MissingProgramOrFolder) {
  TempDir dir;
  auto missing = run_cli(dir.path(), "qn-no-such-tool", {"x"});
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error(), StartsWith("could not run `qn-no-such-tool`: "));
  auto no_folder = run_cli(dir.path() / "gone", "sh", {"-c", "true"});
  ASSERT_FALSE(no_folder.ok());
  EXPECT_THAT(no_folder.error(), StartsWith("could not run `sh`: "));
}

// A folder whose status cannot be read (here a link that loops) is a start
// failure like any other, never an exception.
TEST(RunCli, FolderThatCannotBeExamined) {
  TempDir dir;
  fs::create_symlink(dir / "loop", dir / "loop");
  auto r = run_cli(dir / "loop", "sh", {"-c", "true"});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("could not run `sh`: "));
  const RunOutput out = run_streamed("sh", {"-c", "true"}, dir / "loop", "", {});
  EXPECT_FALSE(out.ok);
  EXPECT_THAT(out.output, StartsWith("could not run `sh`: "));
}

TEST(RunCli, FailureMessages) {
  TempDir dir;
  struct Case {
    std::string script;
    std::string want;
  } cases[] = {
      {"echo ' oops ' >&2; echo out; exit 2", "oops\n\nwhile running: `sh -c "},
      {"echo '  only stdout  '; exit 1", "only stdout\n\nwhile running: `sh -c "},
      {"exit 1", "\n\nwhile running: `sh -c "},
  };
  for (const auto& c : cases) {
    auto r = run_cli(dir.path(), "sh", {"-c", c.script});
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith(c.want)) << c.script;
    EXPECT_EQ(r.error().back(), '`');
  }
}

// A complaint is shown from its end: only that much of standard error is
// held, however much the tool prints there.
TEST(RunCli, HoldsOnlyTheEndOfAHugeComplaint) {
  TempDir dir;
  // 200,000,000 bytes of "e" with an "é" across the 60,000th byte from the
  // end, then "\nfatal: the end\n".
  const std::string script =
      "head -c 199940000 /dev/zero | tr '\\0' e >&2; printf '\\303\\251' >&2;"
      "head -c 59983 /dev/zero | tr '\\0' e >&2; printf '\\nfatal: the end\\n' >&2; exit 1";
  const auto ok = testing::within_memory(100 << 20, [&] {
    auto r = run_cli(dir.path(), "sh", {"-c", script});
    const std::string want =
        "[\xE2\x80\xA6"
        "199940002 bytes dropped\xE2\x80\xA6]\n" +
        std::string(59983, 'e') + "\nfatal: the end\n\nwhile running: `sh -c ";
    return !r.ok() && base::starts_with(r.error(), want);
  });
  if (!ok) GTEST_SKIP() << "address space limits do not work under the sanitizer";
  EXPECT_TRUE(*ok);
}

// The cut keeps whole characters however the reads fell: here the last read
// alone takes the window past what it holds, with a character across the
// cut, which the 200 MB case above only meets when the machine is busy.
TEST(RunCli, CutsAComplaintOnACharacterWhateverTheReads) {
  TempDir dir;
  // 115,000 bytes with "é" across the 60,000th byte from the end, then,
  // once they are read, 8,000 more in one write.
  testing::write_file(dir / "last", std::string(7984, 'e') + "\nfatal: the end\n");
  const std::string script =
      "head -c 62999 /dev/zero | tr '\\0' e >&2; printf '\\303\\251' >&2;"
      "head -c 51999 /dev/zero | tr '\\0' e >&2; sleep 0.5; cat last >&2; exit 1";
  auto r = run_cli(dir.path(), "sh", {"-c", script});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "[\xE2\x80\xA6"
            "63001 bytes dropped\xE2\x80\xA6]\n" +
                std::string(59983, 'e') + "\nfatal: the end\n\nwhile running: `sh -c " +
                display_command_line({script}) + "`");
}

// With nothing on standard error, the complaint is standard output: cut the
// same way, whichever reader ran the command, and trimmed before the cut.
TEST(RunCli, CutsAHugeComplaintOnStandardOutput) {
  TempDir dir;
  // 20,000,000 bytes between white space, "é" across the 60,000th byte
  // from the end of them.
  const std::string script =
      "printf '  \\n'; head -c 19939999 /dev/zero | tr '\\0' o; printf '\\303\\251';"
      "head -c 59984 /dev/zero | tr '\\0' o; printf '\\nfatal: the end\\n  \\n'; exit 1";
  // An answer held whole, up to a stop above its size.
  Command command{"sh", {"-c", script}};
  command.answer_stop = std::size_t{32} << 20;
  const std::string want =
      "[\xE2\x80\xA6"
      "19940001 bytes dropped\xE2\x80\xA6]\n" +
      std::string(59984, 'o') + "\nfatal: the end\n\nwhile running: `sh -c " +
      display_command_line({script}) + "`";
  EXPECT_EQ(error_of(run_cli(dir.path(), command)), want);
  EXPECT_EQ(error_of(run_cli_raw(dir.path(), command)), want);
  // Read as a complaint, only its end is held: it is cut before it is
  // trimmed, as below, and the white space before it counts as dropped.
  Command complaint{"sh", {"-c", script}};
  complaint.reads = Command::Reads::Complaint;
  const std::string want_end =
      "[\xE2\x80\xA6"
      "19940007 bytes dropped\xE2\x80\xA6]\n" +
      std::string(59981, 'o') + "\nfatal: the end\n\nwhile running: `sh -c " +
      display_command_line({script}) + "`";
  EXPECT_EQ(error_of(run_cli(dir.path(), complaint)), want_end);
  EXPECT_EQ(error_of(run_cli_raw(dir.path(), complaint)), want_end);
  // Holding only the start and the last 60,000 bytes, it cuts before it
  // trims: the white space at the end takes room from what is shown.
  EXPECT_EQ(error_of(run_cli_kept(dir.path(), command)),
            "[\xE2\x80\xA6"
            "19940004 bytes dropped\xE2\x80\xA6]\n" +
                std::string(59981, 'o') + "\nfatal: the end\n\nwhile running: `sh -c " +
                display_command_line({script}) + "`");
  // A short one is shown whole.
  EXPECT_EQ(error_of(run_cli(dir.path(), "sh", {"-c", "printf ' x\\n'; exit 1"})),
            "x\n\nwhile running: `sh -c printf ' x\\n'; exit 1`");
}

// A gh or az answer is read whole, so past a generous size it is refused
// rather than held, by every reader that holds it whole; the tool's pipe is
// closed, so it stops too. A reader that holds only what it shows needs no
// stop, whatever the program.
TEST(RunCli, StopsReadingAForgeAnswerPastItsCap) {
  TempDir dir;
  FakeTools tools;
  for (const char* tool : {"gh", "az"}) {
    tools.otherwise(tool, FakeAnswer{.script = "head -c 300000000 /dev/zero | tr '\\0' '['"});
  }
  const auto refusal = [](const std::string& tool) {
    return "could not read the answer of `" + tool + " pr list`: it is larger than 16 MB";
  };
  const struct {
    const char* name;
    std::function<std::optional<std::string>(const Command&)> error;
  } readers[] = {
      {"run_cli with program and arguments",
       [&](const Command& c) { return error_of(run_cli(dir.path(), c.program, c.args)); }},
      {"run_cli", [&](const Command& c) { return error_of(run_cli(dir.path(), c)); }},
      {"run_cli_raw", [&](const Command& c) { return error_of(run_cli_raw(dir.path(), c)); }},
      {"run_cli_kept", [&](const Command& c) { return error_of(run_cli_kept(dir.path(), c)); }},
      {"run_captured",
       [&](const Command& c) -> std::optional<std::string> {
         auto r = run_captured(dir.path(), c);
         if (!r.ok()) return r.error();
         if (!r->out_stopped || !r->out.empty()) return std::nullopt;
         return refusal(c.program);
       }},
  };
  const std::pair<std::size_t, std::string> cases[] = {
      {0, "gh"}, {1, "gh"}, {1, "az"}, {2, "gh"}, {4, "gh"}};
  // Real gh, in front of the fake, takes the line before the memory is
  // limited: its own runtime would not start under that limit.
  ASSERT_FALSE(testing::real_gh_refusal({"pr", "list"}));
  for (const auto& [reader, tool] : cases) {
    const auto ok = testing::within_memory(200 << 20, [&] {
      return readers[reader].error(Command{tool, {"pr", "list"}}) == refusal(tool);
    });
    if (!ok) GTEST_SKIP() << "address space limits do not work under the sanitizer";
    EXPECT_TRUE(*ok) << readers[reader].name << ", " << tool;
  }
  const auto shown = testing::within_memory(200 << 20, [&] {
    auto kept = run_cli_kept(dir.path(), Command{"gh", {"pr", "list"}});
    return kept.ok() && kept->size == 300000000 && kept->text.size() == kOutputKept;
  });
  if (shown) EXPECT_TRUE(*shown) << "run_cli_kept";
  tools.otherwise("gh", FakeAnswer{.script = "head -c 16777216 /dev/zero | tr '\\0' ' '"});
  auto at_cap = run_cli(dir.path(), "gh", {"pr", "list"});
  ASSERT_TRUE(at_cap.ok()) << at_cap.error();
  EXPECT_EQ(at_cap->size(), std::size_t{16} << 20);

  // Once the answer is refused, the tool is let go of as a cancel does: not
  // waited for while it goes on after its output.
  tools.otherwise("gh",
                  FakeAnswer{.script = "echo $$ > gh.pid; "
                                       "head -c 17000000 /dev/zero | tr '\\0' ' '; sleep 20"});
  EXPECT_EQ(error_of(run_cli(dir.path(), "gh", {"pr", "list"})), refusal("gh"));
  const pid_t gh = std::stoi(quenlith::testing::read_file(dir / "gh.pid"));
  EXPECT_EQ(::kill(gh, 0), 0) << "gh was waited for to its end";
  ::kill(gh, SIGKILL);
}

TEST(RunCli, ConvertsInvalidUtf8) {
  TempDir dir;
  auto r = run_cli(dir.path(), "printf", {"a\\377b"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(RunCli, DoesNotWaitForAGrandchildHoldingThePipe) {
  TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  auto r = run_cli(dir.path(), "sh", {"-c", "echo started; (sleep 30 &) ; exit 0"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Started without standard descriptors (a launcher that closes them): our
// own writes to standard output and error must never reach a child, as they
// would when a pipe made for the child took number 1 or 2.
TEST(RunCli, AProcessStartedWithoutStandardDescriptorsFeedsItsChildrenOnlyTheirInput) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(0);
    ::close(1);
    ::close(2);
    take_standard_descriptors();
    Command cat{"cat", {}};
    cat.input = "staged/one";
    cat.input += '\0';
    // Each pipe of the child's is made; then a library of ours warns.
    std::thread stray([] {
      for (int i = 0; i < 2000; ++i) {
        (void)!::write(1, "stray\n", 6);
        (void)!::write(2, "stray\n", 6);
      }
    });
    int failures = 0;
    for (int i = 0; i < 20; ++i) {
      auto r = run_cli(fs::current_path(), cat);
      if (!r.ok() || *r != cat.input) ++failures;
    }
    stray.join();
    int numbers_taken = 0;
    for (int fd = 0; fd < 3; ++fd) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) ++numbers_taken;
    }
    ::_exit(failures == 0 && numbers_taken == 3 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DisplayCommandLine, ShortensLongArguments) {
  const std::string forty(40, 'x');
  const std::string forty_one(41, 'y');
  std::string accented;
  for (int i = 0; i < 41; ++i) accented += "\xC3\xA9";
  EXPECT_EQ(display_command_line({"commit", "-m", forty}), "commit -m " + forty);
  EXPECT_EQ(display_command_line({forty_one}), std::string(40, 'y') + "\xE2\x80\xA6 (41 chars)");
  EXPECT_EQ(display_command_line({accented}),
            base::take_chars(accented, 40) + "\xE2\x80\xA6 (41 chars)");
  EXPECT_EQ(display_command_line({}), "");
  TempDir dir;
  auto r = run_cli(dir.path(), "false", {});
  EXPECT_EQ(r.error(), "\n\nwhile running: `false `");
}

// --- run_streamed ----------------------------------------------------------------

TEST(RunStreamed, LinesKeepSpacesAndEmptyLinesWhileOutputIsTrimmed) {
  Recorded rec;
  auto out = sh_streamed("printf '\\n\\n  word  \\n\\n'", "", &rec);
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(rec.lines, (std::vector<std::string>{"", "", "  word  ", ""}));
  EXPECT_EQ(out.output, "word");
}

TEST(RunStreamed, DropsCarriageReturnBeforeNewline) {
  Recorded rec;
  auto out = sh_streamed("printf 'a\\r\\nb'", "", &rec);
  EXPECT_EQ(rec.lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(out.output, "a\nb");
}

TEST(RunStreamed, InterleavesStreamsInArrivalOrder) {
  Recorded rec;
  auto out = sh_streamed("echo first; sleep 0.2; echo second >&2; sleep 0.2; echo third", "", &rec);
  EXPECT_EQ(rec.lines, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(out.output, "first\nsecond\nthird");
}

TEST(RunStreamed, DeliversLinesWhileTheCommandRuns) {
  // The first line must arrive before the command finishes.
  std::optional<std::chrono::steady_clock::time_point> first_at;
  const auto start = std::chrono::steady_clock::now();
  auto out = run_streamed("sh", {"-c", "echo one; sleep 1; echo two"}, std::nullopt, "",
                          [&](const std::string& l) {
                            if (l == "one") first_at = std::chrono::steady_clock::now();
                          });
  const auto end = std::chrono::steady_clock::now();
  EXPECT_TRUE(out.ok);
  ASSERT_TRUE(first_at.has_value()) << "the first line never arrived";
  EXPECT_LT(*first_at - start, end - start - std::chrono::milliseconds(500));
}

// A last line without "\n" is handed over when its own stream ends, not
// held back until the other stream has ended too.
TEST(RunStreamed, UnfinishedLastLineArrivesWhenItsStreamCloses) {
  Recorded rec;
  auto out = sh_streamed("printf 'partial'; exec 1>&-; sleep 0.3; echo late >&2", "", &rec);
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(rec.lines, (std::vector<std::string>{"partial", "late"}));
  EXPECT_EQ(out.output, "partial\nlate");
}

TEST(RunStreamed, NonZeroExitKeepsOutput) {
  auto out = sh_streamed("echo partial; exit 3");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.output, "partial");
}

TEST(RunStreamed, StartFailure) {
  bool called = false;
  auto out = run_streamed("qn-no-such-tool", {}, std::nullopt, "x",
                          [&](const std::string&) { called = true; });
  EXPECT_FALSE(out.ok);
  EXPECT_THAT(out.output, StartsWith("could not run `qn-no-such-tool`: "));
  EXPECT_FALSE(called);
}

TEST(RunStreamed, StandardInput) {
  struct Case {
    std::string input;
    std::string seen;
  } cases[] = {
      {"one line", "<one line\n>"},
      {"ends\n", "<ends\n>"},
      {"", "<>"},
  };
  for (const auto& c : cases) {
    auto out = sh_streamed("printf '<'; cat; printf '>'", c.input);
    EXPECT_EQ(out.output, c.seen) << c.input;
  }
}

TEST(RunStreamed, LargeInputAndOutputDoNotStall) {
  // The child echoes everything back: the runner must read while it writes.
  std::string input;
  for (int i = 0; i < 40000; ++i) input += "line " + std::to_string(i) + "\n";
  std::size_t count = 0;
  auto out = run_streamed("cat", {}, std::nullopt, input, [&](const std::string&) { ++count; });
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(count, 40000u);
  EXPECT_THAT(out.output, HasSubstr("[\xE2\x80\xA6truncated at 60000 of "));
}

TEST(RunStreamed, OutputIsEveryLineJoinedThenTrimmedAndCapped) {
  const std::string ideographic_space = "\xE3\x80\x80";
  const std::string pad(59990, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"white space only", {"", "  ", ideographic_space, "\t"}},
      {"blank lines around",
       {"", " " + ideographic_space, "  first", "", "last " + ideographic_space, " ", ""}},
      {"at the cap once trimmed", {"", "  " + pad, "123456789", std::string(30, ' '), ""}},
      {"over the cap by one", {"  " + pad, "1234567890"}},
      {"a character across the cap", {pad + "123456789\xC3\xA9", "zz"}},
      {"long with white space at both ends",
       {" ", pad, pad, ideographic_space + "end" + ideographic_space, "  ", ""}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string joined = base::join(c.lines, "\n");
    testing::write_file(dir / "out", joined + "\n");
    const RunOutput out = run_streamed("cat", {(dir / "out").string()}, std::nullopt, "", {});
    EXPECT_EQ(out.output, cap_output(base::trim(joined))) << c.name;
  }
}

TEST(RunStreamed, HoldsNoMoreOfAHugeOutputThanItKeeps) {
  // 200,000 lines of 1,000 bytes.
  const auto ok = testing::within_memory(100 << 20, [] {
    const RunOutput out = sh_streamed("yes \"$(printf '%0999d' 0)\" | head -c 200000000");
    const std::string note = "\n\n[\xE2\x80\xA6truncated at 60000 of 199999999 bytes\xE2\x80\xA6]";
    return out.ok && out.output.size() == 60000 + note.size() && base::ends_with(out.output, note);
  });
  if (!ok) GTEST_SKIP() << "address space limits do not work under the sanitizer";
  EXPECT_TRUE(*ok);
}

// A tool that redraws one line with "\r" only, or dumps binary data, prints
// a line without end: it is held no more than any other output.
TEST(RunStreamed, HoldsNoMoreOfAnEndlessLineThanItKeeps) {
  Recorded rec;
  const auto ok = testing::within_memory(100 << 20, [&] {
    const RunOutput out = sh_streamed("head -c 200000000 /dev/zero | tr '\\0' y", "", &rec);
    const std::string note = "\n\n[\xE2\x80\xA6truncated at 60000 of 200000000 bytes\xE2\x80\xA6]";
    const std::string half(30000, 'y');
    return out.ok && out.output == std::string(60000, 'y') + note && rec.lines.size() == 1 &&
           rec.lines[0] == half +
                               "[\xE2\x80\xA6"
                               "199940000 bytes dropped\xE2\x80\xA6]" +
                               half;
  });
  if (!ok) GTEST_SKIP() << "address space limits do not work under the sanitizer";
  EXPECT_TRUE(*ok);
}

// Lines longer than the log keeps reach it as their start and their end,
// cut on characters, while the output is every line joined, trimmed and
// capped; lines up to the size kept come whole, however the reads split them.
TEST(RunStreamed, LongLinesReachTheLogAsTheirStartAndEnd) {
  const std::string e_acute = "\xC3\xA9";
  std::string long_line;
  for (int i = 0; i < 50000; ++i) long_line += e_acute;
  long_line += "END";  // 100,003 bytes
  std::string ideographic(3 * 25000, ' ');
  for (int i = 0; i < 25000; ++i) ideographic.replace(3 * i, 3, "\xE3\x80\x80");
  const std::vector<std::string> lines = {
      std::string(8191, 'a') + "\r",  // "\r\n" across the first read
      std::string(60000, 'b'),
      long_line,
      std::string(70000, ' ') + "x" + std::string(70000, ' '),
      ideographic + "\xE2\x82\xAC" + ideographic,
      "last",
  };
  TempDir dir;
  testing::write_file(dir / "out", base::join(lines, "\n") + "\n");
  Recorded rec;
  const RunOutput out = run_streamed("cat", {(dir / "out").string()}, std::nullopt, "", rec.sink());
  ASSERT_TRUE(out.ok);
  // Byte 30,000 starts a character in each of these lines.
  const auto kept = [](const std::string& line, std::size_t tail_from) {
    return line.substr(0, 30000) +
           base::format("[\xE2\x80\xA6{} bytes dropped\xE2\x80\xA6]", tail_from - 30000) +
           line.substr(tail_from);
  };
  ASSERT_EQ(rec.lines.size(), 6u);
  EXPECT_EQ(rec.lines[0], std::string(8191, 'a'));
  EXPECT_EQ(rec.lines[1], lines[1]);
  // The last 30,000 bytes would begin inside an "é": the end starts after it.
  EXPECT_EQ(rec.lines[2], kept(long_line, long_line.size() - 29999));
  EXPECT_EQ(rec.lines[3], kept(lines[3], lines[3].size() - 30000));
  // 30,000 bytes of three-byte spaces: 10,000 of them at each end.
  EXPECT_EQ(rec.lines[4], kept(lines[4], lines[4].size() - 30000));
  EXPECT_EQ(rec.lines[5], "last");
  std::vector<std::string> read = lines;
  read[0].pop_back();
  EXPECT_EQ(out.output, cap_output(base::trim(base::join(read, "\n"))));

  // White space only, then a long line starting with white space.
  const std::vector<std::string> blank_first = {std::string(70000, ' '), "",
                                                std::string(65000, '\t') + "x" + long_line,
                                                std::string(70000, ' ')};
  testing::write_file(dir / "blank", base::join(blank_first, "\n"));
  const RunOutput blank = run_streamed("cat", {(dir / "blank").string()}, std::nullopt, "", {});
  EXPECT_EQ(blank.output, cap_output(base::trim(base::join(blank_first, "\n"))));
}

TEST(RunStreamed, InvalidUtf8LineIsConvertedAndReadingGoesOn) {
  Recorded rec;
  auto out = sh_streamed("printf 'ok\\nbad \\377\\nafter\\n'; echo err >&2", "", &rec);
  EXPECT_TRUE(out.ok);
  EXPECT_THAT(rec.lines, ::testing::UnorderedElementsAre("ok", "bad \xEF\xBF\xBD", "after", "err"));
}

TEST(RunStreamed, WorkingFolder) {
  TempDir dir;
  auto out = run_streamed("pwd", {}, dir.path(), "", {});
  EXPECT_EQ(out.output, dir.path().string());
}

TEST(RunStreamed, StopsOnceTheChildExitsEvenIfAGrandchildHoldsThePipes) {
  Recorded rec;
  const auto start = std::chrono::steady_clock::now();
  auto out = sh_streamed("echo up; (sleep 30 &); echo bye", "", &rec);
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(rec.lines, (std::vector<std::string>{"up", "bye"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Once nobody waits for a command, run_streamed returns and the child is left
// to finish: its input still written in full, its output read and dropped
// (so a child printing more than a pipe holds is never stuck), and once it
// has ended, reaped. A job no longer waited for starts no command at all.
TEST(RunStreamed, StoppedWaitingLeavesTheChildToRunToItsEnd) {
  {
    TempDir dir;
    auto stop = std::make_shared<StopWaiting>();
    stop->stop();
    const StopWaitingScope scope(stop);
    const RunOutput out = run_streamed("sh", {"-c", "echo done > marker"}, dir.path(), "", {});
    EXPECT_EQ(out, (RunOutput{false,
                              "stopped waiting for `sh -c echo done > marker`: it runs to "
                              "its end unread"}));
    auto cli = run_cli(dir.path(), "sh", {"-c", "echo done > marker"});
    EXPECT_EQ(error_of(cli), out.output);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(std::filesystem::exists(dir / "marker")) << "started once stopped";
  }
  struct Case {
    const char* name;
  };
  for (const Case c : {Case{"stopped at the first line"}}) {
    TempDir dir;
    const std::string input(1 << 20, 'x');
    auto stop = std::make_shared<StopWaiting>();
    std::vector<std::string> lines;
    RunOutput out;
    {
      const StopWaitingScope scope(stop);
      out = run_streamed("sh",
                         {"-c",
                          "echo $$ > pid; echo first; cat > copy; "
                          "head -c 3000000 /dev/zero | tr '\\0' y; echo; echo done > marker"},
                         dir.path(), input, [&](const std::string& l) {
                           lines.push_back(l);
                           stop->stop();
                         });
    }
    EXPECT_FALSE(out.ok) << c.name;
    EXPECT_LE(lines.size(), 1u) << c.name;
    if (!lines.empty()) EXPECT_EQ(lines[0], "first") << c.name;

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(dir / "marker") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(std::filesystem::exists(dir / "marker")) << c.name << ": the child never ended";
    EXPECT_EQ(quenlith::testing::read_file(dir / "copy"), input + "\n") << c.name;
    const pid_t pid = std::stoi(quenlith::testing::read_file(dir / "pid"));
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(::kill(pid, 0), -1) << c.name << ": never reaped";
  }
  // A scope that has ended leaves the thread's commands waited for again.
  Recorded rec;
  EXPECT_TRUE(sh_streamed("echo a; sleep 0.2; echo b", "", &rec).ok);
  EXPECT_EQ(rec.lines, (std::vector<std::string>{"a", "b"}));
}

// A stop lets go of the command a runner waits for, whether it still holds
// its pipes (a hung push) or has sent its output elsewhere and only its end
// is awaited (`exec >build.log 2>&1; make`). The command is not stopped.
TEST(Runners, LetGoOfTheCommandOnceStopped) {
  const struct {
    const char* name;
    std::function<bool(const fs::path&, const std::string&)> run;  // true: let go
  } runners[] = {
      {"run_cli",
       [](const fs::path& dir, const std::string& script) {
         return !run_cli(dir, "sh", {"-c", script}).ok();
       }},
      {"run_streamed",
       [](const fs::path& dir, const std::string& script) {
         return !run_streamed("sh", {"-c", script}, dir, "", {}).ok;
       }},
  };
  const char* scripts[] = {"echo $$ > pid; exec sleep 30",
                           "echo $$ > pid; exec >/dev/null 2>&1; exec sleep 30"};
  for (const auto& runner : runners) {
    for (const char* script : scripts) {
      SCOPED_TRACE(std::string(runner.name) + ": " + script);
      TempDir dir;
      auto stop = std::make_shared<StopWaiting>();
      auto returned = std::async(std::launch::async, [&] {
        const StopWaitingScope scope(stop);
        return runner.run(dir.path(), script);
      });
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (base::trim(quenlith::testing::read_file(dir / "pid")).empty() &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      const pid_t pid = std::stoi(quenlith::testing::read_file(dir / "pid"));
      stop->stop();
      ASSERT_EQ(returned.wait_for(std::chrono::seconds(20)), std::future_status::ready)
          << "still waits for the command";
      EXPECT_TRUE(returned.get());
      EXPECT_EQ(::kill(pid, 0), 0) << "the command was stopped";
      ::kill(pid, SIGKILL);
    }
  }
}

// Started from a terminal, a child that asks on /dev/tty (ssh without batch
// mode, sudo) has no terminal to ask on: it fails at once and says why,
// where it would print its prompt in that terminal and wait for an answer
// nobody sees is asked for.
TEST(Runners, AChildHasNoTerminalToPromptOn) {
  TempDir dir;
  const std::string ask = "printf 'Password: ' > /dev/tty && read answer < /dev/tty";
  int terminal = -1;
  const pid_t app = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(app, 0);
  if (app == 0) {
    // The application, in a session whose terminal is the pseudo-terminal.
    auto cli = run_cli(dir.path(), "sh", {"-c", ask});
    const RunOutput streamed = run_streamed("sh", {"-c", ask}, dir.path(), "", {});
    testing::write_file(dir / "said", (cli.ok() ? "ok" : cli.error()) + "\n--\n" + streamed.output);
    ::_exit(streamed.ok ? 1 : 0);
  }
  std::string shown;
  int status = 0;
  bool ended = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ended && std::chrono::steady_clock::now() < until) {
    pollfd p{terminal, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[256];
      const ssize_t n = ::read(terminal, buf, sizeof buf);
      if (n > 0) shown.append(buf, static_cast<std::size_t>(n));
    }
    ended = ::waitpid(app, &status, WNOHANG) == app;
  }
  if (!ended) {
    ::kill(app, SIGKILL);
    ::waitpid(app, &status, 0);
  }
  ::close(terminal);
  EXPECT_TRUE(ended) << "a prompt waits on the terminal";
  EXPECT_EQ(shown.find("Password"), std::string::npos) << shown;
  const std::string said = quenlith::testing::read_file(dir / "said");
  const std::string why = "/dev/tty: No such device or address";
  EXPECT_THAT(said, HasSubstr(why + "\n\nwhile running: `sh " + display_command_line({"-c", ask}) +
                              "`\n--\n"))
      << said;
  EXPECT_THAT(said, ::testing::EndsWith(why)) << said;
}

// Work that gives way to the window (a round of probes runs on threads with
// a raised nice value) starts children that give way as much, in the
// session of their own each starts: where the kernel weighs sessions apart,
// a child at nice 10 in a new session at nice 0 would weigh as much as the
// whole application.
TEST(Runners, AChildOfAThreadThatGivesWayGivesWayInItsOwnSession) {
  TempDir dir;
  // Whatever nice value the tests themselves run at.
  const int base = ::getpriority(PRIO_PROCESS, 0);
  const int raised = std::min(base + 10, 19);
  ASSERT_GT(raised, base);
  std::string said, ours;
  std::thread([&] {
    ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), raised), 0);
    auto r =
        run_cli(dir.path(), "sh",
                {"-c", "cut -d' ' -f19 /proc/self/stat; cat /proc/self/autogroup 2>/dev/null"});
    said = r.ok() ? r.value() : r.error();
  }).join();
  auto r = run_cli(dir.path(), "sh", {"-c", "cut -d' ' -f19 /proc/self/stat"});
  ours = r.ok() ? r.value() : r.error();
  EXPECT_THAT(said, ::testing::StartsWith(std::to_string(raised) + "\n")) << said;
  if (std::filesystem::exists("/proc/self/autogroup")) {
    EXPECT_THAT(said, ::testing::EndsWith(" nice " + std::to_string(raised) + "\n")) << said;
  }
  EXPECT_EQ(ours, std::to_string(base) + "\n") << "a thread that does not give way starts its "
                                                  "children at its own nice value";
}

// A failing git command with a huge standard output costs what its caller
// reads of it, whatever the program: a command run for what it does keeps
// the end a failure quotes; an answer is refused at its stop.
TEST(RunCli, AFailingGitCommandWithAHugeOutputIsReadAsItsCallerSays) {
  TempDir dir;
  FakeTools tools;
  tools.otherwise("git", FakeAnswer{.script = "head -c 300000000 /dev/zero | tr '\\0' o; "
                                              "printf '\\nfatal: the end\\n'; exit 1"});
  const auto complaint = testing::within_memory(100 << 20, [&] {
    auto r = run_cli(dir.path(), cmd::git_fetch_origin("main", "feat"));
    return !r.ok() &&
           base::starts_with(r.error(),
                             "[\xE2\x80\xA6"
                             "299940016 bytes dropped\xE2\x80\xA6]\n") &&
           base::ends_with(
               r.error(),
               std::string(59984, 'o') +
                   "\nfatal: the end\n\nwhile running: `git fetch "
                   "origin +refs/heads/main:refs/remotes/origin/mai\xE2\x80\xA6 (41 chars) "
                   "+refs/heads/feat:refs/remotes/origin/fea\xE2\x80\xA6 (41 chars)`");
  });
  if (!complaint) GTEST_SKIP() << "address space limits do not work under the sanitizer";
  EXPECT_TRUE(*complaint);
  const auto answer = testing::within_memory(100 << 20, [&] {
    return error_of(run_cli(dir.path(), cmd::git_branch_names())) ==
           "could not read the answer of `git branch --format=%(refname)`: it is larger "
           "than 16 MB";
  });
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(*answer);
}

TEST(CapOutput, CutsAtCharacterBoundaryWithNote) {
  const std::string exact(60000, 'a');
  EXPECT_EQ(cap_output(exact), exact);
  const std::string over(60001, 'a');
  EXPECT_EQ(
      cap_output(over),
      std::string(60000, 'a') + "\n\n[\xE2\x80\xA6truncated at 60000 of 60001 bytes\xE2\x80\xA6]");
  // "é" spans bytes 59999 and 60000: it is dropped whole.
  const std::string split = std::string(59999, 'a') + "\xC3\xA9" + "zz";
  EXPECT_EQ(
      cap_output(split),
      std::string(59999, 'a') + "\n\n[\xE2\x80\xA6truncated at 60000 of 60003 bytes\xE2\x80\xA6]");
}

// An argument vector ends each argument at its first NUL: the child would get
// "fix: keep" for "fix: keep\0 and this tail". Nothing is started, by any
// runner, and the message says which argument.
TEST(Runners, RefuseAnArgumentHoldingANul) {
  using namespace std::string_literals;
  TempDir dir;
  const std::string script = "touch ran";
  const std::string message =
      "could not run `sh`: argument 3 holds a NUL character, which a command line cannot carry: "
      "`-c touch ran x\\0 tail`";
  const std::vector<std::string> args = {"-c", script, "x\0 tail"s};

  auto cli = run_cli(dir.path(), "sh", args);
  ASSERT_FALSE(cli.ok());
  EXPECT_EQ(cli.error(), message);
  auto raw = run_cli_raw(dir.path(), Command{"sh", args, "input"});
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error(), message);
  auto captured = run_captured(dir.path(), Command{"sh", args});
  ASSERT_FALSE(captured.ok());
  EXPECT_EQ(captured.error(), message);

  bool called = false;
  const RunOutput streamed =
      run_streamed("sh", args, dir.path(), "", [&](const std::string&) { called = true; });
  EXPECT_EQ(streamed, (RunOutput{false, message}));
  EXPECT_FALSE(called);

  auto program = run_cli(dir.path(), "sh\0x"s, {"-c", script});
  ASSERT_FALSE(program.ok());
  EXPECT_THAT(program.error(), StartsWith("could not run `sh"));
  EXPECT_THAT(program.error(),
              HasSubstr("the program name holds a NUL character, which a command line cannot "
                        "carry: `-c touch ran`"));

  EXPECT_FALSE(fs::exists(dir / "ran"));
  // Standard input carries any byte; only the argument vector cannot.
  ASSERT_TRUE(run_cli(dir.path(), Command{"sh", {"-c", script}, "a\0b"s}).ok());
  EXPECT_TRUE(fs::exists(dir / "ran"));
}

// What a command is given on standard input reaches the program unchanged.
TEST(RunCli, WritesTheCommandsInput) {
  TempDir dir;
  constexpr char kBytes[] = "one\0caf\xE9\0";
  const std::string bytes(kBytes, sizeof kBytes - 1);
  auto r = run_cli_raw(dir.path(), Command{"cat", {}, bytes});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, bytes);
  EXPECT_EQ(*run_cli(dir.path(), Command{"cat", {}, "text"}), "text");
}

TEST(Fixtures, FakeToolRecordsArgumentsAndAnswersByPrefix) {
  FakeTools tools;
  tools.on("gh", {"pr", "view"}, FakeAnswer{.out = "{}\n"})
      .otherwise("gh", FakeAnswer{.err = "nope", .code = 4});
  TempDir dir;
  auto ok = run_cli(dir.path(), "gh", {"pr", "view", "--json", "number,title"});
  auto bad = run_cli(dir.path(), "gh", {"auth", "status"});
  EXPECT_EQ(*ok, "{}\n");
  EXPECT_THAT(bad.error(), StartsWith("nope\n\nwhile running: `gh auth status`"));
  auto calls = tools.calls("gh");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"pr", "view", "--json", "number,title"}));
  EXPECT_EQ(calls[0].cwd, dir.path());
}

// A passed-through program still gets the standard input that was recorded.
TEST(Fixtures, PassThroughKeepsStandardInput) {
  FakeTools tools;
  tools.pass_through("tr");
  auto out = run_streamed("tr", {"a-z", "A-Z"}, std::nullopt, "hello", {});
  EXPECT_EQ(out, (RunOutput{true, "HELLO"}));
  const auto calls = tools.calls("tr");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].stdin_text, "hello\n");
}

}  // namespace
}  // namespace quenlith::services
