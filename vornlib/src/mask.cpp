#include <vorn/mask>

#include <cstring>

namespace vorn {

mask::mask(mem_pool& pool, const ch_range& pattern)
    : pool(&pool),
      minLength(0),
      patternText(newText(pool, pattern)),
      segments(pool_allocator<segment>(pool)) {
  // Walk the copy, so that the pieces point into bytes the mask owns.
  const char* p = patternText->buf;
  const char* const end = p + patternText->length;
  for (; p != end; ++p) {
    const char c = *p;
    if (c == '*') {
      if (entries.empty() || entries.back() != nullptr) entries.push_back(nullptr);
      continue;
    }
    segment& seg = (entries.empty() || entries.back() == nullptr) ? addSegment() : *entries.back();
    if (c == '?') {
      ++seg.length;
    } else if (c == '\\' && p + 1 != end) {
      // An escaped byte always starts a new piece: the '\' lies between
      // it and any literal bytes before.
      ++p;
      seg.pieces.push_back(piece{seg.length, p, p + 1});
      ++seg.length;
    } else {
      if (!seg.pieces.empty()) {
        piece& last = seg.pieces.back();
        if (last.offset + static_cast<int>(last.end - last.begin) == seg.length) {
          ++last.end;
          ++seg.length;
          continue;
        }
      }
      seg.pieces.push_back(piece{seg.length, p, p + 1});
      ++seg.length;
    }
  }
  for (const segment* seg : entries)
    if (seg != nullptr) minLength += seg->length;
}

mask::segment& mask::addSegment() {
  segments.push_back(segment{0, std::vector<piece>()});
  segment& seg = segments.back();
  entries.push_back(&seg);
  return seg;
}

bool mask::piecesMatch(const char* at, const segment& seg, int first) {
  const int count = static_cast<int>(seg.pieces.size());
  for (int i = first; i < count; ++i) {
    const piece& pc = seg.pieces[i];
    if (std::memcmp(at + pc.offset, pc.begin, static_cast<size_t>(pc.end - pc.begin)) != 0)
      return false;
  }
  return true;
}

// Leftmost place where the whole segment fits inside rest, or null.
const char* mask::findSegment(const ch_range& rest, const segment& seg) {
  const char* const lo = rest.begin;
  const char* const hi = rest.end;
  if (seg.pieces.empty()) return hi - lo >= seg.length ? lo : nullptr;

  const piece& head = seg.pieces.front();
  const int o = head.offset;
  const int headLen = static_cast<int>(head.end - head.begin);
  const char* cur = lo;
  while (hi - cur >= seg.length) {
    // Only positions that leave room for the whole segment before hi.
    const int span = static_cast<int>(hi - cur) - seg.length + headLen;
    const char* h = findBytes(cur + o, span, head.begin, headLen);
    if (h == nullptr) return nullptr;
    const char* s = h - o;
    if (piecesMatch(s, seg, 1)) return s;
    cur = s + 1;
  }
  return nullptr;
}

bool mask::match(const ch_range& name) const {
  if (name.end - name.begin < minLength) return false;
  if (entries.empty()) return true;

  const char* lo = name.begin;
  const char* hi = name.end;
  int first = 0;
  int last = static_cast<int>(entries.size()) - 1;

  // The first segment is anchored at the start, the last at the end; the
  // length check above keeps the two from overlapping.
  if (const segment* seg = entries[0]) {
    if (!piecesMatch(lo, *seg, 0)) return false;
    lo += seg->length;
    first = 1;
  }
  if (first <= last) {
    if (const segment* seg = entries[last]) {
      if (!piecesMatch(hi - seg->length, *seg, 0)) return false;
      hi -= seg->length;
      --last;
    }
  }
  if (first > last) return lo == hi;

  // Leftmost placement of the middle segments never loses a match, since
  // each covers a fixed number of bytes and '*' lies between them.
  for (int i = first; i < last; ++i) {
    if (const segment* seg = entries[i]) {
      const char* p = findSegment(ch_range(lo, hi), *seg);
      if (p == nullptr) return false;
      lo = p + seg->length;
    }
  }
  return true;
}

sh_ptr<mask> newMask(mem_pool& pool, const ch_range& pattern) {
  return makeInPool<mask>(pool, pool, pattern);
}

}  // namespace vorn
