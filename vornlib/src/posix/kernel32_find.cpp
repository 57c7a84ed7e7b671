// Directory creation and listing on POSIX.
#include "kernel32"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

static_assert(sizeof(dirent::d_name) <= MAX_PATH, "a directory entry name must fit cFileName");

struct search {
  DIR* dir;
  bool sizes;  // false at the basic level: size words left 0
};

void fill(const search& s, const dirent* entry, WIN32_FIND_DATAA* data) {
  bool isDir;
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
  } else {
    // Gone since readdir, or not searchable: the directory read said it is
    // no directory.
    isDir = false;
  }
  data->dwFileAttributes = isDir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
  std::strcpy(data->cFileName, entry->d_name);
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
  search* s = new (std::nothrow) search{dir, sizes};
  if (s == nullptr) {
    closedir(dir);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  fill(*s, entry, data);
  return s;
}

}  // namespace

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
