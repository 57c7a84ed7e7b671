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

namespace {

static_assert(sizeof(dirent::d_name) <= MAX_PATH, "a directory entry name must fit cFileName");

struct search {
  DIR* dir;
  bool sizes;  // false at the basic level: size words left 0
  bool tree = false;  // made by findFirstFileAt: identities and write rights
  std::uint64_t dirDevice = 0;
  std::uint64_t device = 0;  // of the entry given last
  std::uint64_t inode = 0;
  uid_t user = 0;  // the effective user, for the write rights of a tree's entries
};

// Whether the effective user may not write what st describes, decided from
// its bits where they settle it (root, or the owner), else by asking.
bool readOnlyFor(const search& s, const dirent* entry, const struct stat& st) {
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return false;
  const uid_t me = s.user;
  if (me == 0) return false;
  if (st.st_uid == me) return (st.st_mode & S_IWUSR) == 0;
  return faccessat(dirfd(s.dir), entry->d_name, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0;
}

void fill(search& s, const dirent* entry, WIN32_FIND_DATAA* data) {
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
  if (entry->d_type == DT_DIR) {
    isDir = true;
  } else if (!s.sizes && entry->d_type != DT_UNKNOWN) {
    isDir = false;
  } else if (fstatat(dirfd(s.dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    isDir = S_ISDIR(st.st_mode);
    if (!isDir && s.sizes) size = static_cast<unsigned long long>(st.st_size);
    statted = true;
  } else {
    // Gone since readdir, or not searchable: the directory read said it is
    // no directory.
    isDir = false;
  }
  data->dwFileAttributes = isDir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  if (s.tree) {
    s.device = statted ? static_cast<std::uint64_t>(st.st_dev) : s.dirDevice;
    s.inode = statted ? static_cast<std::uint64_t>(st.st_ino) : static_cast<std::uint64_t>(entry->d_ino);
    if (statted && s.sizes && readOnlyFor(s, entry, st)) data->dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
  }
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
  std::strcpy(data->cFileName, entry->d_name);
}

// The first entry of an opened listing, or INVALID_HANDLE_VALUE with the
// last error set; dir is closed on failure.
HANDLE firstOf(DIR* dir, WIN32_FIND_DATAA* data, search proto) {
  errno = 0;
  const dirent* entry = readdir(dir);
  if (entry == nullptr) {
    // No entry at all, not even ".": the directory was removed while open.
    const int readError = errno;
    closedir(dir);
    if (readError != 0)
      unique::posix::setLastErrorFromErrno(readError);
    else
      SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  proto.dir = dir;
  search* s = new (std::nothrow) search(proto);
  if (s == nullptr) {
    closedir(dir);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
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
  return firstOf(dir, data, search{nullptr, sizes});
}

}  // namespace

namespace unique {
namespace posix {

HANDLE findFirstFileAt(int dirFd, bool sizes, WIN32_FIND_DATAA* data) {
  struct stat st;
  if (fstat(dirFd, &st) != 0) {
    setLastErrorFromErrno(errno);
    return INVALID_HANDLE_VALUE;
  }
  const int own = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = own == -1 ? nullptr : fdopendir(own);
  if (dir == nullptr) {
    const int failure = errno;
    if (own != -1) close(own);
    setLastErrorFromErrno(failure);
    return INVALID_HANDLE_VALUE;
  }
  search proto{nullptr, sizes};
  proto.tree = true;
  proto.dirDevice = static_cast<std::uint64_t>(st.st_dev);
  proto.user = geteuid();
  return firstOf(dir, data, proto);
}

void foundIdentity(HANDLE handle, std::uint64_t* device, std::uint64_t* inode) {
  const search* s = static_cast<const search*>(handle);
  *device = s->tree ? s->device : 0;
  *inode = s->tree ? s->inode : 0;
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
  errno = 0;
  const dirent* entry = readdir(s->dir);
  if (entry == nullptr) {
    if (errno != 0)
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
  const int result = closedir(s->dir);
  delete s;
  if (result != 0) {
    unique::posix::setLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}
