#include <vorn/file>

#include <vorn/error>
#include <vorn/exception>
#include <vorn/mem_pool>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include "win32/winapi"
#else
#include <unistd.h>
#endif

namespace {

const char* const throwSite = "..\\..\\vornlib\\src\\file";
const int openLine = 159;
const int closeLine = 168;
const int writeLine = 216;

// Longest part of the target's name kept in the new file's name, which must
// stay within the system's limit on a name.
const int maxBaseBytes = 200;

int processId() {
#ifdef _WIN32
  return ::_getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

bool isSeparator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

// Where the name part of a path begins.
const char* nameStart(const vorn::ch_range& path) {
  const char* p = path.end;
  while (p != path.begin && !isSeparator(p[-1])) --p;
  return p;
}

void appendHex(const vorn::sh_ptr<vorn::text>& t, std::uint32_t v) {
  static const char digits[] = "0123456789abcdef";
  for (int shift = 28; shift >= 0; shift -= 4) t->append(digits[(v >> shift) & 15]);
}

// A value that differs between the replacements of one process and between
// attempts; the exclusive create settles any clash.
std::uint32_t nameSalt(const void* self, int attempt) {
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  std::uint64_t h = static_cast<std::uint64_t>(now) ^
                    static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(self)) ^
                    (static_cast<std::uint64_t>(attempt) * 0x9e3779b97f4a7c15ULL);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<std::uint32_t>(h);
}

// The new files in flight, where a signal handler can find them. An entry
// is free, being filled, in use, or taken by the handler, which never gives
// it back: the program is ending.
enum { entryFree, entryFilling, entryInUse, entryTaken };
struct in_flight_entry {
  std::atomic<int> state{entryFree};
  char path[4096];
};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the entries");
const int inFlightCount = 128;
in_flight_entry inFlight[inFlightCount];

// An entry for the path, or -1 when the path is too long or all are in use
// (the file is then only not removed on a signal).
int enterInFlight(const vorn::text& path) {
  if (path.length >= static_cast<int>(sizeof inFlight[0].path)) return -1;
  for (int i = 0; i < inFlightCount; ++i) {
    int expected = entryFree;
    if (inFlight[i].state.compare_exchange_strong(expected, entryFilling, std::memory_order_acquire)) {
      std::memcpy(inFlight[i].path, path.buf, static_cast<size_t>(path.length));
      inFlight[i].path[path.length] = '\0';
      inFlight[i].state.store(entryInUse, std::memory_order_release);
      return i;
    }
  }
  return -1;
}

void leaveInFlight(int& entry) {
  if (entry < 0) return;
  int expected = entryInUse;
  inFlight[entry].state.compare_exchange_strong(expected, entryFree, std::memory_order_release);
  entry = -1;
}

#ifndef _WIN32

// The file that path names once its symbolic links are followed (a link may
// name a missing file: then that missing path), and whether it exists, with
// its status in *st. 0, or the library code of the failure; more than 40
// links in a row fail as a loop does.
int followLinks(vorn::mem_pool& pool, const vorn::sh_ptr<vorn::text>& path, struct stat* st, bool* exists) {
  *exists = false;
  for (int hops = 0; hops <= 40; ++hops) {
    if (::lstat(path->cStr(), st) != 0) return errno == ENOENT ? 0 : vorn::errnoToError(errno);
    if (!S_ISLNK(st->st_mode)) {
      *exists = true;
      return 0;
    }
    vorn::sh_ptr<vorn::text> link = vorn::newText(pool, "");
    const int room = st->st_size > 0 ? static_cast<int>(st->st_size) + 1 : 4096;
    link->reserve(room);
    const ssize_t n = ::readlink(path->cStr(), link->buf, static_cast<size_t>(room));
    if (n < 0) return vorn::errnoToError(errno);
    if (n >= room) return vorn::errorInvalidArgument;  // the link changed under us
    link->resize(static_cast<int>(n));
    if (n > 0 && link->buf[0] == '/') {
      path->assign(link->range());
    } else {
      // Relative to the directory that holds the link.
      const char* name = nameStart(path->range());
      path->resize(static_cast<int>(name - path->buf));
      path->append(link->range());
    }
  }
  return vorn::errnoToError(ELOOP);
}

#endif

}  // namespace

namespace vorn {

int file_replacement::new_file::write(const void* buffer, int size) {
  if (failure != 0) {
    error = failure;
    return -1;
  }
  if (size <= 0) return file::write(buffer, size);
  const char* p = static_cast<const char*>(buffer);
  int done = 0;
  while (done < size) {
    const int n = file::write(p + done, size - done);
    if (n <= 0) {
      // A regular file that takes nothing is full.
      if (n == 0) error = errnoToError(ENOSPC);
      failure = error;
      return -1;
    }
    done += n;
  }
  return done;
}

file_replacement::file_replacement(mem_pool& pool, const ch_range& target, bool keepOld)
    : pool_(&pool),
      target_(newText(pool, target)),
      replaced_(newText(pool, target)),
      newPath_(newText(pool, "")),
      out_(pool) {
  const ch_range openFailed("Can't open file");
#ifdef _WIN32
  if (keepOld) {
    const DWORD attrs = ::GetFileAttributesA(replaced_->cStr());
    if (attrs == INVALID_FILE_ATTRIBUTES) fail(openLine, openFailed, unique::winErrorToError(::GetLastError()));
    if (attrs & FILE_ATTRIBUTE_READONLY) fail(openLine, openFailed, errorPermissionDenied);
  }
  const int createMode = _S_IREAD | _S_IWRITE;
  const int createFlags = _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY;
#else
  struct stat old{};
  bool exists = false;
  // A rewrite changes the file a link names; a plain new file takes the place
  // of whatever the path itself is, so a link planted there can never send
  // the bytes to a file elsewhere.
  if (keepOld) {
    if (int code = followLinks(pool, replaced_, &old, &exists)) fail(openLine, openFailed, code);
    if (!exists) fail(openLine, openFailed, errorNoSuchFile);
    // As an open for writing would decide, by the effective user.
    if (::faccessat(AT_FDCWD, replaced_->cStr(), W_OK, AT_EACCESS) != 0) {
      fail(openLine, openFailed, errnoToError(errno));
    }
  }
  // Private until it has the old file's bits: nobody may open it in between.
  const int createMode = keepOld ? 0600 : 0666;
  const int createFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
#endif

  const ch_range whole = replaced_->range();
  const char* name = nameStart(whole);
  const ch_range base(name, whole.end - name > maxBaseBytes ? name + maxBaseBytes : whole.end);
  int fd = -1;
  for (int attempt = 0; fd == -1; ++attempt) {
    newPath_->assign(ch_range(whole.begin, name));
    newPath_ << "." << base << ".~" << processId() << "-";
    appendHex(newPath_, nameSalt(this, attempt));
#ifdef _WIN32
    fd = ::_open(newPath_->cStr(), createFlags, createMode);
#else
    fd = ::open(newPath_->cStr(), createFlags, createMode);
#endif
    if (fd == -1 && (errno != EEXIST || attempt == 99)) {
      const int code = errnoToError(errno);
      newPath_->resize(0);
      fail(openLine, openFailed, code);
    }
  }
  inFlight_ = enterInFlight(*newPath_);
  out_.fd = fd;
  out_.owns = true;
  out_.name->assign(target);
  out_.error = 0;

#ifndef _WIN32
  if (keepOld) {
    // Owner and group go first: a change of owner clears the set-id bits.
    // Whoever may not give the old owner keeps the file as their own.
    // A set-id bit is kept only with the owner or group it grants: on a file
    // of the user's own it would hand out the user's rights instead.
    // Only what differs is changed: each change is a write of the inode.
    mode_t mode = old.st_mode & 07777;
    struct stat made{};
    int code = ::fstat(fd, &made) == 0 ? 0 : errnoToError(errno);
    bool ownerKept = made.st_uid == old.st_uid;
    bool groupKept = made.st_gid == old.st_gid;
    if (code == 0 && !(ownerKept && groupKept)) {
      if (::fchown(fd, old.st_uid, old.st_gid) == 0) {
        ownerKept = groupKept = true;
      } else if (!groupKept && ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0) {
        groupKept = true;
      }
    }
    if (!ownerKept) mode &= ~static_cast<mode_t>(S_ISUID);
    // The group bits were given to the old group: another group gets no more
    // than anybody else.
    if (!groupKept) mode = (mode & ~static_cast<mode_t>(S_ISGID | S_IRWXG)) | ((mode & S_IRWXO) << 3);
    if (code == 0 && (made.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) code = errnoToError(errno);
    if (code != 0) {
      discard();
      fail(openLine, openFailed, code);
    }
  }
#endif
}

file_replacement::~file_replacement() { discard(); }

void file_replacement::discard() {
  if (newPath_->length == 0) return;
  if (out_.fd != -1) out_.close();
  // A failed close has released the descriptor all the same.
  out_.reset();
#ifdef _WIN32
  ::_unlink(newPath_->cStr());
#else
  ::unlink(newPath_->cStr());
#endif
  leaveInFlight(inFlight_);
  newPath_->resize(0);
}

void file_replacement::removeAllInFlight() {
  for (in_flight_entry& e : inFlight) {
    int expected = entryInUse;
    if (!e.state.compare_exchange_strong(expected, entryTaken, std::memory_order_acquire)) continue;
#ifdef _WIN32
    ::_unlink(e.path);
#else
    ::unlink(e.path);
#endif
  }
}

void file_replacement::commitOrThrow(file* held) {
  if (newPath_->length == 0) {
    fail(writeLine, ch_range("Can't write to file"), errorBadDescriptor);
  }
  if (out_.failure != 0) fail(writeLine, ch_range("Can't write to file"), out_.failure);
#ifdef __linux__
  // Starts writing the data out now: the rename over an existing file would
  // start it otherwise, while it holds the directory's lock.
  ::sync_file_range(out_.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  if (!out_.close()) {
    const int code = out_.error;
    discard();
    fail(closeLine, ch_range("Can't close file"), code);
  }
#ifdef _WIN32
  if (held != nullptr) held->close();
  const bool moved = ::MoveFileExA(newPath_->cStr(), replaced_->cStr(), MOVEFILE_REPLACE_EXISTING) != 0;
  const int code = moved ? 0 : unique::winErrorToError(::GetLastError());
#else
  (void)held;
  const bool moved = std::rename(newPath_->cStr(), replaced_->cStr()) == 0;
  const int code = moved ? 0 : errnoToError(errno);
#endif
  if (!moved) {
    discard();
    fail(writeLine, ch_range("Can't write to file"), code);
  }
  leaveInFlight(inFlight_);
  newPath_->resize(0);
}

void file_replacement::fail(int line, const ch_range& message, int code) {
  FileLine at{throwSite, line};
  throw newFileErrorException(*pool_, at, message, code, target_->range());
}

bool file_replacement::isNewFileName(const ch_range& name) {
  // "." name ".~" pid "-" eight hex digits
  const char* p = name.end;
  for (int i = 0; i < 8; ++i) {
    if (p == name.begin) return false;
    const char c = *--p;
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  if (p == name.begin || *--p != '-') return false;
  long pid = 0;
  long scale = 1;
  const char* digitsEnd = p;
  while (p != name.begin && p[-1] >= '0' && p[-1] <= '9' && digitsEnd - p < 10) {
    pid += (p[-1] - '0') * scale;
    scale *= 10;
    --p;
  }
  if (p == digitsEnd || pid != processId()) return false;
  if (p - name.begin < 3 || p[-1] != '~' || p[-2] != '.') return false;
  return name.begin[0] == '.';
}

}  // namespace vorn
