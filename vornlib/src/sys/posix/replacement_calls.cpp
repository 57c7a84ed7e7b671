// The calls of a file replacement on POSIX, relative to the directory it
// works in.
#include <vorn/file_replacement>

#include <vorn/error>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sys/replacement_calls"

namespace unique {

namespace {

// An unnamed file can be given a name later: with the right to link any
// descriptor, or through the process's own descriptor directory.
bool canNameUnnamed() {
#ifdef O_TMPFILE
  static const bool can = ::geteuid() == 0 || ::access("/proc/self/fd", X_OK) == 0;
  return can;
#else
  return false;
#endif
}

// The user's groups, asked once: a process never changes them.
struct user_ids {
  uid_t user;
  gid_t group;
  std::vector<gid_t> groups;

  user_ids() : user(::geteuid()), group(::getegid()) {
    const int n = ::getgroups(0, nullptr);
    if (n > 0) {
      groups.resize(static_cast<size_t>(n));
      const int got = ::getgroups(n, groups.data());
      groups.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
  }

  bool inGroup(unsigned g) const {
    if (g == group) return true;
    for (gid_t x : groups) {
      if (x == g) return true;
    }
    return false;
  }
};

const user_ids& ids() {
  static const user_ids the;
  return the;
}

}  // namespace

int createNewFile(const vorn::tree_dir& dir, const char* name, bool tryUnnamed, unsigned unnamedMode,
                  unsigned namedMode, int* fd, bool* unnamed) {
  *unnamed = false;
#ifdef O_TMPFILE
  if (tryUnnamed && canNameUnnamed()) {
    *fd = ::openat(dir.handle(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(unnamedMode));
    if (*fd != -1) {
      *unnamed = true;
      return 0;
    }
    // A file system without unnamed files (or a kernel without them, which
    // takes the flag for a directory open) gets a named one.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return vorn::errnoToError(errno);
  }
#else
  (void)tryUnnamed;
  (void)unnamedMode;
#endif
  *fd = ::openat(dir.handle(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(namedMode));
  return *fd == -1 ? vorn::errnoToError(errno) : 0;
}

int nameNewFile(const vorn::tree_dir& dir, int fd, const char* name) {
  if (::linkat(fd, "", dir.handle(), name, AT_EMPTY_PATH) == 0) return 0;
  if (errno == EEXIST) return vorn::errorFileExists;
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, self, dir.handle(), name, AT_SYMLINK_FOLLOW) == 0) return 0;
  return vorn::errnoToError(errno);
}

int exchangeEntries(const vorn::tree_dir& dir, const char* from, const char* to) {
#if defined(SYS_renameat2) && defined(RENAME_EXCHANGE)
  if (::syscall(SYS_renameat2, dir.handle(), from, dir.handle(), to, RENAME_EXCHANGE) == 0) return 0;
  return errno == EINVAL || errno == ENOSYS ? vorn::errorInvalidArgument : vorn::errnoToError(errno);
#else
  (void)dir;
  (void)from;
  (void)to;
  return vorn::errorInvalidArgument;
#endif
}

int guardAgainstWriters(int fd, bool* guarded) {
  *guarded = false;
#ifdef F_SETLEASE
  // The break of a lease is told by a signal that would end the program:
  // the lease's state is asked instead.
  static const bool quiet = [] {
    struct sigaction was {};
    if (::sigaction(SIGIO, nullptr, &was) == 0 && was.sa_handler == SIG_DFL) std::signal(SIGIO, SIG_IGN);
    return true;
  }();
  (void)quiet;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    *guarded = true;
    return 0;
  }
  // Taken for writing by someone right now.
  if (errno == EAGAIN || errno == EBUSY) return vorn::errorBusy;
#else
  (void)fd;
#endif
  return 0;
}

int chooseRename(const vorn::tree_dir&, const vorn::ch_range&, int fd, const vorn::file_status& old, bool* rename,
                 bool* guarded) {
  *rename = false;
  *guarded = false;
  // Another name would keep the old file; an owner or group the user may
  // not give would change hands; the user's own file in a group of theirs
  // keeps both.
  // The user's right to write it: root's, or the owner's bit (an owner is
  // never granted more by an access list).
  const user_ids& me = ids();
  if (old.links != 1 || (me.user != 0 && (old.owner != me.user || !me.inGroup(old.group)))) return 0;
  if (me.user != 0 && (old.mode & S_IWUSR) == 0) return 0;
  if (int code = guardAgainstWriters(fd, guarded)) return code;
  // Unguarded, a writer that opens the file meanwhile would write to the
  // removed old one.
  *rename = *guarded;
  return 0;
}

bool isDirectoryRefusal(int code) {
  return code == vorn::errnoToError(EACCES) || code == vorn::errnoToError(EPERM);
}

bool writerCame(int fd) {
#ifdef F_GETLEASE
  return ::fcntl(fd, F_GETLEASE) != F_RDLCK;
#else
  (void)fd;
  return false;
#endif
}

void releaseGuard(int fd) {
#ifdef F_SETLEASE
  ::fcntl(fd, F_SETLEASE, F_UNLCK);
#else
  (void)fd;
#endif
}

int renameEntry(const vorn::tree_dir& dir, const char* from, const char* to) {
  return ::renameat(dir.handle(), from, dir.handle(), to) == 0 ? 0 : vorn::errnoToError(errno);
}

int takeOwnerAndMode(int fd, const vorn::file_status& old) {
  // Owner and group go first: a change of owner clears the set-id bits.
  // Whoever may not give the old owner keeps the file as their own.
  // A set-id bit is kept only with the owner or group it grants, and only on
  // a file that keeps its owner: on a file of the user's own it would hand
  // out the user's rights instead.
  // Only what differs is changed: each change is a write of the inode.
  mode_t mode = static_cast<mode_t>(old.mode & 07777);
  struct stat made{};
  if (::fstat(fd, &made) != 0) return vorn::errnoToError(errno);
  bool ownerKept = made.st_uid == old.owner;
  bool groupKept = made.st_gid == old.group;
  if (!(ownerKept && groupKept)) {
    if (::fchown(fd, old.owner, old.group) == 0) {
      ownerKept = groupKept = true;
    } else if (!groupKept && ::fchown(fd, static_cast<uid_t>(-1), old.group) == 0) {
      groupKept = true;
    }
  }
  if (!ownerKept) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  // The group bits were given to the old group: another group gets no more
  // than anybody else.
  if (!groupKept) mode = (mode & ~static_cast<mode_t>(S_ISGID | S_IRWXG)) | ((mode & S_IRWXO) << 3);
  if ((made.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return vorn::errnoToError(errno);
  return 0;
}

void startWriteBack(int fd) {
#ifdef SYNC_FILE_RANGE_WRITE
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

void releaseBeforeRename(vorn::file&) {}

bool mayKeepSetIdBits(const vorn::file_status& old) {
  // A write clears them unless the writer may set them (root may keep them
  // anyway); only the owner may set them, the group's bit only as a member.
  const user_ids& me = ids();
  if ((old.mode & (S_ISUID | S_ISGID)) == 0 || me.user == 0) return true;
  return old.owner == me.user && ((old.mode & S_ISGID) == 0 || me.inGroup(old.group));
}

int openToRewrite(const vorn::tree_dir& dir, const char* name, int* fd) {
  *fd = ::openat(dir.handle(), name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (*fd != -1) return 0;
  // Another holder's guard, which the open would wait for.
  if (errno == EAGAIN || errno == EWOULDBLOCK) return vorn::errorBusy;
  return vorn::errnoToError(errno);
}

void guardAgainstOpeners(int fd, bool* guarded) {
#ifdef F_SETLEASE
  *guarded = ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
#else
  (void)fd;
  *guarded = false;
#endif
}

int writeAt(int fd, const char* bytes, int size, std::uint64_t offset) {
  int done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, bytes + done, static_cast<size_t>(size - done),
                               static_cast<off_t>(offset + static_cast<std::uint64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return vorn::errnoToError(errno);
    // A regular file that takes nothing is full.
    if (n == 0) return vorn::errnoToError(ENOSPC);
    done += static_cast<int>(n);
  }
  return 0;
}

int cutTo(int fd, std::uint64_t size) {
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : vorn::errnoToError(errno);
}

int reserveRoom(int fd, std::uint64_t oldSize, const char* bytes, int size) {
  const std::uint64_t newSize = static_cast<std::uint64_t>(size);
  if (newSize <= oldSize) return 0;
  int code = 0;
#ifdef __linux__
  // The new length at once (a size limit refuses it as a write would), its
  // blocks taken.
  if (::fallocate(fd, 0, 0, static_cast<off_t>(newSize)) == 0) return 0;
  const int failure = errno;
  if (failure != EOPNOTSUPP && failure != ENOSYS) code = vorn::errnoToError(failure);
#endif
  // Without that call here: the part past the old end first.
  if (code == 0) code = writeAt(fd, bytes + oldSize, static_cast<int>(newSize - oldSize), oldSize);
  if (code == 0) return 0;
  // Back to the old length, when the failure has moved it.
  struct stat st{};
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) != oldSize) cutTo(fd, oldSize);
  return code;
}

int restoreSetIdBits(int fd, const vorn::file_status& old) {
  if ((old.mode & (S_ISUID | S_ISGID)) == 0 || ids().user == 0) return 0;
  return ::fchmod(fd, static_cast<mode_t>(old.mode & 07777)) == 0 ? 0 : vorn::errnoToError(errno);
}

int closeDescriptor(int fd) { return ::close(fd) == 0 ? 0 : vorn::errnoToError(errno); }

int currentProcessId() {
  // Asked for every new file's name; a program never forks.
  static const int id = static_cast<int>(::getpid());
  return id;
}

}  // namespace unique
