// Directory listing on the Win32 search calls.
#include <vorn/dir>
#include <vorn/error>
#include <vorn/exception>
#include <vorn/path>

#include "sys/listing"
#include "winapi"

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

  // The directory's path; its pool is the listing's: every result and
  // exception is made there.
  vorn::sh_ptr<vorn::text> path_;
  // The path, a separator when needed, then "*": what a failure names.
  vorn::sh_ptr<vorn::text> pattern;
  found_entry found;
  dir_search* search = nullptr;
  bool sizes;  // false: the basic level of the search, sizes left 0
  const vorn::tree_dir* root_ = nullptr;  // a listing of a tree: reached from there
  vorn::sh_ptr<vorn::text> rel_;
  vorn::tree_dir place_;

  void makePattern();
};

win_dir::win_dir(vorn::sh_ptr<vorn::text> path, vorn::dir_fields fields)
    : path_(path), pattern(vorn::newText(path.pool(), path->range())), sizes(fields == vorn::dir_fields::all),
      rel_(path.pool()), place_(path.pool()) {
  makePattern();
}

// Everything in the listing's own pool: the root may be shared by threads.
win_dir::win_dir(vorn::mem_pool& pool, const vorn::tree_dir& root, const vorn::ch_range& rel, vorn::dir_fields fields)
    : path_(rel.begin != rel.end ? vorn::joinName(pool, root.path().range(), rel)
                                 : vorn::newText(pool, root.path().range())),
      pattern(vorn::newText(pool, path_->range())),
      sizes(fields == vorn::dir_fields::all),
      root_(&root),
      rel_(vorn::newText(pool, rel)),
      place_(pool) {
  makePattern();
}

void win_dir::makePattern() {
  // The rule by which the entries' names are joined: a directory "d\" lists
  // on POSIX as "d\/*", the backslash being a byte of its name.
  vorn::appendName(*pattern, "*");
}

win_dir::~win_dir() {
  if (search != nullptr) findClose(search);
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
  // Reached from the root without a link, and listed through the very
  // directory that the caller then works in. A root that could not be
  // opened is listed, and fails, as its path does.
  const bool below = root_ != nullptr && root_->isOpen();
  search = findFirst(place_, below ? root_ : nullptr, below ? rel_->range() : vorn::ch_range(""), path_->range(),
                     sizes, found);
  if (search == nullptr) fail(317, "Can't find first file");
}

bool win_dir::next(vorn::dir_entry& e) {
  if (search == nullptr) {
    startSearch();
  } else {
    const int got = findNext(search, found);
    if (got == 0) return false;
    if (got == -1) fail(326, "Can't find next file");
  }
  e.name->assign(found.name);
  e.isDir = found.isDir;
  e.size = found.size;
  e.readOnly = found.readOnly;
  e.isLink = found.isLink;
  e.special = found.special;
  e.device = found.device;
  e.inode = found.inode;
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
