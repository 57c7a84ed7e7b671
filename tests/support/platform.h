// What the two builds write differently for the same run, for tests that
// state the bytes of both.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

namespace vorn_test {

#ifdef _WIN32
constexpr bool win32 = true;
#else
constexpr bool win32 = false;
#endif

// The bytes that reach a standard descriptor when a program writes `bytes`:
// on Win32 the descriptor is in text mode and each LF leaves as CR LF.
inline std::string textMode(const std::string& bytes) {
  if (!win32) return bytes;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (char c : bytes) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A relative path written with '/' in a test, as the programs name it: with
// the platform's separator.
inline std::string nativePath(std::string path) {
  if (win32) std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// The sorted lines a program's output splits into (as sortedLines does) when
// the program writes each of `lines` and a LF: on Win32 each keeps the CR of
// its CR LF.
inline std::vector<std::string> textLines(std::vector<std::string> lines) {
  if (win32) {
    for (auto& l : lines) l += '\r';
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Output lines "path:rest", written with '/' in a test, as sortedLines splits
// what the program writes: the path with the platform's separator, each line
// with the CR of its CR LF on Win32.
inline std::vector<std::string> pathLines(std::vector<std::string> lines) {
  for (auto& l : lines) {
    const std::size_t colon = l.find(':');
    l = nativePath(l.substr(0, colon)) + (colon == std::string::npos ? "" : l.substr(colon));
  }
  return textLines(lines);
}

// How a process that calls abort() ends, for death tests: by SIGABRT on
// POSIX; on Win32 the run time ends it with exit code 3.
#ifdef _WIN32
inline testing::ExitedWithCode aborted() { return testing::ExitedWithCode(3); }
#else
inline testing::KilledBySignal aborted() { return testing::KilledBySignal(SIGABRT); }
#endif

}  // namespace vorn_test
