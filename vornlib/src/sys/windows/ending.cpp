// The console's control events on Windows: a handler cleans up, then leaves
// the event to the system's own handler, which ends the process.
#include <vorn/ending>

#include <vorn/file_replacement>

#include <mutex>

#include "win32/winapi"

namespace vorn {

namespace {

std::once_flag started;

// Called on a thread of its own; the other threads run on meanwhile, as they
// do beside the thread that takes the signals on POSIX.
BOOL WINAPI onControlEvent(DWORD) {
  file_replacement::stopAndRemoveAll();
  return FALSE;
}

}  // namespace

void takeEndingSignals() {
  std::call_once(started, [] { ::SetConsoleCtrlHandler(onControlEvent, TRUE); });
}

void endOnBrokenPipe() {}

void prepareStandardFiles() {}

}  // namespace vorn
