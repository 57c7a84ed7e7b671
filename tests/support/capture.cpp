#include "capture.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace vorn_test {

namespace {

#ifdef _WIN32
// Opened in text mode, which descriptors 1 and 2 take over, so that what the
// code writes is translated as on a console; read back in binary mode.
int tempFile() {
  const char* dir = std::getenv("TEMP");
  std::string name = std::string(dir != nullptr ? dir : ".") + "\\vorn-capture-XXXXXX";
  if (::_mktemp_s(&name[0], name.size() + 1) != 0) throw std::runtime_error("_mktemp_s failed");
  // Removed when closed, however the test ends.
  int fd = ::_open(name.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_TEXT | _O_TEMPORARY, 0600);
  if (fd < 0) throw std::runtime_error("_open failed for " + name);
  return fd;
}
#else
int tempFile() {
  char name[] = "/tmp/vorn-capture-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(name);
  return fd;
}
#endif

std::string readAll(int fd) {
  std::string bytes;
  char buffer[4096];
#ifdef _WIN32
  ::_setmode(fd, _O_BINARY);
#endif
  ::lseek(fd, 0, SEEK_SET);
  for (int n; (n = static_cast<int>(::read(fd, buffer, sizeof buffer))) > 0;) bytes.append(buffer, n);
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
