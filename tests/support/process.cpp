/*
 * Runs a program as a child process on POSIX and collects what it wrote and how it ended, with
 * helpers to sort output lines, pick a user for the run and search PATH. runProgram builds
 * arguments, environment, pipes and files before it forks, then serves the pipes in one poll loop
 * until the outputs close or the deadline passes, and reaps the child last. A descriptor of -1
 * means closed or unused, which tells the loop what is left.
 */
#include "process.h"

#include <algorithm>

#ifndef _WIN32
// The POSIX runner; process_win32.cpp holds the Win32 one.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace vorn_test {

#ifndef _WIN32
namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes whatever is still open, also when runProgram throws. Close-on-exec matters: a program
// that inherited the write end of its own input would never see end of file there.
struct pipe_pair {
  int fd[2] = {-1, -1};
  pipe_pair() {
    if (::pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
  ~pipe_pair() {
    closeFd(fd[0]);
    closeFd(fd[1]);
  }
};

}  // namespace

run_result runProgram(const std::string& exe, const std::vector<std::string>& args,
                      const run_options& options) {
  // Everything the child needs is made before fork: after it only calls
  // that are safe in a child of a threaded process run.
  std::vector<std::string> argvStore;
  argvStore.push_back(exe);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Names are compared up to the '=': PATH=/x in options.env drops the inherited PATH=/bin, so
    // the child does not get both.
    for (const auto& o : options.env) replaced = replaced || o.substr(0, o.find('=')) == name;
    if (!replaced) envStore.push_back(entry);
  }
  envStore.insert(envStore.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  // A child that leaves its input unread must not end the test by SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  pipe_pair in, out, err;
  // Opened in the parent, so a failure throws here and a relative path counts from the test's
  // directory, not options.cwd.
  auto openAppending = [](const std::string& path) {
    if (path.empty()) return -1;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    return fd;
  };
  int outFile = openAppending(options.outFile);
  int errFile = openAppending(options.errFile);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in.fd[0], 0);
    ::dup2(outFile >= 0 ? outFile : out.fd[1], 1);
    ::dup2(errFile >= 0 ? errFile : err.fd[1], 2);
    // _exit skips the exit handlers and stdio buffers copied from the parent. The codes tell the
    // steps apart: 126 this chdir, 125 the change of user, 127 execve, which resolves a relative
    // exe from the new directory.
    if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(126);
    if (options.asUser) {
      // Groups and gid go first: once setuid has given up root, changing them is refused.
      if (::setgroups(0, nullptr) != 0 || ::setgid(options.gid) != 0 ||
          ::setuid(options.uid) != 0) {
        ::_exit(125);
      }
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // As long as the parent held a write end of an output pipe, reading that pipe would never reach
  // end of file.
  closeFd(in.fd[0]);
  closeFd(out.fd[1]);
  if (outFile >= 0) {
    closeFd(outFile);
    closeFd(out.fd[0]);
  }
  closeFd(err.fd[1]);
  if (errFile >= 0) {
    closeFd(errFile);
    closeFd(err.fd[0]);
  }

  run_result result;
  std::size_t written = 0;
  if (options.input.empty()) closeFd(in.fd[1]);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  char buffer[65536];
  int status = 0;
  bool reaped = false;
  // With both outputs in files no pipe tells when the child ends: its exit does.
  const bool watchChild = out.fd[0] < 0 && err.fd[0] < 0;
  while (out.fd[0] >= 0 || err.fd[0] >= 0 || (watchChild && !reaped)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // Rebuilt each round from the descriptors still open; owners leads from a slot back to its
    // variable, so that closeFd there drops it from the next round.
    pollfd fds[3];
    int n = 0;
    int* owners[3];
    if (out.fd[0] >= 0) { fds[n] = {out.fd[0], POLLIN, 0}; owners[n++] = &out.fd[0]; }
    if (err.fd[0] >= 0) { fds[n] = {err.fd[0], POLLIN, 0}; owners[n++] = &err.fd[0]; }
    if (in.fd[1] >= 0) { fds[n] = {in.fd[1], POLLOUT, 0}; owners[n++] = &in.fd[1]; }
    // With both outputs in files the wait is at most 10 ms, so that the child's exit is noticed
    // soon; near the deadline it is what remains.
    if (::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), watchChild ? 10 : 1000))) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int& fd = *owners[i];
      if (fd == in.fd[1]) {
        ssize_t w = ::write(fd, options.input.data() + written, options.input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 || written == options.input.size()) closeFd(in.fd[1]);
        continue;
      }
      ssize_t r = ::read(fd, buffer, sizeof buffer);
      if (r > 0) {
        (fd == out.fd[0] ? result.out : result.err).append(buffer, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        closeFd(fd);
      }
    }
    if (watchChild) reaped = ::waitpid(pid, &status, WNOHANG) == pid;
  }
  closeFd(in.fd[1]);
  // A child reaped in the loop must not be waited for again. After a timeout this collects the
  // killed child, normally leaving exitCode at -1 and signal at SIGKILL.
  while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}
#endif

// A final LF adds no empty line, but an empty line inside counts: "b\n\na\n" gives "", "a", "b".
std::vector<std::string> sortedLines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t lf = bytes.find('\n', at);
    if (lf == std::string::npos) lf = bytes.size();
    lines.push_back(bytes.substr(at, lf - at));
    at = lf + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace vorn_test

#ifndef _WIN32
namespace vorn_test {

run_options unprivileged() {
  run_options options;
  if (::geteuid() == 0) {
    options.asUser = true;
    options.uid = 65534;
    options.gid = 65534;
  }
  return options;
}

std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t at = 0;
  while (at <= dirs.size()) {
    std::size_t colon = dirs.find(':', at);
    // The last entry ends at the size: for "/a:/b" that is 5, so at becomes 6 and the loop stops.
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(at, colon - at) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = colon + 1;
  }
  return {};
}

}  // namespace vorn_test
#endif
