/*
 * Tests the script and remote steps of the flow executor. run_script_step runs a shell command in
 * a given folder, and run_remote_step runs one over ssh; both hand each output line to an
 * OutputSink and end in a StepOutcome. Each case builds a node with step_node, collects sink lines
 * with a Recorder, and compares the whole outcome with one built by done_with or
 * outcome_from_message. The remote tests give ssh canned answers through FakeTools, so they check
 * the arguments and stdin handed to ssh rather than a real connection.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "flow/executor.h"

namespace quenlith::flow {
namespace {

using quenlith::testing::FakeAnswer;
using quenlith::testing::FakeTools;
using quenlith::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The sink lambda captures this, so a Recorder must outlive every step given its sink and must not
// be moved while one runs.
struct Recorder {
  std::vector<std::string> lines;
  OutputSink sink() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

// Only kind and config vary between cases; the id is always "deploy" and the node is always gated.
RunNode step_node(StepKind kind, std::map<std::string, std::string> config) {
  return RunNode{.id = "deploy", .config = std::move(config), .gated = true, .kind = kind};
}

// The expected success: the outputs are always deploy_output and deploy_exit "0", and the last two
// fields are left empty and false.
StepOutcome done_with(std::string summary, std::string detail, std::string output) {
  return StepDone{std::move(summary),
                  std::move(detail),
                  Pairs{{"deploy_output", std::move(output)}, {"deploy_exit", "0"}},
                  {},
                  false};
}

// --- the script step ----------------------------------------------------------------------

TEST(ScriptStep, Outcomes) {
  // The pwd case shows that the command runs with this folder as its working directory.
  TempDir repo;
  // The cases pin the text rules. The command is trimmed in the summary. Detail is the output, or
  // the command plus "\n\n(no output)" when the output is empty or only blank lines. A failure
  // gives "`cmd` failed.\n\n" followed by stdout and then stderr.
  struct Case {
    std::map<std::string, std::string> config;
    StepOutcome want;
  } cases[] = {
      {{{"command", "  echo hi  "}}, done_with("echo hi \xE2\x80\x94 ok", "hi", "hi")},
      {{{"command", "true"}}, done_with("true \xE2\x80\x94 ok", "true\n\n(no output)", "")},
      {{{"command", "echo; echo '  '"}},
       done_with("echo; echo '  ' \xE2\x80\x94 ok", "echo; echo '  '\n\n(no output)", "")},
      {{{"command", "exit 3"}}, outcome_from_message("`exit 3` failed.\n\n")},
      {{{"command", "echo out; echo oops >&2; exit 2"}},
       outcome_from_message("`echo out; echo oops >&2; exit 2` failed.\n\nout\noops")},
      {{{"command", "read a; echo got $a"}, {"stdin", "y"}},
       done_with("read a; echo got $a \xE2\x80\x94 ok", "got y", "got y")},
      {{{"command", "pwd"}},
       done_with("pwd \xE2\x80\x94 ok", repo.path().string(), repo.path().string())},
  };
  // Each case gets a fresh Recorder, so lines from one command never leak into the next.
  for (const auto& c : cases) {
    Recorder rec;
    const auto outcome =
        run_script_step(step_node(StepKind::RunScript, c.config), repo.path().string(), rec.sink());
    // Streaming the command on failure names the case that broke.
    EXPECT_EQ(outcome, c.want) << c.config.at("command");
  }
}

// od -c prints "y" then "\n" for the bytes it reads. Once spaces are removed, the detail "y\n"
// shows that the stdin setting arrives with a trailing line break, which is what lets `read a` in
// the Outcomes case return.
TEST(ScriptStep, StdinArrivesWithALineBreak) {
  TempDir repo;
  const auto outcome =
      run_script_step(step_node(StepKind::RunScript, {{"command", "od -An -c"}, {"stdin", "y"}}),
                      repo.path().string(), {});
  ASSERT_TRUE(is_done(outcome));
  EXPECT_EQ(base::replace_all(done_of(outcome).detail, " ", ""), "y\\n");
}

// A missing command key and a whitespace-only command give the same message.
TEST(ScriptStep, ABlankCommandStartsNothing) {
  TempDir repo;
  FakeTools tools;
  // sh is registered with FakeTools only so its call count can prove that no shell was started.
  tools.add("sh");
  for (const auto& config : {std::map<std::string, std::string>{},
                             std::map<std::string, std::string>{{"command", " \t "}}}) {
    Recorder rec;
    EXPECT_EQ(
        run_script_step(step_node(StepKind::RunScript, config), repo.path().string(), rec.sink()),
        outcome_from_message("This step has no command. Set one in Setup."));
    EXPECT_THAT(rec.lines, IsEmpty());
  }
  EXPECT_THAT(tools.calls("sh"), IsEmpty());
}

TEST(ScriptStep, LinesReachTheSinkWhileTheCommandRuns) {
  TempDir repo;
  // The command waits for a file that only the sink creates, on the first line:
  // if lines were handed over at the end, it would give up and say "late".
  const std::string command =
      "echo one; echo two >&2; i=0; while [ ! -e seen ] && [ $i -lt 200 ]; do sleep 0.05; "
      "i=$((i+1)); done; if [ -e seen ]; then echo three; else echo late; fi";
  std::vector<std::string> lines;
  const OutputSink sink = [&](const std::string& line) {
    lines.push_back(line);
    // The second line is "two" from stderr, so the file appears only after stdout and stderr lines
    // have both reached the sink in the order they were printed. The loop waits at most 200 × 0.05
    // s, about 10 seconds.
    if (lines.size() == 2) quenlith::testing::write_file(repo.path() / "seen", "");
  };
  const auto outcome = run_script_step(step_node(StepKind::RunScript, {{"command", command}}),
                                       repo.path().string(), sink);
  EXPECT_THAT(lines, ElementsAre("one", "two", "three"));
  ASSERT_TRUE(is_done(outcome));
  // The detail joins every line with "\n", stderr lines included.
  EXPECT_EQ(done_of(outcome).detail, "one\ntwo\nthree");
}

// --- the remote step ----------------------------------------------------------------------

TEST(RemoteStep, RunsOverSsh) {
  FakeTools tools;
  // otherwise sets the answer returned for any ssh call; FakeAnswer's first field is the stdout
  // text.
  tools.otherwise("ssh", FakeAnswer{"up 3 days\n"});
  Recorder rec;
  const auto outcome = run_remote_step(
      step_node(StepKind::RunRemote,
                {{"host", "  build-box  "}, {"command", " uptime "}, {"stdin", "yes"}}),
      rec.sink());
  // The summary names the trimmed host instead of the command, and a trailing newline is dropped
  // from both detail and output.
  EXPECT_EQ(outcome, done_with("build-box \xE2\x80\x94 ok", "up 3 days", "up 3 days"));
  EXPECT_THAT(rec.lines, ElementsAre("up 3 days"));
  const auto calls = tools.calls("ssh");
  ASSERT_EQ(calls.size(), 1u);
  // The fixed -o options come first, then the host, then the trimmed command wrapped as bash -ic
  // '…'.
  EXPECT_THAT(calls[0].args, ElementsAre("-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
                                         "ServerAliveInterval=10", "-o", "ServerAliveCountMax=3",
                                         "build-box", "bash -ic 'uptime'"));
  // As in the script step, stdin gets a line break appended.
  EXPECT_EQ(calls[0].stdin_text, "yes\n");

  // Clearing the recorded calls means argv below holds only the second run.
  tools.clear_calls();
  (void)run_remote_step(
      step_node(StepKind::RunRemote,
                {{"host", "h"}, {"command", "c"}, {"port", " 2222 "}, {"identity", "/k/id"}}),
      {});
  // Port (trimmed) and identity come as -p and -i after the fixed options and before the host.
  EXPECT_THAT(tools.argv("ssh"),
              ElementsAre(ElementsAre("-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
                                      "ServerAliveInterval=10", "-o", "ServerAliveCountMax=3", "-p",
                                      "2222", "-i", "/k/id", "h", "bash -ic 'c'")));
}

TEST(RemoteStep, ShellNoiseReachesTheLogButNotTheOutcome) {
  FakeTools tools;
  const std::string noise1 =
      "bash: cannot set terminal process group (-1): Inappropriate ioctl for device";
  const std::string noise2 = "bash: no job control in this shell";
  // The canned answer has no stdout; its second field is stderr, filled with the lines an
  // interactive bash prints without a terminal.
  tools.otherwise("ssh", FakeAnswer{"", noise1 + "\n" + noise2 + "\n"});
  Recorder rec;
  const auto outcome = run_remote_step(
      step_node(StepKind::RunRemote, {{"host", "build-box"}, {"command", "deploy.sh"}}),
      rec.sink());
  // With no stdout, the detail becomes "host: command" plus "(no output)" even though stderr had
  // lines.
  EXPECT_EQ(outcome,
            done_with("build-box \xE2\x80\x94 ok", "build-box: deploy.sh\n\n(no output)", ""));
  EXPECT_THAT(rec.lines, ElementsAre(noise1, noise2));
}

TEST(RemoteStep, Failures) {
  struct Case {
    std::map<std::string, std::string> config;
    std::string error;
    bool starts_ssh;
  } cases[] = {
      {{{"host", "build-box"}, {"command", "deploy"}},
       "`deploy` failed on build-box.\n\nssh: connect to host build-box port 22: Connection "
       "refused",
       true},
      {{{"host", "build-box"}, {"command", "  "}},
       "This step needs a host and a command. Set them in Setup.",
       false},
      {{{"command", "deploy"}}, "This step needs a host and a command. Set them in Setup.", false},
      // ssh would read it as an option: "-V" prints a version and succeeds.
      {{{"host", " -V "}, {"command", "deploy"}},
       "Refusing the host `-V`: a host starting with \"-\" would be read by ssh as an option. "
       "Change it in Setup.",
       false},
  };
  // ssh is set to fail with exit code 255 in every case, so the first case shows the failure text:
  // "`cmd` failed on host.\n\n" followed by ssh's stderr.
  for (const auto& c : cases) {
    FakeTools tools;
    tools.otherwise(
        "ssh", FakeAnswer{"", "ssh: connect to host build-box port 22: Connection refused\n", 255});
    Recorder rec;
    EXPECT_EQ(run_remote_step(step_node(StepKind::RunRemote, c.config), rec.sink()),
              outcome_from_message(c.error));
    // Setting problems are caught before ssh starts; only the well-formed case reaches it.
    EXPECT_EQ(tools.calls("ssh").size(), c.starts_ssh ? 1u : 0u);
  }

  FakeTools tools;
  // When ssh cannot be started at all, the failure keeps the same "`c` failed on h." opening,
  // followed by "could not run `ssh`: " and a reason that is not fixed here.
  tools.missing("ssh");
  const auto outcome =
      run_remote_step(step_node(StepKind::RunRemote, {{"host", "h"}, {"command", "c"}}), {});
  ASSERT_FALSE(is_done(outcome));
  EXPECT_THAT(failed_of(outcome).error, StartsWith("`c` failed on h.\n\ncould not run `ssh`: "));
}

}  // namespace
}  // namespace quenlith::flow
