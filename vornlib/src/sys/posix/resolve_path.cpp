// Resolving a path on POSIX.
#include <vorn/path>

#include <vorn/error>

#include <cerrno>
#include <cstdlib>

namespace vorn {

namespace {

// What the system makes of path, links followed; false when it names nothing.
bool realPath(text& path) {
  char* real = ::realpath(path.cStr(), nullptr);
  if (real == nullptr) return false;
  path.assign(real);
  std::free(real);
  return true;
}

}  // namespace

int resolvePath(mem_pool& pool, const ch_range& path, sh_ptr<text>& resolved) {
  std::vector<path_part> parts;
  splitPath(pool, path, parts);
  const bool absolute = !parts.empty() && parts[0].kind == path_part::root;
  sh_ptr<text> at = newText(pool, absolute ? "/" : ".");
  if (!realPath(*at)) return errnoToError(errno);
  // The trailing names of `at` that do not exist. Made later, they are plain
  // directories, so a ".." takes one off again and what follows it is looked
  // up anew: after missing/.. a link is followed like any other.
  int missing = 0;
  const ch_range dot("."), dotDot("..");
  for (const path_part& p : parts) {
    if (p.kind != path_part::name || p.text == dot) continue;
    if (p.text == dotDot) {
      // `at` holds no link, so its parent is its text without the last name.
      const char* slash = at->rfind('/');
      at->resize(slash == at->buf ? 1 : static_cast<int>(slash - at->buf));
      if (missing > 0) --missing;
      continue;
    }
    if (at->length > 1) at->append('/');
    at->append(p.text);
    if (missing > 0 || !realPath(*at)) ++missing;
  }
  resolved = at;
  return 0;
}

}  // namespace vorn
