// Resolving a path on POSIX.
#include <vorn/path>

#include <vorn/error>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <unistd.h>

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

// The links that one resolution follows where they lead nowhere, as the
// system allows in a row.
constexpr int maxLinks = 40;

// Appends the parts of path to `at`, an absolute path without links whose
// last `missing` names do not exist. links: those followed so far.
void resolveInto(mem_pool& pool, const ch_range& path, text& at, int& missing, int links) {
  std::vector<path_part> parts;
  splitPath(pool, path, parts);
  // Made later, the missing names are plain directories, so a ".." takes one
  // off again and what follows it is looked up anew: after missing/.. a link
  // is followed like any other.
  const ch_range dot("."), dotDot("..");
  for (const path_part& p : parts) {
    if (p.kind == path_part::root) {
      at.assign("/");
      missing = 0;
      continue;
    }
    if (p.kind != path_part::name || p.text == dot) continue;
    if (p.text == dotDot) {
      // `at` holds no link, so its parent is its text without the last name.
      const char* slash = at.rfind('/');
      at.resize(slash == at.buf ? 1 : static_cast<int>(slash - at.buf));
      if (missing > 0) --missing;
      continue;
    }
    const int parent = at.length;
    if (at.length > 1) at.append('/');
    at.append(p.text);
    if (missing > 0) {
      ++missing;
      continue;
    }
    if (realPath(at)) continue;
    // A link that leads nowhere: a directory made by its name is made where
    // it points, so it stands for that place.
    char target[PATH_MAX];
    const ssize_t n = links < maxLinks ? ::readlink(at.cStr(), target, sizeof target) : -1;
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof target)) {
      ++missing;
      continue;
    }
    at.resize(parent);
    sh_ptr<text> to = newText(pool, ch_range(target, target + n));
    resolveInto(pool, to->range(), at, missing, links + 1);
  }
}

}  // namespace

int resolvePath(mem_pool& pool, const ch_range& path, sh_ptr<text>& resolved) {
  std::vector<path_part> parts;
  splitPath(pool, path, parts);
  const bool absolute = !parts.empty() && parts[0].kind == path_part::root;
  sh_ptr<text> at = newText(pool, absolute ? "/" : ".");
  if (!realPath(*at)) return errnoToError(errno);
  int missing = 0;
  resolveInto(pool, path, *at, missing, 0);
  resolved = at;
  return 0;
}

}  // namespace vorn
