#include <vorn/path>

#include <vorn/error>
#include <vorn/exception>

#include "win32/winapi"

#ifndef _WIN32
#include <cerrno>
#include <cstdlib>
#endif

namespace vorn {

namespace {

// On POSIX a backslash is an ordinary byte of a name (Linux allows it), so
// only '/' separates there; taking it for a separator reads the wrong file.
#ifdef _WIN32
bool isSeparator(char c) { return c == '\\' || c == '/'; }
constexpr bool drivesAndUnc = true;
#else
bool isSeparator(char c) { return c == '/'; }
// No drives and no UNC prefixes: "C:" is a name and a leading "//" the root.
constexpr bool drivesAndUnc = false;
#endif

int spanLength(const ch_range& r) { return static_cast<int>(r.end - r.begin); }

const char fileName[] = "..\\..\\vornlib\\src\\dir";

}  // namespace

bool endsInSeparator(const ch_range& path) {
  if (path.begin == path.end) return false;
  const char last = path.end[-1];
  return isSeparator(last) || (drivesAndUnc && last == ':');
}

ch_range nameSpan(const char* begin, const char* end) {
  const char* p = begin;
  while (p != end && !isSeparator(*p)) ++p;
  return ch_range(begin, p);
}

ch_range separatorSpan(const char* begin, const char* end) {
  const char* p = begin;
  while (p != end && isSeparator(*p)) ++p;
  return ch_range(begin, p);
}

void splitPath(mem_pool&, const ch_range& path, std::vector<path_part>& parts) {
  parts.clear();
  const char* const b = path.begin;
  const char* const e = path.end;
  const char* q = b;

  // UNC prefix: exactly two separators, a server, one separator, a share.
  if (drivesAndUnc && e - b >= 5) {
    // Five bytes is the shortest such prefix, two separators, "a", one separator, "b". If a step
    // does not match, q stays at the start and the leading separators become a plain root.
    const ch_range lead = separatorSpan(b, e);
    if (spanLength(lead) == 2) {
      const ch_range server = nameSpan(lead.end, e);
      if (spanLength(server) >= 1) {
        const ch_range between = separatorSpan(server.end, e);
        if (spanLength(between) == 1) {
          const ch_range share = nameSpan(between.end, e);
          if (spanLength(share) >= 1) {
            parts.push_back(path_part{path_part::unc, ch_range(b, share.end)});
            q = separatorSpan(share.end, e).end;
          }
        }
      }
    }
  }

  if (drivesAndUnc && e - q >= 2) {
    const ch_range first = nameSpan(q, e);
    // "C:x" gives a drive and a name with no root between them, which keeps it distinct from
    // "C:\x".
    if (spanLength(first) >= 2 && q[1] == ':') {
      parts.push_back(path_part{path_part::drive, ch_range(q, q + 2)});
      q += 2;
    }
  }

  const ch_range rootRun = separatorSpan(q, e);
  if (rootRun.begin != rootRun.end) {
    // A run of separators becomes one root part that holds just its first byte.
    parts.push_back(path_part{path_part::root, ch_range(q, q + 1)});
    q = rootRun.end;
  }

  for (;;) {
    const ch_range name = nameSpan(q, e);
    if (name.begin == name.end) break;
    parts.push_back(path_part{path_part::name, name});
    // Skipping the whole run drops doubled and trailing separators: "a//b/" gives "a" and "b". The
    // parts "." and ".." stay ordinary names.
    q = separatorSpan(name.end, e).end;
  }
}

sh_ptr<text> joinPath(mem_pool& pool, const path_part* first, const path_part* last,
                      char separator) {
  sh_ptr<text> result = newText(pool, "");
  result->reserve(512);
  for (const path_part* p = first; p != last; ++p) {
    switch (p->kind) {
      case path_part::root:
        result->append(separator);
        break;
      case path_part::name:
        // A name after a root or a drive gets no separator: the root has already written one, and
        // a drive must stay as in "C:x".
        if (p != first && (p[-1].kind == path_part::name || p[-1].kind == path_part::unc))
          result->append(separator);
        result->append(p->text);
        break;
      default:
        result->append(p->text);
        break;
    }
  }
  return result;
}

sh_ptr<text> normalizePath(mem_pool& pool, const ch_range& path) {
  std::vector<path_part> parts;
  splitPath(pool, path, parts);
  return joinPath(pool, parts.data(), parts.data() + parts.size(),
                  static_cast<char>(pathSeparator));
}

sh_ptr<text> parentPath(mem_pool& pool, const ch_range& path) {
  std::vector<path_part> parts;
  splitPath(pool, path, parts);
  const path_part* last = parts.data() + parts.size();
  // Only a name is taken off, so "/a" gives "/", "a" gives an empty text and "/" stays as it is.
  if (!parts.empty() && parts.back().kind == path_part::name) --last;
  return joinPath(pool, parts.data(), last, static_cast<char>(pathSeparator));
}

sh_ptr<text> baseName(mem_pool& pool, const ch_range& path) {
  std::vector<path_part> parts;
  splitPath(pool, path, parts);
  if (!parts.empty() && parts.back().kind == path_part::name)
    return newText(pool, parts.back().text);
  return newText(pool, "");
}

#ifdef _WIN32
// The system resolves "." and ".." by the text alone, as it does when it opens
// a path; links are not looked at.
int resolvePath(mem_pool& pool, const ch_range& path, sh_ptr<text>& resolved) {
  text local(pool, path.begin == path.end ? ch_range(".") : path);
  const DWORD room = GetFullPathNameA(local.cStr(), 0, nullptr, nullptr);
  if (room == 0) return unique::winErrorToError(GetLastError());
  sh_ptr<text> full = newText(pool, "");
  full->resize(static_cast<int>(room));
  const DWORD n = GetFullPathNameA(local.cStr(), room, full->buf, nullptr);
  if (n == 0) return unique::winErrorToError(GetLastError());
  // The current directory changed between the two calls.
  if (n >= room) return errorUnknown;
  full->resize(static_cast<int>(n));
  resolved = full;
  return 0;
}
#else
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
#endif

int makeDir(mem_pool& pool, const ch_range& path) {
  // The copy supplies the terminating zero that the system call needs and a range does not
  // promise.
  text local(pool, path);
  if (CreateDirectoryA(local.cStr(), nullptr)) return 0;
  return unique::winErrorToError(GetLastError());
}

int makeDirs(mem_pool& pool, const ch_range& path) {
  std::vector<path_part> parts;
  splitPath(pool, path, parts);
  size_t firstName = 0;
  while (firstName != parts.size() && parts[firstName].kind != path_part::name) ++firstName;
  // With no name in it, as in "/" or an empty path, there is nothing to make: 28 is "Invalid
  // argument".
  if (firstName == parts.size()) return 28;

  int result = 0;
  for (size_t i = firstName; i != parts.size(); ++i) {
    sh_ptr<text> prefix =
        joinPath(pool, parts.data(), parts.data() + i + 1, static_cast<char>(pathSeparator));
    result = makeDir(pool, prefix->range());
    // For "/a/b/c" the calls are "/a", "/a/b" and "/a/b/c". Code 20, "File exists", does not stop
    // the walk, but it is the result when the last directory was already there.
    if (result != 0 && result != 20) return result;
  }
  return result;
}

void makeDirOrThrow(mem_pool& pool, const ch_range& path) {
  const int code = makeDir(pool, path);
  if (code != 0)
    throw newFileErrorException(pool, FileLine{fileName, 47}, ch_range("Can't make directory"),
                                code, path);
}

// A last directory that already exists throws as well, because makeDirs then returns 20.
void makeDirsOrThrow(mem_pool& pool, const ch_range& path) {
  const int code = makeDirs(pool, path);
  if (code != 0)
    throw newFileErrorException(pool, FileLine{fileName, 56}, ch_range("Can't make directories"),
                                code, path);
}

}  // namespace vorn
