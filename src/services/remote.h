#pragma once

// Commands on another machine over ssh. The remote side runs the command in
// an interactive bash so the user's start-up files are read; the two lines
// such a shell prints without a terminal are taken out of the final output.
// No keys or passwords are kept: ssh uses the identity given, or its own
// configuration and agent.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/process.h"

namespace quenlith::services {

// The ssh arguments: batch mode and a 10 s connect time-out, "-p PORT" and
// "-i IDENTITY" when given ("~/" expanded to the home folder), the trimmed
// host (even when empty), and "bash -ic '<command>'" when the command is not
// blank.
std::vector<std::string> ssh_argv(const std::string& host, const std::string& port,
                                  const std::string& identity, const std::string& command);

// Why ssh must not be given `host`: trimmed, it starts with "-", so ssh would
// read it as an option ("-V" prints a version and succeeds, "-oProxyCommand="
// runs a program). None for a host that ssh takes as a destination.
std::optional<std::string> ssh_host_refusal(std::string_view host);

// True for the lines a non-interactive terminal makes bash print.
bool drop_shell_noise_lines(std::string_view line);

// The text without its noise lines, line ends normalised to "\n".
std::string strip_shell_noise(std::string_view output);

// Runs ssh (found on PATH, no working folder) with `stdin_text` as its input.
// Every line reaches on_line as it arrives, noise included; the returned
// output has the noise removed. A host that ssh_host_refusal refuses starts
// nothing: the result is not ok, with the refusal as its output. Blocking.
RunOutput run_over_ssh(const std::string& host, const std::string& port,
                       const std::string& identity, const std::string& command,
                       const std::string& stdin_text, const LineCallback& on_line);

// $HOME, else the home folder the password database gives for this user.
std::optional<std::filesystem::path> home_folder();

// "~/.ssh/NAME" for every regular file NAME in ~/.ssh with a regular
// NAME.pub beside it, newest first; empty when the folder cannot be read.
std::vector<std::string> list_ssh_identities();

}  // namespace quenlith::services
