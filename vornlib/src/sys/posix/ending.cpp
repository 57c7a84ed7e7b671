// The ending signals on POSIX: blocked in every thread, and waited for by one
// thread that cleans up and then ends the process by the signal itself.
#include <vorn/ending>

#include <vorn/file_replacement>

#include <cerrno>
#include <csignal>
#include <mutex>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace vorn {

namespace {

const int endingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

sigset_t waitedFor;
bool pipeTaken = false;  // the broken-pipe signal is blocked and ends through endOnBrokenPipe
std::once_flag started;

bool startedDefault(int sig) {
  struct sigaction was {};
  return ::sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_DFL && !(was.sa_flags & SA_SIGINFO);
}

[[noreturn]] void endBy(int sig) {
  file_replacement::stopAndRemoveAll();
  std::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  // A pending signal of this thread comes as soon as it is unblocked.
  ::raise(sig);
  ::_exit(128 + sig);
}

void* waitForEnd(void*) {
  for (;;) {
    int sig = 0;
    if (::sigwait(&waitedFor, &sig) == 0) endBy(sig);
  }
}

void start() {
  sigemptyset(&waitedFor);
  for (int sig : endingSignals) {
    // A signal the program was started to ignore (nohup) stays ignored.
    if (startedDefault(sig)) sigaddset(&waitedFor, sig);
  }
  sigset_t blocked = waitedFor;
  if (startedDefault(SIGPIPE)) {
    sigaddset(&blocked, SIGPIPE);
    pipeTaken = true;
  }
  ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  pthread_t thread;
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (::pthread_create(&thread, &attr, waitForEnd, nullptr) != 0) {
    // Without the thread the signals end the program at once, as before.
    ::pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
    pipeTaken = false;
  }
  ::pthread_attr_destroy(&attr);
}

}  // namespace

void takeEndingSignals() { std::call_once(started, start); }

void endOnBrokenPipe() {
  if (pipeTaken) endBy(SIGPIPE);
}

void prepareStandardFiles() {
  std::signal(SIGXFSZ, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is fd itself. Open the wrong way round, so that
    // using it fails as it did while closed: reading standard input, and
    // writing standard output or error.
    const int null = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (null != -1 && null != fd) ::close(null);
  }
}

}  // namespace vorn
