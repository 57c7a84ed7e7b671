// Directory creation and listing on POSIX.
#include "kernel32"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

// glibc reads a directory's records into a buffer of the caller's with
// getdents64: a tree's listing reads the directory's own descriptor so, with
// no DIR to make for it (which would stat the descriptor and set its flags
// again) and no copy of the descriptor.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 30))
#define VORN_READ_RECORDS 1
#endif

namespace {

static_assert(sizeof(dirent::d_name) <= MAX_PATH, "a directory entry name must fit cFileName");

// One entry as the directory read gives it.
struct raw_entry {
  const char* name;
  unsigned char type;  // DT_*
  std::uint64_t inode;
};

struct search {
  DIR* dir = nullptr;  // null where the records are read directly
  int fd = -1;         // the directory listed
  bool sizes = true;   // false at the basic level: size words left 0
  bool tree = false;   // made by findFirstFileAt: identities and write rights
  std::uint64_t dirDevice = 0;
  std::uint64_t device = 0;  // of the entry given last
  std::uint64_t inode = 0;
#ifdef VORN_READ_RECORDS
  static constexpr std::size_t blockSize = 32768;
  char* block = nullptr;
  std::size_t have = 0;  // bytes of records in block
  std::size_t at = 0;    // the next record
#endif
};

// The next entry: 1, or 0 at the end, or -1 with errno set.
int readEntry(search& s, raw_entry& e) {
#ifdef VORN_READ_RECORDS
  if (s.dir == nullptr) {
    if (s.at >= s.have) {
      const ssize_t n = getdents64(s.fd, s.block, search::blockSize);
      if (n <= 0) return n == 0 ? 0 : -1;
      s.have = static_cast<std::size_t>(n);
      s.at = 0;
    }
    const dirent64* d = reinterpret_cast<const dirent64*>(s.block + s.at);
    s.at += d->d_reclen;
    e = raw_entry{d->d_name, d->d_type, static_cast<std::uint64_t>(d->d_ino)};
    return 1;
  }
#endif
  errno = 0;
  const dirent* d = readdir(s.dir);
  if (d == nullptr) return errno == 0 ? 0 : -1;
  e = raw_entry{d->d_name, d->d_type, static_cast<std::uint64_t>(d->d_ino)};
  return 1;
}

void release(search* s) {
  if (s->dir != nullptr) closedir(s->dir);
#ifdef VORN_READ_RECORDS
  delete[] s->block;
#endif
  delete s;
}

// The programs never change their user, so it is asked once.
uid_t effectiveUser() {
  static const uid_t user = geteuid();
  return user;
}

// Whether the effective user may not write what st describes, decided from
// its bits where they settle it (root, or the owner), else by asking.
bool readOnlyFor(const search& s, const raw_entry& entry, const struct stat& st) {
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return false;
  const uid_t me = effectiveUser();
  if (me == 0) return false;
  if (st.st_uid == me) return (st.st_mode & S_IWUSR) == 0;
  return faccessat(s.fd, entry.name, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0;
}

bool isSpecialType(unsigned char type) {
  return type == DT_FIFO || type == DT_SOCK || type == DT_CHR || type == DT_BLK;
}

void fill(search& s, const raw_entry& entry, WIN32_FIND_DATAA* data) {
  bool isDir;
  bool statted = false;
  unsigned long long size = 0;
  struct stat st;
  // The type the directory read gives is the entry's own (a link shows as a
  // link), so a directory, whose size is 0 here, needs no stat, nor does any
  // entry of a search that gives no sizes. Every other entry needs one, for
  // its size, and one whose type the file system does not give, for its
  // type. The stat looks at the entry itself, not at what a link points to,
  // so that no walk descends through a link.
  if (entry.type == DT_DIR) {
    isDir = true;
  } else if (!s.sizes && entry.type != DT_UNKNOWN) {
    isDir = false;
  } else if (fstatat(s.fd, entry.name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    isDir = S_ISDIR(st.st_mode);
    if (!isDir && s.sizes) size = static_cast<unsigned long long>(st.st_size);
    statted = true;
  } else {
    // Gone since the read, or not searchable: the directory read said it is
    // no directory.
    isDir = false;
  }
  const bool link = statted ? S_ISLNK(st.st_mode) : entry.type == DT_LNK;
  const bool special =
      statted ? !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode) : isSpecialType(entry.type);
  data->dwFileAttributes = isDir     ? FILE_ATTRIBUTE_DIRECTORY
                           : link    ? FILE_ATTRIBUTE_REPARSE_POINT
                           : special ? FILE_ATTRIBUTE_DEVICE
                                     : FILE_ATTRIBUTE_NORMAL;
  if (s.tree && s.sizes) {
    s.device = statted ? static_cast<std::uint64_t>(st.st_dev) : s.dirDevice;
    s.inode = statted ? static_cast<std::uint64_t>(st.st_ino) : entry.inode;
    if (statted && readOnlyFor(s, entry, st)) data->dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
  }
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
  std::strcpy(data->cFileName, entry.name);
}

// The search of proto, at its first entry, or INVALID_HANDLE_VALUE with the
// last error set; what proto holds is let go on failure.
HANDLE firstOf(search proto, WIN32_FIND_DATAA* data) {
  search* s = new (std::nothrow) search(proto);
  if (s == nullptr) {
    if (proto.dir != nullptr) closedir(proto.dir);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
#ifdef VORN_READ_RECORDS
  if (s->dir == nullptr) {
    s->block = new (std::nothrow) char[search::blockSize];
    if (s->block == nullptr) {
      release(s);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return INVALID_HANDLE_VALUE;
    }
  }
#endif
  raw_entry entry;
  const int got = readEntry(*s, entry);
  if (got != 1) {
    // No entry at all, not even ".": the directory was removed while open.
    const int readError = got == 0 ? 0 : errno;
    release(s);
    if (readError != 0)
      unique::posix::setLastErrorFromErrno(readError);
    else
      SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  fill(*s, entry, data);
  return s;
}

HANDLE startSearch(LPCSTR pattern, WIN32_FIND_DATAA* data, bool sizes) {
  const std::size_t n = std::strlen(pattern);
  if (n == 0 || pattern[n - 1] != '*') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  DIR* dir;
  if (n == 1) {
    dir = opendir(".");
  } else {
    char* path = strndup(pattern, n - 1);
    if (path == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return INVALID_HANDLE_VALUE;
    }
    dir = opendir(path);
    const int openError = errno;
    std::free(path);
    errno = openError;
  }
  if (dir == nullptr) {
    unique::posix::setLastErrorFromErrno(errno);
    return INVALID_HANDLE_VALUE;
  }
  search proto;
  proto.dir = dir;
  proto.fd = dirfd(dir);
  proto.sizes = sizes;
  return firstOf(proto, data);
}

}  // namespace

namespace unique {
namespace posix {

HANDLE findFirstFileAt(int dirFd, bool sizes, WIN32_FIND_DATAA* data) {
  search proto;
  proto.sizes = sizes;
  proto.tree = true;
  if (sizes) {
    // The device of the entries that need no stat.
    struct stat st;
    if (fstat(dirFd, &st) != 0) {
      setLastErrorFromErrno(errno);
      return INVALID_HANDLE_VALUE;
    }
    proto.dirDevice = static_cast<std::uint64_t>(st.st_dev);
  }
#ifdef VORN_READ_RECORDS
  proto.fd = dirFd;
#else
  const int own = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = own == -1 ? nullptr : fdopendir(own);
  if (dir == nullptr) {
    const int failure = errno;
    if (own != -1) close(own);
    setLastErrorFromErrno(failure);
    return INVALID_HANDLE_VALUE;
  }
  proto.dir = dir;
  proto.fd = own;
#endif
  return firstOf(proto, data);
}

void foundIdentity(HANDLE handle, std::uint64_t* device, std::uint64_t* inode) {
  const search* s = static_cast<const search*>(handle);
  const bool known = s->tree && s->sizes;
  *device = known ? s->device : 0;
  *inode = known ? s->inode : 0;
}

}  // namespace posix
}  // namespace unique

BOOL WINAPI CreateDirectoryA(LPCSTR path, LPVOID securityAttributes) {
  if (securityAttributes != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (mkdir(path, 0777) != 0) {
    unique::posix::setLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

HANDLE WINAPI FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data) {
  return startSearch(pattern, data, true);
}

HANDLE WINAPI FindFirstFileExA(LPCSTR pattern, FINDEX_INFO_LEVELS level, LPVOID data,
                               FINDEX_SEARCH_OPS op, LPVOID filter, DWORD flags) {
  if (op != FindExSearchNameMatch || filter != nullptr || flags != 0 ||
      (level != FindExInfoStandard && level != FindExInfoBasic)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return startSearch(pattern, static_cast<WIN32_FIND_DATAA*>(data), level == FindExInfoStandard);
}

BOOL WINAPI FindNextFileA(HANDLE handle, WIN32_FIND_DATAA* data) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  search* s = static_cast<search*>(handle);
  raw_entry entry;
  const int got = readEntry(*s, entry);
  if (got != 1) {
    if (got == -1)
      unique::posix::setLastErrorFromErrno(errno);
    else
      SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  fill(*s, entry, data);
  return TRUE;
}

BOOL WINAPI FindClose(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  search* s = static_cast<search*>(handle);
  const int result = s->dir != nullptr ? closedir(s->dir) : 0;
  s->dir = nullptr;
  release(s);
  if (result != 0) {
    unique::posix::setLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}
