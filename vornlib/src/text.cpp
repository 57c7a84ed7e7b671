/*
 * Implements a byte string that grows in memory taken from a pool, along with free functions that
 * compare, hash, search and print numbers. Growth goes through makeRoom, which keeps capacity
 * above length so that cStr can add its terminator without allocating. The << operators turn their
 * value into a byte range or a single char and hand it to append. The search methods of text
 * report a miss as the end of the text, while the functions on raw bytes beneath them return
 * nullptr.
 */
#include <vorn/text>

#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vorn {

bool operator==(const ch_range& a, const ch_range& b) {
  const int n = a.length();
  // An empty range may have a null begin, which memcmp must not be given, so zero length is
  // settled first.
  return n == b.length() && (n == 0 || std::memcmp(a.begin, b.begin, n) == 0);
}

// Orders by unsigned byte value, and a prefix sorts before the longer range. Only the sign of the
// result has a meaning: "ab" against "abcd" gives -2, "b" against "abcd" gives 1.
int compare(const ch_range& a, const ch_range& b) {
  const int na = a.length();
  const int nb = b.length();
  const int common = na < nb ? na : nb;
  if (common > 0) {
    const int c = std::memcmp(a.begin, b.begin, common);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return na - nb;
}

text::text(mem_pool& pool, const ch_range& r) : pool(&pool), buf(nullptr), capacity(0), length(0) { init(r); }

text::~text() { pool->free(buf, static_cast<unsigned>(capacity)); }

namespace {

// Kept in 64 bits so that a range too long for an int reaches the check in grownCapacity instead
// of being cut short.
long long lengthOf(const ch_range& r) { return static_cast<long long>(r.end - r.begin); }

}  // namespace

// Doubles the capacity, so that many small appends copy little, but gives at least needed + 1 and
// at most INT_MAX. From 16, a need of 20 gives 32 and a need of 40 gives 41.
int text::grownCapacity(int capacity, long long needed) {
  if (needed + 1 > INT_MAX) throw std::length_error("vorn::text longer than 2147483646 bytes");
  long long grown = 2LL * capacity;
  if (grown < needed + 1) grown = needed + 1;
  if (grown > INT_MAX) grown = INT_MAX;
  return static_cast<int>(grown);
}

void text::init(const ch_range& r) {
  const long long n = lengthOf(r);
  const int size = grownCapacity(0, n);
  buf = static_cast<char*>(pool->allocate(static_cast<unsigned>(size)));
  capacity = size;
  if (n > 0) std::memcpy(buf, r.begin, static_cast<size_t>(n));
  length = static_cast<int>(n);
}

// The test is strict because one byte beyond the contents is kept for the terminator: with
// capacity 8, a need of 7 fits and a need of 8 grows to 16. Growth leaves every earlier pointer
// into the buffer dangling.
void text::makeRoom(long long needed) {
  if (capacity > needed) return;
  // The new block is taken before anything changes, so a failure leaves the
  // text as it was.
  const int grown = grownCapacity(capacity, needed);
  char* bigger = static_cast<char*>(pool->allocate(static_cast<unsigned>(grown)));
  if (length > 0) std::memcpy(bigger, buf, static_cast<size_t>(length));
  // The pool is told the size of the block, so capacity must still be the old value here.
  pool->free(buf, static_cast<unsigned>(capacity));
  buf = bigger;
  capacity = grown;
}

void text::reserve(int n) { makeRoom(n); }

void text::assign(const ch_range& r) {
  const long long n = lengthOf(r);
  if (r.begin == buf && n == length) return;
  // Bytes of the text itself need no growth: there are no more than it holds.
  makeRoom(n);
  // The range may overlap the start of the buffer, as when a text is assigned its own tail, hence
  // memmove.
  if (n > 0) std::memmove(buf, r.begin, static_cast<size_t>(n));
  length = static_cast<int>(n);
}

text& text::append(const ch_range& r) {
  const long long n = lengthOf(r);
  if (n <= 0) return *this;
  // Bytes of the text itself are found again at the same offset of the grown
  // buffer; the old one is gone by then.
  const bool own = r.begin >= buf && r.begin < buf + length;
  const long long offset = own ? r.begin - buf : 0;
  // The sum is 64-bit, so a total beyond the limit throws in grownCapacity rather than wrapping.
  makeRoom(length + n);
  std::memmove(buf + length, own ? buf + offset : r.begin, static_cast<size_t>(n));
  length += static_cast<int>(n);
  return *this;
}

text& text::append(char c) {
  makeRoom(length + 1LL);
  buf[length++] = c;
  return *this;
}

// Bytes gained by a larger n are not set here; the caller fills them through buf. A smaller n
// keeps the capacity.
void text::resize(int n) {
  reserve(n);
  length = n;
}

// The terminator lies outside length and the next append overwrites it, so call this again after
// each change. The pointer lasts until the buffer grows or the text goes.
const char* text::cStr() {
  buf[length] = '\0';
  return buf;
}

const char* text::find(char c) const {
  const char* p = findByte(buf, length, c);
  return p != nullptr ? p : buf + length;
}

const char* text::rfind(char c) const {
  const char* p = rfindByte(buf, length, c);
  return p != nullptr ? p : buf + length;
}

// An empty range counts as not found and gives the end, although startsWith and endsWith accept
// it.
const char* text::find(const ch_range& r) const {
  const char* p = findBytes(buf, length, r.begin, r.length());
  return p != nullptr ? p : buf + length;
}

const char* text::rfind(const ch_range& r) const {
  const char* p = rfindBytes(buf, length, r.begin, r.length());
  return p != nullptr ? p : buf + length;
}

bool text::startsWith(const ch_range& r) const {
  const int n = r.length();
  return n <= length && (n == 0 || std::memcmp(buf, r.begin, n) == 0);
}

bool text::endsWith(const ch_range& r) const {
  const int n = r.length();
  // The length test comes first, so buf + length - n cannot fall before the buffer.
  return n <= length && (n == 0 || std::memcmp(buf + length - n, r.begin, n) == 0);
}

// The first pool is where the object is made, the second is the constructor's argument for its
// buffer.
sh_ptr<text> newText(mem_pool& pool, const ch_range& r) { return makeInPool<text>(pool, pool, r); }

// Fills digits from the back, lowest digit first: 305 stores 5, 0, 3 and copies "305". The loop
// body runs once even for 0. No terminator is written; the result points past the last digit.
char* putDecimal(char* to, unsigned long long value) {
  char digits[decimalRoom];
  char* p = digits + decimalRoom;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  const std::size_t n = static_cast<std::size_t>(digits + decimalRoom - p);
  std::memcpy(to, p, n);
  return to + n;
}

char* putDecimal(char* to, long long value) {
  if (value >= 0) return putDecimal(to, static_cast<unsigned long long>(value));
  *to = '-';
  // The magnitude in unsigned arithmetic, so that LLONG_MIN has one too.
  return putDecimal(to + 1, 0ULL - static_cast<unsigned long long>(value));
}

namespace {

// Value selects the putDecimal overload, so callers widen to long long or unsigned long long
// first; a plain int would be ambiguous.
template <class Value>
const sh_ptr<text>& appendDecimal(const sh_ptr<text>& t, Value value) {
  char digits[decimalRoom];
  t->append(ch_range(digits, putDecimal(digits, value)));
  return t;
}

}  // namespace

const sh_ptr<text>& operator<<(const sh_ptr<text>& t, int value) { return appendDecimal(t, static_cast<long long>(value)); }
const sh_ptr<text>& operator<<(const sh_ptr<text>& t, unsigned value) {
  return appendDecimal(t, static_cast<unsigned long long>(value));
}
const sh_ptr<text>& operator<<(const sh_ptr<text>& t, long value) { return appendDecimal(t, static_cast<long long>(value)); }
const sh_ptr<text>& operator<<(const sh_ptr<text>& t, unsigned long value) {
  return appendDecimal(t, static_cast<unsigned long long>(value));
}
const sh_ptr<text>& operator<<(const sh_ptr<text>& t, long long value) { return appendDecimal(t, value); }
const sh_ptr<text>& operator<<(const sh_ptr<text>& t, unsigned long long value) { return appendDecimal(t, value); }
const sh_ptr<text>& operator<<(const sh_ptr<text>& t, const void* value) {
  char digits[48];
  const int n = std::snprintf(digits, sizeof digits, "%p", value);
  if (n > 0) t->append(ch_range(digits, digits + n));
  return t;
}

const sh_ptr<text>& operator<<(const sh_ptr<text>& t, const ch_range& r) {
  t->append(r);
  return t;
}
const sh_ptr<text>& operator<<(const sh_ptr<text>& t, const char* s) { return t << ch_range(s); }
const sh_ptr<text>& operator<<(const sh_ptr<text>& t, const text& other) { return t << other.range(); }
// A text may be put into itself: append finds its own bytes again after growing, so "ab" becomes
// "abab".
const sh_ptr<text>& operator<<(const sh_ptr<text>& t, const sh_ptr<text>& other) { return t << other->range(); }
const sh_ptr<text>& operator<<(const sh_ptr<text>& t, char c) {
  t->append(c);
  return t;
}

unsigned hashBytes(const char* p, int n) {
  unsigned h = 0;
  // The sum wraps as unsigned arithmetic does, and the cast makes the hash independent of whether
  // char is signed. "ab" gives 97 * 5 + 98 = 583.
  for (int i = 0; i < n; ++i) h = h * 5 + static_cast<unsigned char>(p[i]);
  return h;
}

const char* findByte(const char* p, int n, char c) {
  if (n <= 0) return nullptr;
  return static_cast<const char*>(std::memchr(p, static_cast<unsigned char>(c), static_cast<size_t>(n)));
}

const char* rfindByte(const char* p, int n, char c) {
  if (n <= 0) return nullptr;
  const char* q = p + n;
  // Four bytes a step while at least four remain.
  while (q - p >= 4) {
    if (q[-1] == c) return q - 1;
    if (q[-2] == c) return q - 2;
    if (q[-3] == c) return q - 3;
    if (q[-4] == c) return q - 4;
    q -= 4;
  }
  // At most three bytes are left here.
  while (q > p) {
    if (*--q == c) return q;
  }
  return nullptr;
}

const char* findBytes(const char* p, int n, const char* s, int m) {
  if (n <= 0 || m <= 0 || m > n) return nullptr;
  // The last place where a match still fits: with n 10 and m 3 it is p + 7, which keeps the memcmp
  // below inside the bytes.
  const char* lastStart = p + (n - m);
  const char* at = p;
  while (at <= lastStart) {
    const char* hit = findByte(at, static_cast<int>(lastStart - at) + 1, s[0]);
    if (hit == nullptr) return nullptr;
    if (m == 1 || std::memcmp(hit + 1, s + 1, m - 1) == 0) return hit;
    // Moves on by one byte, not by m, so that overlapping candidates count: "aab" is found at
    // offset 1 of "aaab".
    at = hit + 1;
  }
  return nullptr;
}

const char* rfindBytes(const char* p, int n, const char* s, int m) {
  if (n <= 0 || m <= 0 || m > n) return nullptr;
  // One past the last possible start. Each failed candidate becomes the new limit, so the search
  // moves strictly left.
  const char* limit = p + (n - m) + 1;
  while (limit > p) {
    const char* hit = rfindByte(p, static_cast<int>(limit - p), s[0]);
    if (hit == nullptr) return nullptr;
    if (m == 1 || std::memcmp(hit + 1, s + 1, m - 1) == 0) return hit;
    limit = hit;
  }
  return nullptr;
}

}  // namespace vorn
