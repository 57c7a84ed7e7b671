#include "check"

#include <program/byte_scan_simd>

#include <climits>
#include <cstring>

namespace lineaudit {

namespace {

using bits64 = std::uint64_t;
using block_bits = line_check::block_bits;
using scan_carry = line_check::scan_carry;

constexpr int blockSize = 64;
// Blocks scanned at a time, before their lines are walked: 4 KiB.
constexpr int chunkBlocks = 64;

// The bits below bit i, and those up to bit i, i from 0 to 63.
inline bits64 below(int i) { return (bits64{1} << i) - 1; }
inline bits64 upTo(int i) { return (bits64{2} << i) - 1; }
inline int lowest(bits64 b) { return __builtin_ctzll(b); }
inline int highest(bits64 b) { return 63 - __builtin_clzll(b); }
// The set bits of b. Without the instruction the builtin is a call.
template <bool fastCount>
inline int ones(bits64 b) {
  if (fastCount) return __builtin_popcountll(b);
  b -= (b >> 1) & 0x5555555555555555ULL;
  b = (b & 0x3333333333333333ULL) + ((b >> 2) & 0x3333333333333333ULL);
  b = (b + (b >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
  return static_cast<int>((b * 0x0101010101010101ULL) >> 56);
}

// The bits of one block from where its LFs, tabs, CRs and blanks lie. In
// "u" an LF is marked when the byte before it is a CR or a blank; in "d"
// when the byte before it is no CR, or is a CR after a blank. An LF's line
// never begins after those bytes: the byte before a line is an LF.
template <bool dos>
inline block_bits blockBits(bits64 lf, bits64 tab, bits64 cr, bits64 blank, scan_carry& carry) {
  bits64 bad;
  if (!dos) {
    const bits64 crOrBlank = cr | blank;
    bad = lf & ((crOrBlank << 1) | carry.crOrBlank);
    carry.crOrBlank = crOrBlank >> 63;
  } else {
    const bits64 crBefore = (cr << 1) | carry.cr;
    const bits64 blankTwoBefore = (blank << 2) | carry.blanks;
    bad = (lf & ~crBefore) | (lf & crBefore & blankTwoBefore);
    carry.cr = cr >> 63;
    carry.blanks = blank >> 62;
  }
  return block_bits{lf, bad | tab};
}

}  // namespace

template <bool dos>
struct line_check::marker {
  // The bytes that the scan looks for, in the order of the masks it gives.
  static constexpr char bytes[4] = {'\n', '\t', '\r', ' '};
  block_bits* bits;
  scan_carry carry;
  void operator()(int b, bits64 lf, bits64 tab, bits64 cr, bits64 blank) {
    bits[b] = blockBits<dos>(lf, tab, cr, blank, carry);
  }
};

line_check::line_check(bool dos, const vorn::sh_ptr<vorn::text>& path,
                       const vorn::sh_ptr<vorn::text>& report, program::scan_width width)
    : dos_(dos),
      fastCount_(program::fastBitCount()),
      scanUnix_(program::classScan<marker<false>>(width)),
      scanDos_(program::classScan<marker<true>>(width)),
      path_(path),
      report_(report) {}

// The bits of `blocks` blocks from p.
void line_check::scan(const char* p, int blocks, block_bits* bits, scan_carry& carry) const {
  if (dos_) {
    marker<true> m{bits, carry};
    scanDos_(p, blocks, m);
    carry = m.carry;
  } else {
    marker<false> m{bits, carry};
    scanUnix_(p, blocks, m);
    carry = m.carry;
  }
}

// The feed of a report that is not full yet, line ends found by bits.
template <bool fastCount>
inline __attribute__((always_inline)) const char* line_check::walk(const char* p, const char* end,
                                                                   int reportLimit) {
  // The bytes of the current line in this piece begin at line; those of the
  // pieces before are in length_, tab_, last_ and beforeLast_, and so are
  // the bytes before p that the scan looks back at.
  const char* line = p;
  scan_carry carry{last_ == '\r' || last_ == ' ', last_ == '\r',
                   static_cast<bits64>(beforeLast_ == ' ') | static_cast<bits64>(last_ == ' ') << 1};
  block_bits bits[chunkBlocks];
  while (p < end) {
    const long left = end - p;
    int blocks = 1;
    if (left >= blockSize) {
      blocks = left / blockSize < chunkBlocks ? static_cast<int>(left / blockSize) : chunkBlocks;
      scan(p, blocks, bits, carry);
    } else {
      // The last bytes are scanned in a copy filled up with NULs, which are
      // none of the bytes looked for.
      char rest[blockSize] = {};
      std::memcpy(rest, p, static_cast<std::size_t>(left));
      scan(rest, 1, bits, carry);
    }
    for (int b = 0; b < blocks; ++b) {
      const char* q = p + b * blockSize;
      bits64 lf = bits[b].lf;
      const bits64 marked = bits[b].marked;
      if (lf == 0) {
        if (marked != 0) tab_ = true;
        continue;
      }
      // The lines after a block's first one are shorter than 64 bytes: when
      // nothing is marked and the first one has no tab and is not long, no
      // line that ends in the block has a finding.
      if (marked == 0 && !tab_ && length_ + (q + lowest(lf) - line) <= 80) {
        number_ += ones<fastCount>(lf);
        line = q + highest(lf) + 1;
        length_ = 0;
        last_ = beforeLast_ = 0;
        continue;
      }
      bits64 tab = marked & ~lf;
      const bits64 bad = marked & lf;
      do {
        const int i = lowest(lf);
        const bool lineTab = tab_ || (tab & below(i)) != 0;
        if (!lineTab && ((bad >> i) & 1) == 0 && length_ + (q + i - line) <= 80) {
          ++number_;
          length_ = 0;
          last_ = beforeLast_ = 0;
        } else {
          endAt(line, q + i, lineTab);
          if (report_->length >= reportLimit) return q + i + 1;
        }
        line = q + i + 1;
        tab &= ~upTo(i);
        lf &= lf - 1;
      } while (lf != 0);
      // Tabs after the block's last LF are in the line that goes on.
      if (tab != 0) tab_ = true;
    }
    p = left >= blockSize ? p + blocks * blockSize : end;
  }
  take(line, end);
  return end;
}

#ifdef PROGRAM_SCAN_POPCNT
__attribute__((target("popcnt"))) const char* line_check::walkFastCount(const char* p, const char* end,
                                                                        int reportLimit) {
  return walk<true>(p, end, reportLimit);
}
#else
const char* line_check::walkFastCount(const char* p, const char* end, int reportLimit) {
  return walk<false>(p, end, reportLimit);
}
#endif

const char* line_check::feed(const char* p, const char* end, int reportLimit) {
  if (p < end && report_->length >= reportLimit) {
    // Full already: the first line ends the feed.
    const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* stop = lf == nullptr ? end : lf;
    if (std::memchr(p, '\t', static_cast<std::size_t>(stop - p)) != nullptr) tab_ = true;
    if (lf == nullptr) {
      take(p, end);
      return end;
    }
    endAt(p, lf, tab_);
    return lf + 1;
  }
#ifdef PROGRAM_SCAN_POPCNT
  if (fastCount_) return walkFastCount(p, end, reportLimit);
#endif
  return walk<false>(p, end, reportLimit);
}

void line_check::finish() {
  // A last line exists only when bytes follow the last LF.
  if (length_ > 0) endLine(false);
}

// Counts [p, end) into the current line; its tabs are told by the caller.
void line_check::take(const char* p, const char* end) {
  const long n = end - p;
  if (n == 0) return;
  if (n >= 2) {
    beforeLast_ = end[-2];
  } else {
    beforeLast_ = last_;
  }
  last_ = end[-1];
  length_ += n;
}

// Ends the current line at the LF lf, its bytes in this piece from line on.
void line_check::endAt(const char* line, const char* lf, bool tab) {
  take(line, lf);
  tab_ = tab;
  endLine(true);
}

void line_check::finding(const char* what, int n, long value) {
  vorn::text& r = *report_;
  const int path = path_->length;
  // The path, ':', the line number, what, the value and its LF.
  const long long most = static_cast<long long>(r.length) + path + n + 48;
  if (most >= INT_MAX) {
    // Past what a text holds: appending throws as it always did.
    report_ << *path_ << ':' << number_ << vorn::ch_range(what, what + n);
    if (value >= 0) report_ << value << '\n';
    return;
  }
  if (r.capacity <= most) r.reserve(static_cast<int>(most));
  char* o = r.buf + r.length;
  std::memcpy(o, path_->buf, static_cast<std::size_t>(path));
  o += path;
  *o++ = ':';
  o = vorn::putDecimal(o, static_cast<long long>(number_));
  std::memcpy(o, what, static_cast<std::size_t>(n));
  o += n;
  if (value >= 0) {
    o = vorn::putDecimal(o, static_cast<long long>(value));
    *o++ = '\n';
  }
  r.length = static_cast<int>(o - r.buf);
}

void line_check::endLine(bool lf) {
  long length = length_;
  char last = last_;
  if (lf) {
    // A CR right before the LF belongs to the line end; any other CR, and
    // one at the end of a last line without LF, is a byte of the line.
    if (length > 0 && last == '\r') {
      if (!dos_) finding(":dos\n", 5);
      --length;
      last = beforeLast_;
    } else if (dos_) {
      finding(":unix\n", 6);
    }
  }
  if (tab_) finding(":tab\n", 5);
  if (length > 80) finding(":long ", 6, length);
  if (length > 0 && last == ' ') finding(":ending space\n", 14);
  ++number_;
  length_ = 0;
  tab_ = false;
  last_ = beforeLast_ = 0;
}

}  // namespace lineaudit
