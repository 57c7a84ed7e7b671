/*
 * Takes paths apart, puts them together and makes directories. splitPath turns a path into typed
 * parts and joinPath writes parts back as text; normalizing, finding the parent or last name, and
 * making nested directories all go through that split. The parts point into the caller's path, so
 * its bytes must outlive them. Failures to make a directory come back as codes, which the OrThrow
 * forms turn into exceptions.
 */
#include <vorn/path>

#include <vorn/error>
#include <vorn/exception>

#include "win32/winapi"

namespace vorn {

namespace {

constexpr bool windowsPaths = pathSeparator == '\\';

// On POSIX a backslash is an ordinary byte of a name (Linux allows it), so
// only '/' separates there; taking it for a separator reads the wrong file.
bool isSeparator(char c) { return c == '/' || (windowsPaths && c == '\\'); }
// On POSIX no drives and no UNC prefixes: "C:" is a name and a leading "//"
// the root.
constexpr bool drivesAndUnc = windowsPaths;

int spanLength(const ch_range& r) { return static_cast<int>(r.end - r.begin); }

const char fileName[] = "..\\..\\vornlib\\src\\dir";

}  // namespace

// With drives, a final ':' counts too, so appendName makes "C:a" from "C:" and "a" and the path
// stays relative to the drive.
bool endsInSeparator(const ch_range& path) {
  if (path.begin == path.end) return false;
  const char last = path.end[-1];
  return last == pathSeparator || (drivesAndUnc && last == ':');
}

// Gives path.end when the path ends in a separator, so the name is then empty; baseName instead
// skips trailing separators.
const char* lastNameBegin(const ch_range& path) {
  const char* p = path.end;
  while (p != path.begin && !isSeparator(p[-1]) && !(drivesAndUnc && p[-1] == ':')) --p;
  return p;
}

// An empty path gets no separator, since one would turn a relative name into a path from the root.
void appendName(text& path, const ch_range& name) {
  if (path.length != 0 && !endsInSeparator(path.range())) path.append(static_cast<char>(pathSeparator));
  path.append(name);
}

sh_ptr<text> joinName(mem_pool& pool, const ch_range& dir, const ch_range& name) {
  sh_ptr<text> t = newText(pool, "");
  t->reserve(static_cast<int>((dir.end - dir.begin) + 1 + (name.end - name.begin)));
  t->append(dir);
  appendName(*t, name);
  return t;
}

// With Windows paths only the letters A to Z are folded; other bytes must match exactly.
bool sameName(const ch_range& a, const ch_range& b) {
  if (!windowsPaths) return a == b;
  if (a.length() != b.length()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (int i = 0; i != a.length(); ++i) {
    if (lower(a.begin[i]) != lower(b.begin[i])) return false;
  }
  return true;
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

// The parts come in the order unc, drive, root, names. "C:\a\\b\" gives drive "C:", root, "a" and
// "b": runs of separators count as one and a trailing one leaves no part. "." and ".." are kept as
// ordinary names.
void splitPath(mem_pool&, const ch_range& path, std::vector<path_part>& parts) {
  parts.clear();
  const char* const b = path.begin;
  const char* const e = path.end;
  const char* q = b;

  // UNC prefix: exactly two separators, a server, one separator, a share.
  if (drivesAndUnc && e - b >= 5) {
    const ch_range lead = separatorSpan(b, e);
    // Three or more leading separators are no UNC prefix and fall through to the root below.
    if (spanLength(lead) == 2) {
      const ch_range server = nameSpan(lead.end, e);
      if (spanLength(server) >= 1) {
        const ch_range between = separatorSpan(server.end, e);
        if (spanLength(between) == 1) {
          const ch_range share = nameSpan(between.end, e);
          if (spanLength(share) >= 1) {
            parts.push_back(path_part{path_part::unc, ch_range(b, share.end)});
            // Skipping the separators here keeps a root part from following the share; joinPath
            // puts one back before the first name.
            q = separatorSpan(share.end, e).end;
          }
        }
      }
    }
  }

  if (drivesAndUnc && e - q >= 2) {
    const ch_range first = nameSpan(q, e);
    if (spanLength(first) >= 2 && q[1] == ':') {
      parts.push_back(path_part{path_part::drive, ch_range(q, q + 2)});
      q += 2;
    }
  }

  const ch_range rootRun = separatorSpan(q, e);
  if (rootRun.begin != rootRun.end) {
    // One byte stands for the whole run, and joinPath writes its own separator in its place.
    parts.push_back(path_part{path_part::root, ch_range(q, q + 1)});
    q = rootRun.end;
  }

  for (;;) {
    const ch_range name = nameSpan(q, e);
    // Separators were skipped before each turn, so an empty name means the end of the path.
    if (name.begin == name.end) break;
    parts.push_back(path_part{path_part::name, name});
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
        // A root has already written its separator, and a name straight after a drive must stay
        // drive-relative: "C:a" must not become "C:\a".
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
  // Only a name is dropped, so the parent of "/" is "/", while that of "a" is empty.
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

int makeDir(mem_pool& pool, const ch_range& path) {
  // The range need not end in a zero byte, so the call gets a terminated copy.
  text local(pool, path);
  if (CreateDirectoryA(local.cStr(), nullptr)) return 0;
  return unique::winErrorToError(GetLastError());
}

// Makes each prefix in turn, from the first name on: "/a/b" tries "/a", then "/a/b". Directories
// made before a failure stay.
int makeDirs(mem_pool& pool, const ch_range& path) {
  std::vector<path_part> parts;
  splitPath(pool, path, parts);
  size_t firstName = 0;
  while (firstName != parts.size() && parts[firstName].kind != path_part::name) ++firstName;
  if (firstName == parts.size()) return 28;

  int result = 0;
  for (size_t i = firstName; i != parts.size(); ++i) {
    sh_ptr<text> prefix =
        joinPath(pool, parts.data(), parts.data() + i + 1, static_cast<char>(pathSeparator));
    result = makeDir(pool, prefix->range());
    // Code 20 does not stop the walk, but from the last prefix it is still returned.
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

// The exception shows the whole path, even when a shorter prefix failed.
void makeDirsOrThrow(mem_pool& pool, const ch_range& path) {
  const int code = makeDirs(pool, path);
  if (code != 0)
    throw newFileErrorException(pool, FileLine{fileName, 56}, ch_range("Can't make directories"),
                                code, path);
}

}  // namespace vorn
