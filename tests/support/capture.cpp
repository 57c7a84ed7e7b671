#include "capture.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace vorn_test {

namespace {

int tempFile() {
  char name[] = "/tmp/vorn-capture-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(name);
  return fd;
}

std::string readAll(int fd) {
  std::string bytes;
  char buffer[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
  return bytes;
}

}  // namespace

std_capture::std_capture() {
  std::fflush(stdout);
  std::fflush(stderr);
  fileOut_ = tempFile();
  fileErr_ = tempFile();
  savedOut_ = ::dup(1);
  savedErr_ = ::dup(2);
  ::dup2(fileOut_, 1);
  ::dup2(fileErr_, 2);
}

std_capture::~std_capture() { stop(); }

void std_capture::stop() {
  if (savedOut_ < 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(savedOut_, 1);
  ::dup2(savedErr_, 2);
  ::close(savedOut_);
  ::close(savedErr_);
  savedOut_ = savedErr_ = -1;
  out_ = readAll(fileOut_);
  err_ = readAll(fileErr_);
  ::close(fileOut_);
  ::close(fileErr_);
}

}  // namespace vorn_test
