// The search of a directory on Windows: the system's search of the
// directory's path and "*".
#include <vorn/path>
#include <vorn/tree_dir>

#include <new>

#include "sys/listing"
#include "win32/winapi"

namespace unique {

class dir_search {
 public:
  HANDLE handle = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAA data;
  bool sizes = true;  // false: the basic level of the search, sizes left 0
};

namespace {

void fill(const dir_search& s, found_entry& e) {
  const DWORD attributes = s.data.dwFileAttributes;
  e.name = s.data.cFileName;
  e.isDir = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  e.size = s.sizes ? (static_cast<std::uint64_t>(s.data.nFileSizeHigh) << 32) | s.data.nFileSizeLow : 0;
  e.readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  e.isLink = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  e.special = (attributes & FILE_ATTRIBUTE_DEVICE) != 0;
  e.device = 0;
  e.inode = 0;
}

}  // namespace

dir_search* findFirst(vorn::tree_dir& place, const vorn::tree_dir* root, const vorn::ch_range& rel,
                      const vorn::ch_range& path, bool sizes, found_entry& e) {
  vorn::text pattern(place.pool(), path);
  vorn::appendName(pattern, "*");
  dir_search* s = new (std::nothrow) dir_search;
  if (s == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  s->sizes = sizes;
  s->handle = sizes ? FindFirstFileA(pattern.cStr(), &s->data)
                    : FindFirstFileExA(pattern.cStr(), FindExInfoBasic, &s->data, FindExSearchNameMatch, nullptr, 0);
  if (s->handle == INVALID_HANDLE_VALUE) {
    const DWORD failure = GetLastError();
    delete s;
    SetLastError(failure);
    return nullptr;
  }
  // A tree_dir here is its path: the search has shown it to be a directory.
  if (root != nullptr) {
    place.openBelow(*root, rel);
  } else {
    place.openRoot(path);
  }
  fill(*s, e);
  return s;
}

int findNext(dir_search* s, found_entry& e) {
  if (!FindNextFileA(s->handle, &s->data)) return GetLastError() == ERROR_NO_MORE_FILES ? 0 : -1;
  fill(*s, e);
  return 1;
}

void findClose(dir_search* s) {
  FindClose(s->handle);
  delete s;
}

}  // namespace unique
