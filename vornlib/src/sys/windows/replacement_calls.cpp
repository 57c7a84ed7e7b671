// The calls of a file replacement on Windows, through the directory's path.
// The system has no unnamed files: a new file has its name from the start.
#include <vorn/file_replacement>

#include <vorn/error>
#include <vorn/path>

#include <cerrno>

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

int createNewFile(const vorn::tree_dir& dir, const char* name, bool, unsigned, int* fd, bool* unnamed) {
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

int currentProcessId() { return ::_getpid(); }

}  // namespace unique
