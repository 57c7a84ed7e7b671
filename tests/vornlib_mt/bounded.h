// Helpers that keep threaded tests bounded in time when the code under test is wrong.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#ifndef _WIN32
#include <dirent.h>
#endif

namespace bounded {

// Ends the process with a message when the scope has not been left in time: a
// hang in the code under test then fails its test at once instead of at the
// test runner's time-out, and names the place.
class watchdog {
 public:
  explicit watchdog(const char* what, int seconds = 60)
      : watcher([this, what, seconds] {
          std::unique_lock<std::mutex> hold(lock);
          if (!changed.wait_for(hold, std::chrono::seconds(seconds), [this] { return finished; })) {
            std::fprintf(stderr, "\nwatchdog: %s did not finish within %d s\n", what, seconds);
            std::fflush(stderr);
            std::_Exit(3);
          }
        }) {}

  ~watchdog() {
    {
      std::lock_guard<std::mutex> hold(lock);
      finished = true;
    }
    changed.notify_all();
    watcher.join();
  }

 private:
  std::mutex lock;
  std::condition_variable changed;
  bool finished = false;
  std::thread watcher;
};

// Polls pred until it holds or the time is up; returns its last value.
inline bool eventually(const std::function<bool()>& pred, int milliseconds = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A one-shot flag that threads can wait for with a limit.
class latch {
 public:
  // Notifies under the lock: a waiter may destroy the latch as soon as it sees it open.
  void open() {
    std::lock_guard<std::mutex> hold(lock);
    isOpen = true;
    changed.notify_all();
  }
  bool isOpened() {
    std::lock_guard<std::mutex> hold(lock);
    return isOpen;
  }
  // False when the limit ran out first.
  bool waitOpen(int milliseconds = 10000) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::milliseconds(milliseconds), [this] { return isOpen; });
  }

 private:
  std::mutex lock;
  std::condition_variable changed;
  bool isOpen = false;
};

inline long elapsedMs(std::chrono::steady_clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - since)
                               .count());
}

// The death-test pattern that matches text literally.
inline std::string literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string("\\.^$|()[]{}*+?").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

inline std::string hardAssertReport(const char* expression, const char* file, int line) {
  return literal(std::string("Hard assertion failed: ") + expression + ", file " + file +
                 ", line " + std::to_string(line));
}

#ifndef _WIN32
// The ids of the threads of this process now.
inline std::set<std::string> threadIds() {
  std::set<std::string> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ids.insert(e->d_name);
    closedir(d);
  }
  return ids;
}

// How many threads of this process were not there in `before`. Threads that
// ended since do not count, so earlier tests' threads still on their way out
// do not disturb it.
inline int threadsSince(const std::set<std::string>& before) {
  int n = 0;
  for (const std::string& id : threadIds())
    if (before.count(id) == 0) ++n;
  return n;
}
#endif

}  // namespace bounded
