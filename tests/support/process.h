// Runs a built program as a user does: a real process with its own working
// directory, arguments and standard streams, ended by a time limit.
#pragma once

#include <string>
#include <vector>
#ifndef _WIN32
#include <sys/types.h>
#endif

namespace vorn_test {

struct run_options {
  std::string cwd;           // working directory of the child; empty: the test's
  std::string input;         // bytes fed to standard input, which then ends
  int timeoutSeconds = 60;   // the child is killed after this
  std::vector<std::string> env;  // NAME=VALUE entries added to the environment
  // When set, standard output goes to this file (appended; made when missing)
  // instead of being captured.
  std::string outFile;
#ifndef _WIN32
  // When set, the child runs as this user and group (the test must be root),
  // for checks that need permissions root would bypass.
  bool asUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
  // When set, standard error goes to this file as outFile does for output.
  std::string errFile;
#endif
};

struct run_result {
  int exitCode = -1;  // -1 when the child did not exit normally
  int signal = 0;     // the signal that ended it, if any (never on Win32)
  bool timedOut = false;
  std::string out;
  std::string err;
};

run_result runProgram(const std::string& exe, const std::vector<std::string>& args,
                      const run_options& options = {});

#ifndef _WIN32
// Options for a run whose permission checks must bite. Root reads and removes
// anything, so as root the child runs as the unprivileged user 65534 (the
// tree must then be open to it, temp_tree::openToAll); otherwise as the caller.
run_options unprivileged();
#endif

// Splits bytes into lines at LF (each without its LF) and sorts them: the
// form in which outputs of several threads are compared.
std::vector<std::string> sortedLines(const std::string& bytes);

}  // namespace vorn_test

namespace vorn_test {

// The path of an executable found on PATH, or empty.
std::string findOnPath(const std::string& name);

#ifdef _WIN32
// A path of the build as the Win32 calls take it: with backslashes, and a
// Unix path (a build run under Wine) on drive Z:, where Wine shows the Unix tree.
std::string hostPath(const std::string& path);
#endif

}  // namespace vorn_test
