// The search of a directory on POSIX: the records of the directory's own
// descriptor, and the status of an entry only where the record does not
// settle what is asked.
#include <vorn/tree_dir>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "sys/listing"
#include "sys/posix/entry_calls"
#include "win32_on_posix/kernel32_error"

// glibc reads a directory's records into a buffer of the caller's with
// getdents64: the search reads the directory's own descriptor so, with no
// DIR to make for it (which would stat the descriptor and set its flags
// again) and no copy of the descriptor.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 30))
#define VORN_READ_RECORDS 1
#endif

namespace unique {

class dir_search {
 public:
  DIR* dir = nullptr;  // null where the records are read directly
  int fd = -1;         // the directory listed
  int own = -1;        // a descriptor of the search's own, closed with it
  bool sizes = true;   // false: sizes, identities and write rights left 0
  std::uint64_t dirDevice = 0;
#ifdef VORN_READ_RECORDS
  static constexpr std::size_t blockSize = 32768;
  char* block = nullptr;
  std::size_t have = 0;  // bytes of records in block
  std::size_t at = 0;    // the next record
#endif
};

namespace {

// One entry as the directory read gives it.
struct raw_entry {
  const char* name;
  unsigned char type;  // DT_*
  std::uint64_t inode;
};

// The next entry: 1, or 0 at the end, or -1 with errno set.
int readEntry(dir_search& s, raw_entry& e) {
#ifdef VORN_READ_RECORDS
  if (s.dir == nullptr) {
    if (s.at >= s.have) {
      const ssize_t n = getdents64(s.fd, s.block, dir_search::blockSize);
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

// Lets go of everything; the errno of a failed close, else 0.
int release(dir_search* s) {
  int failure = 0;
  if (s->dir != nullptr && closedir(s->dir) != 0) failure = errno;
  if (s->dir == nullptr && s->own != -1) close(s->own);
#ifdef VORN_READ_RECORDS
  delete[] s->block;
#endif
  delete s;
  return failure;
}

bool isSpecialType(unsigned char type) {
  return type == DT_FIFO || type == DT_SOCK || type == DT_CHR || type == DT_BLK;
}

void fill(const dir_search& s, const raw_entry& entry, found_entry& e) {
  bool statted = false;
  struct stat st;
  e.name = entry.name;
  e.size = 0;
  // The type the directory read gives is the entry's own (a link shows as a
  // link), so a directory, whose size is 0 here, needs no stat, nor does any
  // entry of a search that gives no sizes. Every other entry needs one, for
  // its size, and one whose type the file system does not give, for its
  // type. The stat looks at the entry itself, not at what a link points to,
  // so that no walk descends through a link.
  if (entry.type == DT_DIR) {
    e.isDir = true;
  } else if (!s.sizes && entry.type != DT_UNKNOWN) {
    e.isDir = false;
  } else if (fstatat(s.fd, entry.name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    e.isDir = S_ISDIR(st.st_mode);
    if (!e.isDir && s.sizes) e.size = static_cast<std::uint64_t>(st.st_size);
    statted = true;
  } else {
    // Gone since the read, or not searchable: the directory read said it is
    // no directory.
    e.isDir = false;
  }
  const bool link = statted ? S_ISLNK(st.st_mode) : entry.type == DT_LNK;
  const bool special =
      statted ? !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode) : isSpecialType(entry.type);
  e.isLink = !e.isDir && link;
  e.special = !e.isDir && !link && special;
  e.readOnly = false;
  e.device = 0;
  e.inode = 0;
  if (s.sizes) {
    e.device = statted ? static_cast<std::uint64_t>(st.st_dev) : s.dirDevice;
    e.inode = statted ? static_cast<std::uint64_t>(st.st_ino) : entry.inode;
    e.readOnly = statted && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode) &&
                 vorn::posix::writeRefusal(s.fd, entry.name, &st) != 0;
  }
}

// Fails the start with errno's last error, letting go of what s holds.
dir_search* failStart(dir_search* s, int failure) {
  release(s);
  posix::setLastErrorFromErrno(failure);
  return nullptr;
}

}  // namespace

dir_search* findFirst(vorn::tree_dir& place, const vorn::tree_dir* root, const vorn::ch_range& rel,
                      const vorn::ch_range& path, bool sizes, found_entry& e) {
  // What the open leaves in errno is what the listing reports.
  const int opened = root != nullptr ? place.openBelow(*root, rel) : place.openRoot(path);
  if (opened != 0) {
    posix::setLastErrorFromErrno(errno);
    return nullptr;
  }
  dir_search* s = new (std::nothrow) dir_search;
  if (s == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  s->sizes = sizes;
  s->fd = place.handle();
  if (s->fd == AT_FDCWD) {
    // The current directory, whichever it is now.
    s->own = openat(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s->own == -1) return failStart(s, errno);
    s->fd = s->own;
  }
  if (sizes) {
    // The device of the entries that need no stat.
    struct stat st;
    if (fstat(s->fd, &st) != 0) return failStart(s, errno);
    s->dirDevice = static_cast<std::uint64_t>(st.st_dev);
  }
#ifdef VORN_READ_RECORDS
  s->block = new (std::nothrow) char[dir_search::blockSize];
  if (s->block == nullptr) {
    release(s);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
#else
  // The search moves a position of its own.
  const int copy = s->own != -1 ? s->own : fcntl(s->fd, F_DUPFD_CLOEXEC, 0);
  s->own = -1;
  s->dir = copy == -1 ? nullptr : fdopendir(copy);
  if (s->dir == nullptr) {
    const int failure = errno;
    if (copy != -1) close(copy);
    return failStart(s, failure);
  }
  s->fd = dirfd(s->dir);
#endif
  raw_entry entry;
  const int got = readEntry(*s, entry);
  if (got != 1) {
    // No entry at all, not even ".": the directory was removed while open.
    const int readError = got == 0 ? 0 : errno;
    release(s);
    if (readError != 0)
      posix::setLastErrorFromErrno(readError);
    else
      SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  fill(*s, entry, e);
  return s;
}

int findNext(dir_search* s, found_entry& e) {
  raw_entry entry;
  const int got = readEntry(*s, entry);
  if (got == 1) {
    fill(*s, entry, e);
  } else if (got == -1) {
    posix::setLastErrorFromErrno(errno);
  }
  return got;
}

void findClose(dir_search* s) { release(s); }

}  // namespace unique
