// Resolving a path on Windows.
#include <vorn/path>

#include <vorn/error>

#include "win32/winapi"

namespace vorn {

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

}  // namespace vorn
