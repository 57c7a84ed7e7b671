// Directories of a tree held open on POSIX: descriptors, and the calls
// relative to them.
#include <vorn/tree_dir>

#include <vorn/error>
#include <vorn/path>

#include "sys/posix/entry_calls"
#include "win32_on_posix/kernel32_error"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__linux__) && defined(SYS_openat2) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define VORN_HAVE_OPENAT2 1
#endif

namespace vorn {

namespace {

// A link met where a directory must be is "not a directory": the name is no
// directory the walk may enter. errno is left so, for callers that report
// through it.
int directoryError(int e) {
  if (e == ELOOP || e == EXDEV) e = ENOTDIR;
  errno = e;
  return errnoToError(e);
}

// What making a directory reports, as vorn::makeDirs does.
int makeError(int e) {
  directoryError(e);
  return unique::winErrorToError(unique::posix::errnoToLastError(errno));
}

#ifdef VORN_HAVE_OPENAT2
// 1 while the kernel may have openat2, 0 once it said it has not.
std::atomic<int> haveOpenat2{1};
#endif

// One directory below dir, never through a link; -1 with errno set.
int openChild(int dir, const char* name, int how) {
  return ::openat(dir, name, how | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Goes down rel below root one name at a time: step(dir, name, last) gives
// the descriptor of the next directory (for the last name, what the caller
// is to get), or -1 with errno set. The descriptors on the way are closed,
// root never is.
template <class Step>
int descend(int root, const text& rel, Step&& step) {
  char name[4096];
  int at = root;
  const char* p = rel.buf;
  const char* const end = rel.buf + rel.length;
  for (;;) {
    const char* sep = static_cast<const char*>(std::memchr(p, '/', static_cast<size_t>(end - p)));
    const size_t n = static_cast<size_t>((sep != nullptr ? sep : end) - p);
    if (n >= sizeof name) {
      if (at != root) ::close(at);
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(name, p, n);
    name[n] = '\0';
    const bool last = sep == nullptr;
    const int next = step(at, n == 0 ? "." : name, last);
    const int failure = errno;
    if (at != root) ::close(at);
    if (next == -1) {
      errno = failure;
      return -1;
    }
    if (last) return next;
    at = next;
    p = sep + 1;
  }
}

// rel below root without passing a link: one call where the kernel can,
// else one open a name. -1 with errno set.
int openWithoutLinks(int root, text& rel, int how) {
  if (rel.length == 0) return ::openat(root, ".", how | O_DIRECTORY | O_CLOEXEC);
#ifdef VORN_HAVE_OPENAT2
  if (haveOpenat2.load(std::memory_order_relaxed) != 0) {
    struct open_how req;
    std::memset(&req, 0, sizeof req);
    req.flags = static_cast<unsigned long long>(how | O_DIRECTORY | O_CLOEXEC);
    req.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, root, rel.cStr(), &req, sizeof req);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS && errno != E2BIG && errno != EPERM) return -1;
    // Not here (an old kernel, or a filter that refuses the call).
    haveOpenat2.store(0, std::memory_order_relaxed);
  }
#endif
  return descend(root, rel, [how](int at, const char* name, bool) { return openChild(at, name, how); });
}

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void fillStatus(const struct stat& st, file_status& status) {
  status.id.regular = S_ISREG(st.st_mode);
  status.id.device = static_cast<unsigned long long>(st.st_dev);
  status.id.inode = static_cast<unsigned long long>(st.st_ino);
  status.isDir = S_ISDIR(st.st_mode);
  status.isLink = S_ISLNK(st.st_mode);
  status.size = static_cast<std::uint64_t>(st.st_size);
  status.modified = nanoseconds(st.st_mtim);
  status.changed = nanoseconds(st.st_ctim);
  status.mode = static_cast<unsigned>(st.st_mode & 07777);
  status.owner = static_cast<unsigned>(st.st_uid);
  status.group = static_cast<unsigned>(st.st_gid);
  status.links = static_cast<unsigned>(st.st_nlink);
}

// Makes the directories of rel below root one by one; the descriptor of the
// last (root itself unless openLast), or -1 with errno set. lastMade tells
// whether the last was made now.
int makeWithoutLinks(int root, const text& rel, bool openLast, bool* lastMade) {
  return descend(root, rel, [&](int at, const char* name, bool last) {
    *lastMade = ::mkdirat(at, name, 0777) == 0;
    if (!*lastMade && errno != EEXIST) return -1;
    if (last && !openLast) return root;
    return openChild(at, name, O_PATH);
  });
}

}  // namespace

bool contentChanged(const file_status& before, const file_status& after) {
  return before.size != after.size || before.modified != after.modified || before.changed != after.changed;
}

tree_dir::tree_dir(mem_pool& pool) : pool_(&pool), path_(newText(pool, "")) {}

tree_dir::~tree_dir() { close(); }

void tree_dir::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  open_ = false;
}

void tree_dir::adopt(int fd, const ch_range& path) {
  close();
  fd_ = fd;
  open_ = true;
  path_->assign(path);
}

int tree_dir::openRoot(const ch_range& path) {
  close();
  // Kept on failure too: a listing then fails as the path itself does.
  path_->assign(path);
  sh_ptr<text> p = newText(*pool_, path);
  if (p->length == 0) {
    // The current directory itself, whichever it is when a call is made.
    fd_ = AT_FDCWD;
    open_ = true;
    path_->resize(0);
    return 0;
  }
  const int fd = ::open(p->cStr(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1) return errnoToError(errno);
  fd_ = fd;
  open_ = true;
  path_->assign(path);
  return 0;
}

int tree_dir::openBelow(const tree_dir& root, const ch_range& rel) {
  sh_ptr<text> r = newText(*pool_, rel);
  const int fd = openWithoutLinks(root.fd_, *r, O_RDONLY);
  if (fd == -1) return directoryError(errno);
  close();
  fd_ = fd;
  open_ = true;
  path_->assign(root.path_->range());
  if (r->length != 0) appendName(*path_, r->range());
  return 0;
}

int tree_dir::makeBelow(const tree_dir& root, const ch_range& rel) {
  const int code = openBelow(root, rel);
  if (code != errnoToError(ENOENT)) return code;
  sh_ptr<text> r = newText(*pool_, rel);
  bool made = false;
  const int fd = makeWithoutLinks(root.fd_, *r, true, &made);
  if (fd == -1) return directoryError(errno);
  ::close(fd);
  // Opened for listing and reading, as openBelow opens.
  return openBelow(root, rel);
}

int tree_dir::identify(file_identity& id) const {
  file_status status;
  const int code = statusOf(fd_, status);
  if (code == 0) id = status.id;
  return code;
}

int makeDirsBelow(mem_pool& pool, const tree_dir& root, const ch_range& rel) {
  sh_ptr<text> r = newText(pool, rel);
  if (r->length == 0) return errorInvalidArgument;
  r->cStr();
  // The parent is there as a rule (a walk gives a directory after its
  // parent): then one call makes it.
  const char* slash = rfindByte(r->buf, r->length, '/');
  tree_dir parent(pool);
  if (parent.openBelow(root, ch_range(r->buf, slash != nullptr ? slash : r->buf)) == 0) {
    const char* last = slash != nullptr ? slash + 1 : r->buf;
    if (::mkdirat(parent.handle(), last, 0777) == 0) return 0;
    if (errno == EEXIST) return errorFileExists;
    if (errno != ENOENT) return makeError(errno);
  }
  bool made = false;
  if (makeWithoutLinks(root.handle(), *r, false, &made) == -1) return makeError(errno);
  return made ? 0 : errorFileExists;
}

namespace {

// fstatat of name in dirFd with flags.
int statusAt(int dirFd, text& name, int flags, file_status& status) {
  struct stat st;
  if (::fstatat(dirFd, name.cStr(), &st, flags) != 0) return errnoToError(errno);
  fillStatus(st, status);
  return 0;
}

}  // namespace

int statusIn(const tree_dir& dir, const ch_range& name, file_status& status) {
  return statusAt(dir.handle(), *newText(dir.pool(), name), AT_SYMLINK_NOFOLLOW, status);
}

int statusThroughLinksIn(const tree_dir& dir, const ch_range& name, file_status& status) {
  return statusAt(dir.handle(), *newText(dir.pool(), name), 0, status);
}

int statusThroughLinks(mem_pool& pool, const ch_range& path, file_status& status) {
  return statusAt(AT_FDCWD, *newText(pool, path), 0, status);
}

int statusOf(int fd, file_status& status) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errnoToError(errno);
  fillStatus(st, status);
  return 0;
}

int mayWrite(const tree_dir& dir, const ch_range& name) {
  const int refusal = posix::writeRefusal(dir.handle(), newText(dir.pool(), name)->cStr(), nullptr);
  return refusal == 0 ? 0 : errnoToError(refusal);
}

int followLinksIn(tree_dir& dir, sh_ptr<text>& name) {
  mem_pool& pool = dir.pool();
  sh_ptr<text> target = newText(pool, "");
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st;
    if (::fstatat(dir.handle(), name->cStr(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // A missing entry is for the open to report.
      return errno == ENOENT ? 0 : errnoToError(errno);
    }
    if (!S_ISLNK(st.st_mode)) return 0;
    const int room = st.st_size > 0 ? static_cast<int>(st.st_size) + 1 : 4096;
    target->reserve(room);
    const ssize_t n = ::readlinkat(dir.handle(), name->cStr(), target->buf, static_cast<size_t>(room));
    if (n < 0) return errnoToError(errno);
    if (n >= room) return errorInvalidArgument;  // the link changed under us
    target->resize(static_cast<int>(n));
    const char* slash = rfindByte(target->buf, target->length, '/');
    if (slash == nullptr) {
      name->assign(target->range());
      continue;
    }
    // The link leads into another directory: that one, as the link names it.
    sh_ptr<text> where = newText(pool, ch_range(target->buf, slash == target->buf ? slash + 1 : slash));
    const int fd = ::openat(dir.handle(), where->cStr(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1) return errnoToError(errno);
    sh_ptr<text> shown = newText(pool, where->buf[0] == '/' ? ch_range("") : dir.path().range());
    appendName(*shown, where->range());
    dir.close();
    dir.adopt(fd, shown->range());
    name->assign(ch_range(slash + 1, target->buf + target->length));
    if (name->length == 0) name->assign(".");
  }
  return errnoToError(ELOOP);
}

namespace {

// The programs never change their user, so it is asked once.
uid_t effectiveUser() {
  static const uid_t user = ::geteuid();
  return user;
}

}  // namespace

namespace posix {

int writeRefusal(int dirFd, const char* name, const struct stat* own) {
  if (own != nullptr) {
    const uid_t me = effectiveUser();
    if (me == 0) return 0;
    if (own->st_uid == me) return (own->st_mode & S_IWUSR) != 0 ? 0 : EACCES;
  }
  // As an open for writing would decide, by the effective user.
  const int flags = AT_EACCESS | (own != nullptr ? AT_SYMLINK_NOFOLLOW : 0);
  return ::faccessat(dirFd, name, W_OK, flags) == 0 ? 0 : errno;
}

}  // namespace posix

bool isLinkRefusal(int code) { return code == errnoToError(ELOOP); }

bool isGuardRefusal(int code) { return code == errnoToError(EAGAIN) || code == errnoToError(EWOULDBLOCK); }

int directoryChangedError() { return errnoToError(ENOTDIR); }

}  // namespace vorn
