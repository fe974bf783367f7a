/*
 * Tests for the remote service's ssh helpers: ssh_argv builds the argument list, strip_shell_noise
 * cleans bash's job-control warnings and carriage returns from output, run_over_ssh runs ssh and
 * returns a RunOutput while streaming raw lines to an optional callback, and list_ssh_identities
 * lists usable keys. FakeTools stands in front of ssh so each test can script its answer and then
 * inspect the recorded argv, stdin and working folder. One test runs the real ssh against a
 * loopback StallingServer, with a watchdog thread and a StopWaiting handle to give up after a
 * minute.
 */
#include "services/remote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "fixtures/model_server.h"

namespace quenlith::services {
namespace {

using quenlith::testing::FakeAnswer;
using quenlith::testing::FakeTools;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

using Args = std::vector<std::string>;

// OpenSSH options every call starts with: BatchMode=yes stops ssh from asking for passwords or
// passphrases, and a ServerAliveInterval of 10 with ServerAliveCountMax of 3 drops a server that
// answers no probe for about 30 seconds.
const Args kBase{"-o", "BatchMode=yes",          "-o", "ConnectTimeout=10",
                 "-o", "ServerAliveInterval=10", "-o", "ServerAliveCountMax=3"};

// Lets expected argv values list only what follows the fixed options; with_base({"web1"}) is the
// eight base words, then "web1".
Args with_base(const Args& rest) {
  Args out = kBase;
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

TEST(SshArgv, BuildsTheArgumentsInOrder) {
  const std::string home = std::getenv("HOME");
  struct Case {
    std::string host, port, identity, command;
    Args want;
  };
  // Host, port, identity and command are trimmed, and a blank port, identity or command adds
  // nothing. A single quote in the command becomes '\'' inside the quoted word, so echo 'hi' turns
  // into 'echo '\''hi'\'''.
  const Case cases[] = {
      {"web1", "", "", "uptime", with_base({"web1", "bash -ic 'uptime'"})},
      {" deploy@web1 ", " 2222 ", "  ", "  ", with_base({"-p", "2222", "deploy@web1"})},
      {"web1", "   ", "", "", with_base({"web1"})},
      {"web1", "abc", "", "", with_base({"-p", "abc", "web1"})},  // the port is not checked
      {"web1", "", " ~/.ssh/id_ed25519 ", "", with_base({"-i", home + "/.ssh/id_ed25519", "web1"})},
      {"web1", "", "/keys/deploy", "", with_base({"-i", "/keys/deploy", "web1"})},
      {"web1", "", "~", "", with_base({"-i", "~", "web1"})},              // a lone "~" stays
      {"web1", "", "~user/k", "", with_base({"-i", "~user/k", "web1"})},  // only "~/" expands
      {"", "", "", "", with_base({""})},  // a blank host still goes to ssh, which complains
      {"h", "22", "~/k", "echo 'hi'",
       with_base({"-p", "22", "-i", home + "/k", "h", "bash -ic 'echo '\\''hi'\\'''"})},
      {"h", "", "", " cd /srv && ./restart \"$APP\" ",
       with_base({"h", "bash -ic 'cd /srv && ./restart \"$APP\"'"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ssh_argv(c.host, c.port, c.identity, c.command), c.want)
        << "host=" << c.host << " port=" << c.port << " identity=" << c.identity
        << " command=" << c.command;
  }
}

// The quoted command must come back unchanged through a real shell, quotes
// and all, as the remote bash will see it.
TEST(SshArgv, QuotedCommandSurvivesAShell) {
  // Mixes single quotes, double quotes, a $HOME expansion and an empty '' so every quoting path is
  // used at once.
  const std::string command = "printf '%s|' 'it'\"'\"'s' \"$HOME\" ''";
  const Args args = ssh_argv("h", "", "", command);
  // Drops the "bash -ic " prefix and keeps the quoted word. sh then strips one layer of quoting,
  // as the remote bash would, and printf prints the result, which must match the original command
  // exactly.
  const std::string word = args.back().substr(std::string("bash -ic ").size());
  const std::string echoed = quenlith::testing::sh(".", {"sh", "-c", "printf %s " + word});
  EXPECT_EQ(echoed, command);
}

TEST(StripShellNoise, DropsOnlyTheNoiseLines) {
  struct Case {
    std::string in, want;
  };
  // Warning lines are removed only on an exact match, so a trailing space keeps one. CRLF becomes
  // LF, blank lines in the middle stay, and the trailing newline is dropped.
  const Case cases[] = {
      {"", ""},
      {"bash: cannot set terminal process group (1234): Inappropriate ioctl\n"
       "bash: no job control in this shell\nup 3 days",
       "up 3 days"},
      {"bash: no job control in this shell \nx", "bash: no job control in this shell \nx"},
      {"a\r\n\r\nb\r\n", "a\n\nb"},
      {"could not run `ssh`: No such file or directory (os error 2)",
       "could not run `ssh`: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_shell_noise(c.in), c.want) << c.in;
}

TEST(RunOverSsh, StreamsEveryLineAndReturnsTheCleanOutput) {
  FakeTools tools;
  // Exit code is left at the fake's default, and the warnings go to stderr, so they show up only
  // through the callback.
  tools.otherwise("ssh", FakeAnswer{
                             .out = "deployed\n",
                             .err = "bash: cannot set terminal process group (7): bad ioctl\n"
                                    "bash: no job control in this shell\n",
                         });
  std::vector<std::string> lines;
  const RunOutput out = run_over_ssh("deploy@web1", "2222", "", "./deploy.sh", "payload",
                                     [&](const std::string& l) { lines.push_back(l); });

  EXPECT_EQ(out, (RunOutput{true, "deployed"}));
  // The callback gets lines from both stdout and stderr, and their order across streams is not
  // fixed. The returned output keeps only the cleaned text.
  EXPECT_THAT(lines, UnorderedElementsAre("deployed",
                                          "bash: cannot set terminal process group (7): bad ioctl",
                                          "bash: no job control in this shell"));
  const auto calls = tools.calls("ssh");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, with_base({"-p", "2222", "deploy@web1", "bash -ic './deploy.sh'"}));
  // The input gets a trailing newline before it reaches ssh's stdin.
  EXPECT_EQ(calls[0].stdin_text, "payload\n");
  EXPECT_EQ(calls[0].cwd, fs::current_path());  // started without a folder of its own
}

TEST(RunOverSsh, FailuresComeBackAsOutput) {
  {
    FakeTools tools;
    // A failed connection gives ok false, with ssh's stderr as the output minus its line break.
    tools.otherwise("ssh", FakeAnswer{.err = "ssh: connect to host web1 port 22: Connection "
                                             "refused\n",
                                      .code = 255});
    EXPECT_EQ(run_over_ssh("web1", "", "", "uptime", "", nullptr),
              (RunOutput{false, "ssh: connect to host web1 port 22: Connection refused"}));
  }
  {
    FakeTools tools;
    // When ssh cannot be started at all, the failure still comes back as output rather than as an
    // exception.
    tools.missing("ssh");
    const RunOutput out = run_over_ssh("web1", "", "", "uptime", "", nullptr);
    EXPECT_FALSE(out.ok);
    EXPECT_THAT(out.output, StartsWith("could not run `ssh`: "));
  }
}

// The real ssh against a loopback server that sends its banner and then
// says nothing more: the keep-alive the application gives ssh drops it. So
// that the test takes seconds, the fake in front of ssh shortens only the
// probes' interval; a run that still waits after a minute is let go, and
// fails.
TEST(RunOverSsh, AServerThatFallsSilentIsDropped) {
  std::optional<fs::path> real_ssh;
  std::string_view path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Searches PATH the way a shell does. If the last entry has no ':', find gives npos and the
  // whole rest is taken, and std::min keeps remove_prefix from going past the end. Empty entries
  // are skipped.
  while (!real_ssh && !path.empty()) {
    const std::string dir(path.substr(0, path.find(':')));
    path.remove_prefix(std::min(path.size(), dir.size() + 1));
    if (!dir.empty() && ::access((fs::path(dir) / "ssh").c_str(), X_OK) == 0) {
      real_ssh = fs::path(dir) / "ssh";
    }
  }
  if (!real_ssh) GTEST_SKIP() << "no ssh on this machine";
  testing::TempDir home;
  // An empty home, together with -F /dev/null below, keeps the user's ssh configuration and known
  // hosts out of the run.
  testing::ScopedEnv scoped_home("HOME", home.path().string());
  testing::StallingServer silent("SSH-2.0-OpenSSH_9.2\r\n", testing::StallingServer::Then::Silence,
                                 false);
  FakeTools tools;
  // Rewrites only ServerAliveInterval=10 to 1 and then execs the real ssh, so the three missed
  // probes take about three seconds instead of thirty.
  tools.otherwise("ssh", FakeAnswer{.script = "args=(); for a in \"$@\"; do "
                                              "args+=(\"${a/#ServerAliveInterval=10/"
                                              "ServerAliveInterval=1}\"); done; exec " +
                                              base::shell_quote(real_ssh->string()) +
                                              " -F /dev/null \"${args[@]}\""});

  auto stop = std::make_shared<StopWaiting>();
  std::promise<void> done;
  // If the run has not ended within 60 seconds, the watchdog calls stop() to make run_over_ssh
  // give up. Setting done wakes it early, so join never waits the full minute.
  std::thread give_up([stop, ended = done.get_future()] {
    if (ended.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) stop->stop();
  });
  RunOutput out;
  {
    // The scope covers only the ssh run and ends before done is set.
    const StopWaitingScope scope(stop);
    out = run_over_ssh("127.0.0.1", std::to_string(silent.port()), "", "true", "", nullptr);
  }
  done.set_value();
  give_up.join();
  // stopped() being true means ssh's own keep-alive never dropped the silent server.
  EXPECT_FALSE(stop->stopped()) << "still waiting after a minute";
  EXPECT_EQ(out, (RunOutput{false, "Connection to 127.0.0.1 port " + std::to_string(silent.port()) +
                                       " timed out"}));
  // The recorded argv still shows the original interval of 10, because the fake rewrites it only
  // after the call is recorded.
  EXPECT_EQ(tools.argv("ssh"), std::vector<Args>{with_base({"-p", std::to_string(silent.port()),
                                                            "127.0.0.1", "bash -ic 'true'"})});
}

// A host that ssh would read as an option never reaches it, on any path that
// runs ssh; a dash elsewhere in a destination is nothing special.
TEST(RunOverSsh, RefusesAHostThatSshWouldReadAsAnOption) {
  FakeTools tools;
  tools.otherwise("ssh", FakeAnswer{.out = "OpenSSH_9.2p1\n"});
  // Each host starts with '-' once trimmed, a lone "-" included. It is refused before ssh runs,
  // the callback gets nothing, and the message quotes the trimmed host.
  for (const std::string host : {"-V", "  -oProxyCommand=touch /tmp/x", "-"}) {
    std::vector<std::string> lines;
    const RunOutput out =
        run_over_ssh(host, "", "", "uptime", "", [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(out, (RunOutput{false, "Refusing the host `" + base::trim(host) +
                                         "`: a host starting with \"-\" would be read by ssh "
                                         "as an option."}));
    EXPECT_TRUE(lines.empty());
  }
  EXPECT_TRUE(tools.calls("ssh").empty());
  // A dash anywhere but first, even right after "user@", passes through to ssh unchanged.
  for (const std::string host : {"web-1", "deploy@-staging"}) {
    EXPECT_TRUE(run_over_ssh(host, "", "", "uptime", "", nullptr).ok) << host;
  }
  EXPECT_EQ(tools.argv("ssh"), (std::vector<std::vector<std::string>>{
                                   with_base({"web-1", "bash -ic 'uptime'"}),
                                   with_base({"deploy@-staging", "bash -ic 'uptime'"})}));
}

TEST(SshIdentities, AreKeysWithAPublicTwinNewestFirst) {
  const fs::path ssh = home_folder().value() / ".ssh";
  // Removes the folder first to check that a missing ~/.ssh gives an empty list rather than an
  // error.
  fs::remove_all(ssh);
  EXPECT_EQ(list_ssh_identities(), std::vector<std::string>{});  // no folder

  for (const char* name : {"id_ed25519", "id_ed25519.pub", "id_rsa", "config", "known_hosts",
                           "home", "home.pub", "work", "work.pub", "keys.pub"}) {
    quenlith::testing::write_file(ssh / name, "x");
  }
  fs::create_directories(ssh / "keys");  // a folder is not a key
  fs::create_directories(ssh / "dir.pub");
  quenlith::testing::write_file(ssh / "dir", "x");  // its twin is a folder
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(ssh / "id_ed25519", now - std::chrono::hours(3));
  fs::last_write_time(ssh / "home", now - std::chrono::hours(2));
  fs::last_write_time(ssh / "work", now - std::chrono::hours(1));
  // Only regular files whose name plus ".pub" is also a regular file count. That rules out id_rsa,
  // which has no twin, config and known_hosts, the keys folder and dir, whose twin is a folder.
  // The rest are sorted newest first: work at 1 h, home at 2 h, then id_ed25519 at 3 h.
  EXPECT_EQ(list_ssh_identities(),
            (std::vector<std::string>{"~/.ssh/work", "~/.ssh/home", "~/.ssh/id_ed25519"}));

  // The links resolve to work's files, so alias shares work's time. Only its presence is checked,
  // not its place in the order.
  fs::create_symlink(ssh / "work", ssh / "alias");  // links are followed
  fs::create_symlink(ssh / "work.pub", ssh / "alias.pub");
  auto listed = list_ssh_identities();
  EXPECT_NE(std::find(listed.begin(), listed.end(), "~/.ssh/alias"), listed.end());
}

}  // namespace
}  // namespace quenlith::services
