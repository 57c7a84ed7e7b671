/*
 * Puts a fixed-size pool buffer between callers and a byte source or sink, so that small transfers
 * are gathered into larger ones. The reader's unread bytes lie from pos to end, and it remembers
 * the end of its input for good. The writer keeps count waiting bytes at the front until the
 * buffer overflows or is flushed.
 */
#include <vorn/buf_io>

#include <vorn/hard_assert>

#include <cstring>

namespace vorn {

namespace {

const char* const assertSite = "..\\..\\vornlib\\src\\buf_io";

char* takeBuffer(mem_pool& pool, int size, int line) {
  if (size <= 0) hard_assert("size > 0", assertSite, line);
  return static_cast<char*>(pool.allocate(static_cast<unsigned>(size)));
}

}  // namespace

// ---- buf_reader ----

int buf_reader::fill(char* to, int n) {
  // After a 0 or an error the source is not asked again: the error gives -1 once, later calls give
  // 0.
  if (ended) return 0;
  const int got = src->read(to, n);
  if (got <= 0) ended = true;
  return got < 0 ? -1 : got;
}

buf_reader::buf_reader(mem_pool& pool_, readable* src_, int size_)
    : pool(&pool_),
      src(src_),
      buf(takeBuffer(pool_, size_, __LINE__)),
      size(size_),
      pos(0),
      end(0),
      ended(false) {}

buf_reader::~buf_reader() { pool->free(buf, static_cast<unsigned>(size)); }

// Overwrites the buffer, so pos must equal end on entry. The first byte is handed out as unsigned,
// so 0xFF gives 255 and not -1.
int buf_reader::refill() {
  const int n = fill(buf, size);
  if (n <= 0) return -1;
  end = n;
  pos = 1;
  return static_cast<unsigned char>(buf[0]);
}

int buf_reader::read(void* dest, int n) {
  if (n == 0) return 0;
  if (n < 0) return -1;
  if (pos == end) {
    const int m = fill(buf, size);
    if (m <= 0) return m;
    pos = 0;
    end = m;
  }
  int avail = end - pos;
  if (avail >= n) {
    std::memcpy(dest, buf + pos, static_cast<size_t>(n));
    pos += n;
    return n;
  }
  // With 3 bytes left and n = 10, 3 are copied here and 7 are asked of the source.
  std::memcpy(dest, buf + pos, static_cast<size_t>(avail));
  pos = end = 0;
  // What the buffer cannot give goes straight from the source to the caller.
  const int direct = fill(static_cast<char*>(dest) + avail, n - avail);
  return direct < 0 ? avail : avail + direct;
}

int buf_reader::read(sh_ptr<text>& t, int n) {
  t->resize(0);
  t->reserve(n);
  int r = read(t->buf, n);
  if (r != -1) t->resize(r);
  return r;
}

bool buf_reader::readLine(sh_ptr<text>& line, bool strip) {
  text& l = *line;
  l.resize(0);  // keeps the capacity: a reused text stops growing
  for (;;) {
    if (pos == end) {
      const int n = fill(buf, size);
      if (n <= 0) return l.length > 0;
      pos = 0;
      end = n;
    }
    const char* from = buf + pos;
    int avail = end - pos;
    const char* lf = static_cast<const char*>(std::memchr(from, '\n', static_cast<size_t>(avail)));
    if (lf == nullptr) {
      l.append(ch_range(from, from + avail));
      pos = end;
      continue;
    }
    l.append(ch_range(from, lf));
    pos += static_cast<int>(lf - from) + 1;
    // The '\r' is looked for in the text, not the buffer: a refill may have come between it and
    // the '\n'.
    if (!strip)
      l.append('\n');
    else if (l.length > 0 && l.buf[l.length - 1] == '\r')
      l.resize(l.length - 1);
    return true;
  }
}

// ---- buf_writer ----

buf_writer::buf_writer(mem_pool& pool_, writable* dst_, int size_)
    : pool(&pool_), dst(dst_), buf(takeBuffer(pool_, size_, __LINE__)), size(size_), count(0) {}

buf_writer::~buf_writer() {
  flush();
  pool->free(buf, static_cast<unsigned>(size));
}

int buf_writer::write(const void* source, int n) {
  if (n == 0) return 0;
  if (n < 0) return -1;
  int room = size - count;
  if (room >= n) {
    std::memcpy(buf + count, source, static_cast<size_t>(n));
    count += n;
    return n;
  }
  // With size 8, count 6 and n 5, 2 bytes fill the buffer, 8 are flushed and 3 go on directly.
  // Flushing first keeps the order.
  std::memcpy(buf + count, source, static_cast<size_t>(room));
  count = size;
  if (!flush()) return room;
  // The rest goes straight to the sink, not through the buffer.
  int w = dst->write(static_cast<const char*>(source) + room, n - room);
  return w < 0 ? room : room + w;
}

bool buf_writer::flush() {
  if (count == 0) return true;
  int w = dst->write(buf, count);
  if (w < 0) return false;
  // After a short write the unsent bytes move to the front, ready for a later flush.
  std::memmove(buf, buf + w, static_cast<size_t>(count - w));
  count -= w;
  return count == 0;
}

int buf_writer::overflow(char c) {
  int w = dst->write(buf, count);
  // Even 0 is a failure here, since it frees no slot for c.
  if (w <= 0) return -1;
  std::memmove(buf, buf + w, static_cast<size_t>(count - w));
  count -= w;
  buf[count++] = c;
  return static_cast<unsigned char>(c);
}

}  // namespace vorn
