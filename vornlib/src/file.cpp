#include <vorn/file>

#include <vorn/error>
#include <vorn/exception>
#include <vorn/mem_pool>
#include <vorn/tree_dir>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>

#include "sys/file_calls"

namespace unique {

// A mode that is neither writeOnly nor readWrite opens for reading. For example, writeOnly with
// createFlag and truncateFlag gives O_WRONLY | O_CREAT | O_TRUNC.
int openFlags(int mode, int flags) {
  int oflag;
  switch (mode) {
    case vorn::file::writeOnly: oflag = O_WRONLY; break;
    case vorn::file::readWrite: oflag = O_RDWR; break;
    default: oflag = O_RDONLY; break;
  }
  if (flags & vorn::file::appendFlag) oflag |= O_APPEND;
  if (flags & vorn::file::createFlag) {
    oflag |= O_CREAT;
    // Looked at only together with createFlag, as O_EXCL without O_CREAT is undefined in POSIX.
    if (flags & vorn::file::exclusiveFlag) oflag |= O_EXCL;
  }
  if (flags & vorn::file::truncateFlag) oflag |= O_TRUNC;
  return oflag;
}

bool fdClose(int fd, int* error) {
  // Checked here: some run times treat a negative descriptor as a fatal misuse.
  if (fd < 0) {
    *error = vorn::errorBadDescriptor;
    return false;
  }
  int rc = system::close(fd);
  *error = rc == 0 ? 0 : vorn::errnoToError(errno);
  return rc == 0;
}

// Returns the bytes read, which may be fewer than size, 0 at the end of the file, or -1 with error
// set.
int fdRead(int fd, void* buffer, int size, int* error) {
  if (fd < 0) {
    *error = vorn::errorBadDescriptor;
    return -1;
  }
  int n = system::read(fd, buffer, size);
  *error = n < 0 ? vorn::errnoToError(errno) : 0;
  return n < 0 ? -1 : n;
}

// A count below size is no error here: a caller that needs everything written has to go on with
// the rest.
int fdWrite(int fd, const void* buffer, int size, int* error) {
  if (fd < 0) {
    *error = vorn::errorBadDescriptor;
    return -1;
  }
  int n = system::write(fd, buffer, size);
  *error = n < 0 ? vorn::errnoToError(errno) : 0;
  return n < 0 ? -1 : n;
}

std::int64_t fdSeek(int fd, std::int64_t offset, int whence, int* error) {
  if (fd < 0) {
    *error = vorn::errorBadDescriptor;
    return -1;
  }
  // 1 counts from the current position, 2 from the end, any other value from the start.
  int how = whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET;
  std::int64_t pos = system::seek(fd, offset, how);
  *error = pos < 0 ? vorn::errnoToError(errno) : 0;
  return pos < 0 ? -1 : pos;
}

}  // namespace unique

namespace vorn {

readable::~readable() = default;
writable::~writable() = default;

file::file(mem_pool& pool_)
    : pool(&pool_), fd(-1), owns(false), name(newText(pool_, ch_range(""))), error(0) {}

// The delegated constructor has completed the object by then, so if openOrThrow throws, the
// destructor runs, finds fd at -1 and closes nothing.
file::file(mem_pool& pool_, const ch_range& name_, int mode, int flags) : file(pool_) {
  openOrThrow(name_, mode, flags);
}

file::file(mem_pool& pool_, int fd_) : file(pool_) { attachOrThrow(fd_); }

// An attached descriptor stays open, since its owner is elsewhere. The plain close is used because
// it reports through error and does not throw.
file::~file() {
  if (owns && fd != -1) close();
}

void file::destroy(mem_pool& p) { destroySelf(this, p); }

// Forgets the descriptor without closing it; an owned one must be closed before this.
void file::reset() {
  fd = -1;
  owns = false;
  name->resize(0);
  error = 0;
}

// Unlike close, this leaves the object empty even if closing fails, so a new descriptor can be put
// in.
void file::release() {
  if (fd == -1) return;
  if (owns) {
    int ignored;
    unique::fdClose(fd, &ignored);
  }
  reset();
}

bool file::open(const ch_range& name_, int mode, int flags) {
  sh_ptr<text> path = newText(*pool, name_);
  int newFd = unique::fdOpen(path->cStr(), mode, flags, &error);
  if (newFd == -1) return false;
  // The old file is let go only after the new one is open, so a failed open leaves it in use.
  release();
  fd = newFd;
  owns = true;
  name->assign(name_);
  error = 0;
  return true;
}

// entry is what gets looked up in dir; shown is kept as the name for messages.
bool file::openIn(const tree_dir& dir, const ch_range& entry, const ch_range& shown, int mode, int flags) {
  sh_ptr<text> e = newText(*pool, entry);
  int newFd = unique::openEntry(dir, e->cStr(), mode, flags, &error);
  if (newFd == -1) return false;
  release();
  fd = newFd;
  owns = true;
  name->assign(shown);
  error = 0;
  return true;
}

bool file::close() {
  if (!unique::fdClose(fd, &error)) return false;
  reset();
  return true;
}

bool file::attach(int fd_) {
  if (fd_ < 0) {
    error = errorBadDescriptor;
    return false;
  }
  release();
  fd = fd_;
  owns = false;
  name->resize(0);
  name << "(attached to " << fd_ << ')';
  error = 0;
  return true;
}

// Gives up even an owned descriptor without closing it, so a caller who still needs it must have
// taken fd before.
bool file::detach() {
  reset();
  return true;
}

int file::read(void* buffer, int size) {
  // Answered without asking the system, so reading nothing succeeds even when no file is open.
  if (size == 0) {
    error = 0;
    return 0;
  }
  if (size < 0) {
    error = errorInvalidArgument;
    return -1;
  }
  return unique::fdRead(fd, buffer, size, &error);
}

int file::read(sh_ptr<text>& t, int size) {
  t->resize(0);
  t->reserve(size);
  int n = read(t->buf, size);
  // The bytes went straight into the reserved room, and now the length is set to match: asking for
  // 100 with 30 left gives length 30. After a failure the text stays empty.
  if (n != -1) t->resize(n);
  return n;
}

int file::write(const void* buffer, int size) {
  if (size == 0) {
    error = 0;
    return 0;
  }
  if (size < 0) {
    error = errorInvalidArgument;
    return -1;
  }
  return unique::fdWrite(fd, buffer, size, &error);
}

std::int64_t file::seek(std::int64_t offset, int whence) { return unique::fdSeek(fd, offset, whence, &error); }

void file::throwError(const FileLine& at, const ch_range& message, const ch_range& fileName) {
  throw newFileErrorException(*pool, at, message, error, fileName);
}

// Sees only the last operation, because each one overwrites error.
void file::throwIfError() {
  if (error != 0) throwError(FileLine{fileSource, 150}, ch_range("File error"), name->range());
}

bool file::openOrThrow(const ch_range& name_, int mode, int flags) {
  bool ok = open(name_, mode, flags);
  // Reports name_ and not the member name, which after a failed open still belongs to the file
  // held before.
  if (error != 0) throwError(cannotOpenSite, ch_range("Can't open file"), name_);
  return ok;
}

bool file::openInOrThrow(const tree_dir& dir, const ch_range& entry, const ch_range& shown, int mode,
                         int flags) {
  bool ok = openIn(dir, entry, shown, mode, flags);
  if (error != 0) throwError(cannotOpenSite, ch_range("Can't open file"), shown);
  return ok;
}

// A failed close skips reset, so the name is still there for the exception.
bool file::closeOrThrow() {
  bool ok = close();
  if (error != 0) throwError(cannotCloseSite, ch_range("Can't close file"), name->range());
  return ok;
}

bool file::attachOrThrow(int fd_) {
  bool ok = attach(fd_);
  if (error != 0) {
    sh_ptr<text> message = newText(*pool, ch_range("Can't attach to \""));
    message << fd_ << '"';
    throwError(FileLine{fileSource, 177}, message->range(), name->range());
  }
  return ok;
}

bool file::detachOrThrow() {
  bool ok = detach();
  if (error != 0) throwError(FileLine{fileSource, 186}, ch_range("Can't detach"), name->range());
  return ok;
}

// A short read or the end of the file does not throw; check the count.
int file::readOrThrow(void* buffer, int size) {
  int n = read(buffer, size);
  if (error != 0) throwError(FileLine{fileSource, 194}, ch_range("Can't read from file"), name->range());
  return n;
}

int file::readOrThrow(sh_ptr<text>& t, int size) {
  int n = read(t, size);
  if (error != 0) throwError(FileLine{fileSource, 205}, ch_range("Can't read from file"), name->range());
  return n;
}

// A partial write does not throw either, so the result still has to be compared with size.
int file::writeOrThrow(const void* buffer, int size) {
  int n = write(buffer, size);
  if (error != 0) throwError(cannotWriteSite, ch_range("Can't write to file"), name->range());
  return n;
}

std::int64_t file::tellOrThrow() {
  // Moving by 0 from the current position changes nothing and returns where it is.
  std::int64_t pos = seek(0, 1);
  if (error != 0) throwError(FileLine{fileSource, 227}, ch_range("Can't tell on file"), name->range());
  return pos;
}

std::int64_t file::seekOrThrow(std::int64_t offset, int whence) {
  std::int64_t pos = seek(offset, whence);
  if (error != 0) throwError(FileLine{fileSource, 238}, ch_range("Can't seek on file"), name->range());
  return pos;
}

// The pool is passed twice: as the place to build the object and as its constructor's argument.
sh_ptr<file> newFile(mem_pool& pool) { return makeInPool<file, file>(pool, pool); }

sh_ptr<file> newFile(mem_pool& pool, const ch_range& name, int mode, int flags) {
  return makeInPool<file, file>(pool, pool, name, mode, flags);
}

sh_ptr<file> newFile(mem_pool& pool, int fd) { return makeInPool<file, file>(pool, pool, fd); }

namespace {

// The current directory as a tree_dir: a path is then its entry, and a call
// by path is the call by entry.
struct current_dir : tree_dir {
  explicit current_dir(mem_pool& pool) : tree_dir(pool) { openRoot(ch_range("")); }
};

}  // namespace

int identifyFile(int fd, file_identity& id) {
  file_status status;
  const int code = statusOf(fd, status);
  if (code == 0) id = status.id;
  return code;
}

int identifyPath(mem_pool& pool, const ch_range& path, file_identity& id) {
  file_status status;
  const int code = statusIn(current_dir(pool), path, status);
  if (code == 0) id = status.id;
  return code;
}

int removeFile(mem_pool& pool, const ch_range& path) { return removeFileIn(current_dir(pool), path); }

int removeFileIn(const tree_dir& dir, const ch_range& name) {
  sh_ptr<text> n = newText(dir.pool(), name);
  return unique::removeEntry(dir, n->cStr());
}

// Inode numbers are unique only within a device, so both must match. An inode of 0 never counts as
// equal, even to another 0.
bool sameFile(const file_identity& a, const file_identity& b) {
  return a.regular && b.regular && a.inode != 0 && a.inode == b.inode && a.device == b.device;
}

void removeFileOrThrow(mem_pool& pool, const ch_range& path) {
  int code = removeFile(pool, path);
  if (code != 0) throwCannotRemove(pool, path, code);
}

// name is the entry within dir, while path is used only in the exception.
void removeFileInOrThrow(mem_pool& pool, const tree_dir& dir, const ch_range& name, const ch_range& path) {
  int code = removeFileIn(dir, name);
  if (code != 0) throwCannotRemove(pool, path, code);
}

void throwCannotRemove(mem_pool& pool, const ch_range& path, int code) {
  FileLine at{fileSource, 305};
  throw newFileErrorException(pool, at, ch_range("Can't remove file"), code, path);
}

}  // namespace vorn
