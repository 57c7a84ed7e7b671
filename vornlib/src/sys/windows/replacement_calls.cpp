// The calls of a file replacement on Windows, through the directory's path.
// The system has no unnamed files: a new file has its name from the start.
#include <vorn/file_replacement>

#include <vorn/error>
#include <vorn/path>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include "win32/winapi"
#include "sys/replacement_calls"

namespace unique {

namespace {

vorn::sh_ptr<vorn::text> entryPath(const vorn::tree_dir& dir, const char* name) {
  vorn::sh_ptr<vorn::text> p = vorn::newText(dir.pool(), dir.path().range());
  vorn::appendName(*p, vorn::ch_range(name));
  return p;
}

}  // namespace

int createNewFile(const vorn::tree_dir& dir, const char* name, bool, unsigned, unsigned, int* fd, bool* unnamed) {
  *unnamed = false;
  *fd = ::_open(entryPath(dir, name)->cStr(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
  return *fd == -1 ? vorn::errnoToError(errno) : 0;
}

int nameNewFile(const vorn::tree_dir&, int, const char*) { return vorn::errorInvalidArgument; }

int exchangeEntries(const vorn::tree_dir&, const char*, const char*) { return vorn::errorInvalidArgument; }

int guardAgainstWriters(int, bool* guarded) {
  *guarded = false;
  return 0;
}

// An open file cannot be replaced here: every file takes the rename, once the
// right to write it is checked (its read-only attribute).
int chooseRename(const vorn::tree_dir& dir, const vorn::ch_range& name, int, const vorn::file_status&, bool* rename,
                 bool* guarded) {
  *guarded = false;
  const int code = vorn::mayWrite(dir, name);
  *rename = code == 0;
  return code;
}

bool isDirectoryRefusal(int) { return false; }

bool writerCame(int) { return false; }

void releaseGuard(int) {}

int renameEntry(const vorn::tree_dir& dir, const char* from, const char* to) {
  const bool moved = ::MoveFileExA(entryPath(dir, from)->cStr(), entryPath(dir, to)->cStr(),
                                   MOVEFILE_REPLACE_EXISTING) != 0;
  return moved ? 0 : winErrorToError(::GetLastError());
}

int takeOwnerAndMode(int, const vorn::file_status&) { return 0; }

void startWriteBack(int) {}

void releaseBeforeRename(vorn::file& held) { held.close(); }

// A rewrite in place, simply: not guarded, no set-id bits.
bool mayKeepSetIdBits(const vorn::file_status&) { return true; }

int openToRewrite(const vorn::tree_dir& dir, const char* name, int* fd) {
  *fd = ::_open(entryPath(dir, name)->cStr(), _O_RDWR | _O_BINARY);
  return *fd == -1 ? vorn::errnoToError(errno) : 0;
}

void guardAgainstOpeners(int, bool* guarded) { *guarded = false; }

int writeAt(int fd, const char* bytes, int size, std::uint64_t offset) {
  if (::_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) return vorn::errnoToError(errno);
  int done = 0;
  while (done < size) {
    const int n = ::_write(fd, bytes + done, static_cast<unsigned>(size - done));
    if (n < 0) return vorn::errnoToError(errno);
    if (n == 0) return vorn::errnoToError(ENOSPC);
    done += n;
  }
  return 0;
}

int cutTo(int fd, std::uint64_t size) {
  const errno_t e = ::_chsize_s(fd, static_cast<__int64>(size));
  return e == 0 ? 0 : vorn::errnoToError(e);
}

int reserveRoom(int fd, std::uint64_t oldSize, const char* bytes, int size) {
  const std::uint64_t newSize = static_cast<std::uint64_t>(size);
  if (newSize <= oldSize) return 0;
  // The part past the old end first.
  const int code = writeAt(fd, bytes + oldSize, static_cast<int>(newSize - oldSize), oldSize);
  if (code != 0) cutTo(fd, oldSize);
  return code;
}

int restoreSetIdBits(int, const vorn::file_status&) { return 0; }

int closeDescriptor(int fd) { return ::_close(fd) == 0 ? 0 : vorn::errnoToError(errno); }

int currentProcessId() { return ::_getpid(); }

}  // namespace unique
