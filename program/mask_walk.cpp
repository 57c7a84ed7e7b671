/*
 * Splits a comma-separated mask list and finds the mask that matches a path. buildMaskList fills
 * masks and sepCounts in step, and chooseMask relies on their equal indexes. A mask's separator
 * count sets how much of the path's end it is tested against, so one without separators sees only
 * the file name.
 */
#include <program/mask_walk>

#include <vorn/path>

namespace program {

void buildMaskList(const vorn::sh_ptr<vorn::text>& list,
                   std::vector<vorn::sh_ptr<vorn::mask>>& masks, std::vector<int>& sepCounts) {
  vorn::mem_pool& pool = list.pool();
  const char* p = list->buf;
  const char* const end = p + list->length;
  // An empty element still makes a mask, but a trailing comma adds none: "a,,b" gives three, "a,"
  // one.
  while (p < end) {
    const char* comma = vorn::findByte(p, static_cast<int>(end - p), ',');
    const char* const elementEnd = comma != nullptr ? comma : end;
    vorn::sh_ptr<vorn::text> pattern = vorn::newText(pool, "");
    int separators = 0;
    for (const char* b = p; b != elementEnd; ++b) {
      // Counted on the typed bytes, so a doubled backslash cannot count twice.
      if (*b == vorn::pathSeparator) ++separators;
      if (*b == '\\') pattern->append('\\');
      pattern->append(*b);
    }
    masks.push_back(vorn::newMask(pool, pattern->range()));
    sepCounts.push_back(separators);
    p = elementEnd + 1;
  }
}

namespace {

// The bytes after the (k + 1)-th separator from the end, or all of path.
vorn::ch_range tailOf(const vorn::ch_range& path, int k) {
  const char* end = path.end;
  // With '/' as separator, a/b/c.txt and k = 1 give b/c.txt; k = 2 runs out of separators and
  // gives the whole path.
  for (int seen = 0; seen <= k; ++seen) {
    const char* sep = vorn::rfindByte(path.begin, static_cast<int>(end - path.begin),
                                      static_cast<char>(vorn::pathSeparator));
    if (sep == nullptr) return path;
    if (seen == k) return vorn::ch_range(sep + 1, path.end);
    end = sep;
  }
  return path;
}

}  // namespace

int chooseMask(const std::vector<vorn::sh_ptr<vorn::mask>>& masks,
               const std::vector<int>& sepCounts, const vorn::ch_range& path) {
  const int n = static_cast<int>(masks.size());
  for (int i = 0; i < n; ++i) {
    // The first match in list order wins.
    if (masks[i]->match(tailOf(path, sepCounts[i]))) return i;
  }
  return -1;
}

bool isSpecialEntry(const vorn::dir_entry& entry, const vorn::tree_dir& place) {
  if (entry.special) return true;
  if (!entry.isLink) return false;
  vorn::file_status target;
  // A link that leads nowhere is opened as any file, and fails there.
  if (vorn::statusThroughLinksIn(place, entry.name->range(), target) != 0) return false;
  return !target.id.regular && !target.isDir;
}

}  // namespace program
