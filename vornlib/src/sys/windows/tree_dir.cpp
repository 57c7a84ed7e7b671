// Directories of a tree on Windows: a tree_dir is its path, and every call
// goes through that path. Junctions and directory links on the way are
// followed as the system follows them.
#include <vorn/tree_dir>

#include <vorn/error>
#include <vorn/path>

#include <cerrno>
#include <cstdio>

#include <io.h>
#include <sys/stat.h>

#include "sys/file_calls"
#include "win32/winapi"

namespace vorn {

namespace {

sh_ptr<text> entryPath(const tree_dir& dir, const ch_range& name) {
  sh_ptr<text> p = newText(dir.pool(), dir.path().range());
  appendName(*p, name);
  return p;
}

bool isDirectory(const text& path) {
  const DWORD attrs = ::GetFileAttributesA(path.length == 0 ? "." : const_cast<text&>(path).cStr());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

bool contentChanged(const file_status& before, const file_status& after) {
  return before.size != after.size || before.modified != after.modified;
}

tree_dir::tree_dir(mem_pool& pool) : pool_(&pool), path_(newText(pool, "")) {}

tree_dir::~tree_dir() { close(); }

void tree_dir::close() { open_ = false; }

void tree_dir::adopt(int, const ch_range& path) {
  path_->assign(path);
  open_ = true;
}

int tree_dir::openRoot(const ch_range& path) {
  sh_ptr<text> p = newText(*pool_, path);
  path_->assign(path);
  if (!isDirectory(*p)) return errorNoSuchFile;
  open_ = true;
  return 0;
}

int tree_dir::openBelow(const tree_dir& root, const ch_range& rel) {
  sh_ptr<text> p = newText(*pool_, root.path().range());
  if (rel.begin != rel.end) appendName(*p, rel);
  if (!isDirectory(*p)) return errorNoSuchFile;
  path_->assign(p->range());
  open_ = true;
  return 0;
}

int tree_dir::makeBelow(const tree_dir& root, const ch_range& rel) {
  if (openBelow(root, rel) == 0) return 0;
  sh_ptr<text> p = newText(*pool_, root.path().range());
  appendName(*p, rel);
  const int code = makeDirs(*pool_, p->range());
  if (code != 0 && code != errorFileExists) return code;
  return openBelow(root, rel);
}

int tree_dir::identify(file_identity& id) const {
  id = file_identity{false, 0, 0};
  return 0;
}

int makeDirsBelow(mem_pool& pool, const tree_dir& root, const ch_range& rel) {
  sh_ptr<text> p = newText(pool, root.path().range());
  appendName(*p, rel);
  int r = makeDir(pool, p->range());
  if (r != 0 && r != errorFileExists) r = makeDirs(pool, p->range());
  return r;
}

namespace {

// The run time's st_ino is always 0: the volume and the file index name a
// file whatever path or handle reaches it. Without them (0) no two files are
// known to be the same.
void setFileIndex(HANDLE h, file_identity& id) {
  id.device = 0;
  id.inode = 0;
  BY_HANDLE_FILE_INFORMATION info;
  if (id.regular && h != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(h, &info)) {
    id.device = info.dwVolumeSerialNumber;
    id.inode = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  }
}

void fillStatus(const struct _stat64& st, file_status& status) {
  status = file_status();
  status.id.regular = (st.st_mode & _S_IFMT) == _S_IFREG;
  status.isDir = (st.st_mode & _S_IFMT) == _S_IFDIR;
  status.size = static_cast<std::uint64_t>(st.st_size);
  status.modified = static_cast<std::int64_t>(st.st_mtime) * 1000000000;
  status.mode = static_cast<unsigned>(st.st_mode & 0777);
}

// The run time's status of a path follows links, as the system opens them.
int pathStatus(text& p, file_status& status) {
  struct _stat64 st;
  if (::_stat64(p.cStr(), &st) != 0) return errnoToError(errno);
  fillStatus(st, status);
  // Opened for nothing but its attributes, sharing everything.
  HANDLE h = ::CreateFileA(p.cStr(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  setFileIndex(h, status.id);
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  return 0;
}

}  // namespace

int statusIn(const tree_dir& dir, const ch_range& name, file_status& status) {
  return pathStatus(*entryPath(dir, name), status);
}

// The run time's status follows links already.
int statusThroughLinksIn(const tree_dir& dir, const ch_range& name, file_status& status) {
  return statusIn(dir, name, status);
}

int statusThroughLinks(mem_pool& pool, const ch_range& path, file_status& status) {
  return pathStatus(*newText(pool, path), status);
}

int statusOf(int fd, file_status& status) {
  struct _stat64 st;
  if (::_fstat64(fd, &st) != 0) return errnoToError(errno);
  fillStatus(st, status);
  setFileIndex(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), status.id);
  return 0;
}

int mayWrite(const tree_dir& dir, const ch_range& name) {
  sh_ptr<text> p = entryPath(dir, name);
  const DWORD attrs = ::GetFileAttributesA(p->cStr());
  if (attrs == INVALID_FILE_ATTRIBUTES) return unique::winErrorToError(::GetLastError());
  return (attrs & FILE_ATTRIBUTE_READONLY) != 0 ? errorPermissionDenied : 0;
}

int followLinksIn(tree_dir&, sh_ptr<text>&) { return 0; }

bool isLinkRefusal(int) { return false; }

bool isGuardRefusal(int) { return false; }

int directoryChangedError() { return errnoToError(ENOTDIR); }

}  // namespace vorn

namespace unique {

int openEntry(const vorn::tree_dir& dir, const char* name, int mode, int flags, int* error) {
  vorn::sh_ptr<vorn::text> p = vorn::entryPath(dir, vorn::ch_range(name));
  return fdOpen(p->cStr(), mode, flags, error);
}

}  // namespace unique
