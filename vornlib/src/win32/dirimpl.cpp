// Directory listing on the Win32 search calls.
#include <vorn/dir>
#include <vorn/error>
#include <vorn/exception>
#include <vorn/path>

#include "winapi"

#include <cerrno>

namespace unique {

namespace {

const char sourceFile[] = "..\\..\\vornlib\\src\\win32\\dirimpl";

}  // namespace

class win_dir : public vorn::tree_listing, public virtual vorn::destroyable {
 public:
  win_dir(vorn::sh_ptr<vorn::text> path, vorn::dir_fields fields);
  // The directory rel below root: its path is root's joined with rel.
  win_dir(vorn::mem_pool& pool, const vorn::tree_dir& root, const vorn::ch_range& rel, vorn::dir_fields fields);
  ~win_dir() override;

  bool next(vorn::dir_entry& e) override;
  vorn::sh_ptr<vorn::text> fullName(const vorn::dir_entry& e) const override;
  const vorn::tree_dir& place() const override { return place_; }
  void destroy(vorn::mem_pool& pool) override { vorn::destroySelf(this, pool); }

 private:
  [[noreturn]] void fail(int line, const char* message);
  void startSearch();

  // The path, a separator when needed, then "*". Its pool is the listing's:
  // every result and exception is made there.
  vorn::sh_ptr<vorn::text> pattern;
  WIN32_FIND_DATAA findData;
  HANDLE handle;
  bool sizes;  // false: the basic level of the search, sizes left 0
  const vorn::tree_dir* root_ = nullptr;  // a listing of a tree: reached from there
  vorn::sh_ptr<vorn::text> rel_;
  vorn::tree_dir place_;

  void makePattern();
};

win_dir::win_dir(vorn::sh_ptr<vorn::text> path, vorn::dir_fields fields)
    : pattern(path), handle(INVALID_HANDLE_VALUE), sizes(fields == vorn::dir_fields::all), rel_(path.pool()),
      place_(path.pool()) {
  makePattern();
}

// Everything in the listing's own pool: the root may be shared by threads.
win_dir::win_dir(vorn::mem_pool& pool, const vorn::tree_dir& root, const vorn::ch_range& rel, vorn::dir_fields fields)
    : pattern(vorn::newText(pool, root.path().range())),
      handle(INVALID_HANDLE_VALUE),
      sizes(fields == vorn::dir_fields::all),
      root_(&root),
      rel_(vorn::newText(pool, rel)),
      place_(pool) {
  if (rel.begin != rel.end) vorn::appendName(*pattern, rel);
  makePattern();
}

void win_dir::makePattern() {
  // The rule by which the entries' names are joined: a directory "d\" lists
  // on POSIX as "d\/*", the backslash being a byte of its name.
  vorn::appendName(*pattern, "*");
}

win_dir::~win_dir() {
  if (handle != INVALID_HANDLE_VALUE) FindClose(handle);
}

void win_dir::fail(int line, const char* message) {
  // The code comes from the error of the failed call; the cause, made next,
  // reads the same last error before anything can change it.
  const int code = winErrorToError(GetLastError());
  vorn::mem_pool& pool = pattern.pool();
  vorn::sh_ptr<vorn::Exception> cause =
      newLastErrorException(pool, vorn::FileLine{sourceFile, line + 1});
  throw vorn::newFileErrorException(vorn::FileLine{sourceFile, line}, message, code,
                                    pattern->range(), cause);
}

void win_dir::startSearch() {
#ifndef _WIN32
  // A root that could not be opened fails here as its path does.
  if (root_ != nullptr && root_->isOpen()) {
    // Reached from the root without a link, and listed through the very
    // descriptor that the caller then works in.
    if (place_.openBelow(*root_, rel_->range()) != 0) {
      posix::setLastErrorFromErrno(errno);
      fail(317, "Can't find first file");
    }
    handle = posix::findFirstFileAt(place_.handle(), sizes, &findData);
    if (handle == INVALID_HANDLE_VALUE) fail(317, "Can't find first file");
    return;
  }
#endif
  handle = sizes ? FindFirstFileA(pattern->cStr(), &findData)
                 : FindFirstFileExA(pattern->cStr(), FindExInfoBasic, &findData,
                                    FindExSearchNameMatch, nullptr, 0);
  if (handle == INVALID_HANDLE_VALUE) fail(317, "Can't find first file");
#ifdef _WIN32
  if (root_ != nullptr) place_.openBelow(*root_, rel_->range());
#endif
}

bool win_dir::next(vorn::dir_entry& e) {
  if (handle == INVALID_HANDLE_VALUE) {
    startSearch();
  } else if (!FindNextFileA(handle, &findData)) {
    if (GetLastError() == ERROR_NO_MORE_FILES) return false;
    fail(326, "Can't find next file");
  }
  e.name->assign(findData.cFileName);
  e.isDir = (findData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  e.size = sizes ? (static_cast<std::uint64_t>(findData.nFileSizeHigh) << 32) | findData.nFileSizeLow : 0;
  e.readOnly = (findData.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  e.isLink = (findData.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  e.special = (findData.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0;
  e.device = 0;
  e.inode = 0;
#ifndef _WIN32
  if (place_.isOpen()) posix::foundIdentity(handle, &e.device, &e.inode);
#endif
  return true;
}

vorn::sh_ptr<vorn::text> win_dir::fullName(const vorn::dir_entry& e) const {
  vorn::sh_ptr<vorn::text> result = vorn::newText(pattern.pool(), "");
  result->reserve(1024);
  result->append(vorn::ch_range(pattern->buf, pattern->buf + pattern->length - 1));
  result->append(e.name->range());
  return result;
}

}  // namespace unique

namespace vorn {

sh_ptr<dir> newDir(mem_pool& pool, const ch_range& path, dir_fields fields) {
  return makeInPool<unique::win_dir, dir>(pool, newText(pool, path), fields);
}

sh_ptr<tree_listing> newDirBelow(mem_pool& pool, const tree_dir& root, const ch_range& rel, dir_fields fields) {
  return makeInPool<unique::win_dir, tree_listing>(pool, pool, root, rel, fields);
}

}  // namespace vorn
