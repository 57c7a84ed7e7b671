/*
 * Builds a dot-led name for a new file from an entry's name, the process id and a hashed salt, and
 * recognises such names again. Both directions depend on one layout, so a change to either must be
 * made in both. Only names that carry the running process's own id are recognised.
 */
#include "new_file_name"

#include <chrono>
#include <cstdint>

#include "sys/replacement_calls"

namespace unique {

namespace {

// Longest part of the entry's name kept in the new file's name, which must
// stay within the system's limit on a name.
const int maxBaseBytes = 200;

void appendHex(const vorn::sh_ptr<vorn::text>& t, std::uint32_t v) {
  static const char digits[] = "0123456789abcdef";
  // Leading zeros are kept: 0x1f gives 0000001f, and isNewFileName counts on exactly eight digits.
  for (int shift = 28; shift >= 0; shift -= 4) t->append(digits[(v >> shift) & 15]);
}

std::uint32_t nameSalt(const void* self, int attempt) {
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  // Another attempt changes the input even if the clock has not moved, yet 32 bits can still
  // repeat.
  std::uint64_t h = static_cast<std::uint64_t>(now) ^
                    static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(self)) ^
                    (static_cast<std::uint64_t>(attempt) * 0x9e3779b97f4a7c15ULL);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<std::uint32_t>(h);
}

}  // namespace

void assignNewFileName(const vorn::sh_ptr<vorn::text>& name, const vorn::ch_range& entry, const void* self,
                       int attempt) {
  const vorn::ch_range base(entry.begin,
                            entry.end - entry.begin > maxBaseBytes ? entry.begin + maxBaseBytes : entry.end);
  name->assign(".");
  name << base << ".~" << currentProcessId() << "-";
  appendHex(name, nameSalt(self, attempt));
}

bool isNewFileName(const vorn::ch_range& name) {
  // "." name ".~" pid "-" eight hex digits
  const char* p = name.end;
  for (int i = 0; i < 8; ++i) {
    if (p == name.begin) return false;
    const char c = *--p;
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  if (p == name.begin || *--p != '-') return false;
  std::uint64_t pid = 0;
  std::uint64_t scale = 1;
  const char* digitsEnd = p;
  // Read from the last digit backwards; an eleventh digit stays at p[-1] and fails the '~' test.
  while (p != name.begin && p[-1] >= '0' && p[-1] <= '9' && digitsEnd - p < 10) {
    pid += static_cast<std::uint64_t>(p[-1] - '0') * scale;
    scale *= 10;
    --p;
  }
  if (p == digitsEnd || pid != static_cast<std::uint64_t>(currentProcessId())) return false;
  // Three bytes at least, so the leading dot and the one before '~' are different bytes.
  if (p - name.begin < 3 || p[-1] != '~' || p[-2] != '.') return false;
  return name.begin[0] == '.';
}

}  // namespace unique
