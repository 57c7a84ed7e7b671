// A program ended by a signal while many threads replace files: every file is
// left wholly as it was or wholly replaced, no new file of a replacement
// stays beside it, and the process ends by the signal it got.
#include <support/temp_tree.h>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

#ifndef _WIN32
namespace fs = std::filesystem;
using vorn_test::temp_tree;
using clock_type = std::chrono::steady_clock;

// The signal comes once the first file is replaced, when no more than a few
// dozen of these are done: the run goes on long after it.
constexpr int fileCount = 2000;
constexpr int dirCount = 20;
// The time bound of the runs of one case, for slow builds.
constexpr auto timeForACase = std::chrono::seconds(20);

std::string fileName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "d%02d/f%05d", i % dirCount, i);
  return name;
}

std::string readAll(const std::string& path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return bytes;
}

std::string describe(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

// Starts the program with the given signals at their default action and
// unblocked, whatever the test was started with: an ignored or blocked
// signal stays so across exec, and a background job of sh ignores SIGINT.
// Standard output and error go to `output`; no core file is written.
pid_t start(const char* exe, const std::vector<std::string>& args, const std::string& cwd,
            const std::string& output) {
  std::vector<std::string> store{exe};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    struct rlimit noCore {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in);
  ::close(out);
  return pid;
}

// The child's status once it has ended, killing it at the deadline; false
// when it had to be killed.
bool waitUntil(pid_t pid, clock_type::time_point deadline, int* status) {
  while (::waitpid(pid, status, WNOHANG) == 0) {
    if (clock_type::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, status, 0);
      return false;
    }
    ::usleep(1000);
  }
  return true;
}

struct signal_case {
  const char* program;  // "linefix" or "treecompare"
  const char* threads;
  int sig;
  // Enough to see with near certainty a file left in one run of ten on
  // one thread, in one run of three on several.
  int runs;
};

void PrintTo(const signal_case& c, std::ostream* os) {
  *os << c.program << " " << c.threads << " signal " << c.sig;
}

class Signal : public testing::TestWithParam<signal_case> {
 protected:
  void SetUp() override {
    for (int i = 0; i < 10; ++i) {
      oldBytes += "line " + std::to_string(i) + "\r\n";
      newBytes += "line " + std::to_string(i) + "\n";
    }
    linefix = std::string(GetParam().program) == "linefix";
    for (int i = 0; i < fileCount; ++i) {
      if (linefix) {
        tree.file(fileName(i) + ".txt", oldBytes);
        targets.push_back(tree.path(fileName(i) + ".txt"));
      } else {
        tree.file("new/" + fileName(i), newBytes);
        targets.push_back(tree.path("d/add/" + fileName(i)));
      }
    }
    if (!linefix) tree.dir("old");
  }

  // One run, signalled once its first file is replaced; what went wrong,
  // or empty. The tree is made ready for the next run.
  std::string signalledRun() {
    const signal_case& c = GetParam();
    const std::string output = logs.path("output");
    const pid_t pid =
        linefix ? start(LINEFIX_BIN, {c.threads, "u", "*.txt"}, tree.root(), output)
                : start(TREECOMPARE_BIN, {c.threads, "old", "new", "d"}, tree.root(), output);
    if (pid < 0) return "fork failed";
    const auto deadline = clock_type::now() + std::chrono::seconds(30);
    int status = 0;
    // Whichever file goes first: look at them all in turn.
    for (int i = 0;; i = (i + 1) % fileCount) {
      struct stat st {};
      if (::stat(targets[i].c_str(), &st) == 0 && st.st_size == static_cast<off_t>(newBytes.size())) break;
      if (i % 256 == 0 && (::waitpid(pid, &status, WNOHANG) == pid || clock_type::now() > deadline)) {
        if (!waitUntil(pid, deadline, &status)) return "no file was replaced in time";
        return "ended before the signal: " + describe(status) + ": " + readAll(output);
      }
    }
    ::kill(pid, c.sig);
    if (!waitUntil(pid, deadline, &status)) return "did not end after the signal";

    std::string wrong;
    if (!WIFSIGNALED(status) || WTERMSIG(status) != c.sig) wrong += "ended with " + describe(status) + "\n";
    const std::string printed = readAll(output);
    if (!printed.empty()) wrong += "printed " + testing::PrintToString(printed) + "\n";
    std::set<std::string> expected;
    for (const auto& t : targets) expected.insert(t);
    int replaced = 0;
    const std::string root = linefix ? tree.root() : tree.path("d");
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string path = it->path().string();
      if (it->is_directory() && !it->is_symlink()) continue;
      if (!expected.count(path)) {
        wrong += "left " + path + "\n";
        continue;
      }
      const std::string bytes = readAll(path);
      if (bytes == newBytes) {
        ++replaced;
        if (linefix) tree.file(fs::relative(path, tree.root()).string(), oldBytes);
      } else if (!(linefix && bytes == oldBytes)) {
        wrong += path + " holds " + testing::PrintToString(bytes) + "\n";
      }
    }
    if (linefix) {
      for (const auto& t : targets) {
        if (!fs::exists(t)) wrong += "lost " + t + "\n";
      }
    } else {
      fs::remove_all(tree.path("d"), ec);
    }
    if (replaced == fileCount) wrong += "the signal came after the last file\n";
    return wrong;
  }

  temp_tree tree;
  temp_tree logs;  // outside the tree the program works on
  std::string oldBytes, newBytes;
  bool linefix = false;
  std::vector<std::string> targets;
};

TEST_P(Signal, LeavesEveryFileWholeAndNoNewFileBehind) {
  const auto end = clock_type::now() + timeForACase;
  for (int run = 0; run < GetParam().runs && clock_type::now() < end; ++run) {
    const std::string wrong = signalledRun();
    if (!wrong.empty()) {
      ADD_FAILURE() << "run " << run << ":\n" << wrong;
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Signal,
                         testing::Values(signal_case{"linefix", "-nt1", SIGINT, 80},
                                         signal_case{"linefix", "-nt1", SIGTERM, 80},
                                         signal_case{"linefix", "-nt8", SIGINT, 24},
                                         signal_case{"linefix", "-nt8", SIGTERM, 24},
                                         signal_case{"linefix", "-nt8", SIGQUIT, 24},
                                         signal_case{"treecompare", "-nt8", SIGINT, 24},
                                         signal_case{"treecompare", "-nt8", SIGTERM, 24},
                                         signal_case{"treecompare", "-nt8", SIGHUP, 24}));

// A signal that comes while the process exits, once main has returned and
// the static objects are gone, still ends it by that signal: the thread that
// takes the signals outlives main. The exit is held by the tracer, which
// delays the final system call and then ends as its child ended.
struct late_case {
  const char* program;
  std::vector<std::string> args;
};

void PrintTo(const late_case& c, std::ostream* os) { *os << c.program; }

class LateSignal : public testing::TestWithParam<late_case> {};

TEST_P(LateSignal, DuringTheExitEndsTheProcessByThatSignal) {
  const char* const tracer = "/usr/bin/strace";
  if (::access(tracer, X_OK) != 0) GTEST_SKIP() << "needs " << tracer << " to hold the exit";
  temp_tree tree, logs;
  tree.file("a.txt", "line\r\n");
  tree.file("new/b", "b\n");
  tree.dir("old");
  const std::string trace = logs.path("trace");
  std::vector<std::string> args{"-f", "-qq", "-o", trace, "-e", "trace=exit_group",
                                "-e", "inject=exit_group:delay_enter=1500000", GetParam().program};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const pid_t pid = start(tracer, args, tree.root(), logs.path("output"));
  ASSERT_GT(pid, 0);
  const auto deadline = clock_type::now() + std::chrono::seconds(30);
  // The traced process names itself in its exit_group line.
  long exiting = 0;
  while (exiting == 0 && clock_type::now() < deadline) {
    const std::string lines = readAll(trace);
    const std::size_t at = lines.find(" exit_group(");
    if (at != std::string::npos) {
      const std::size_t begin = lines.rfind('\n', at);
      exiting = std::stol(lines.substr(begin == std::string::npos ? 0 : begin + 1));
    } else {
      ::usleep(2000);
    }
  }
  ASSERT_NE(exiting, 0) << "the program never reached its exit";
  ::kill(static_cast<pid_t>(exiting), SIGTERM);
  int status = 0;
  ASSERT_TRUE(waitUntil(pid, deadline, &status)) << "did not end";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
      << describe(status) << ": " << readAll(logs.path("output"));
}

INSTANTIATE_TEST_SUITE_P(Table, LateSignal,
                         testing::Values(late_case{LINEFIX_BIN, {"u", "*.txt"}},
                                         late_case{LINEAUDIT_BIN, {"u", "*.txt"}},
                                         late_case{WORDSCAN_BIN, {"1", "line", "*.txt"}},
                                         late_case{MASKPURGE_BIN, {"*.none"}},
                                         late_case{TREECOMPARE_BIN, {"old", "new", "d"}}));
#endif

}  // namespace
