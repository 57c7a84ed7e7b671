#include <vorn/data_io>

#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>

// Values travel as their in-memory bytes, which the format fixes as
// little-endian.
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && \
    __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "data streams need a little-endian target"
#endif

namespace {

// memcpy must not see a null pointer, not even for 0 bytes.
inline void copyBytes(void* dst, const void* src, int n) {
  if (n > 0) std::memcpy(dst, src, static_cast<size_t>(n));
}

}  // namespace

namespace vorn {

circ_buf::circ_buf(int cap) : buf(nullptr), capacity(cap), start(0), count(0) {
  if (cap < 1) throw std::invalid_argument("circ_buf capacity must be at least 1");
  buf = static_cast<char*>(::operator new(static_cast<size_t>(cap)));
}

circ_buf::~circ_buf() { ::operator delete(buf); }

void circ_buf::grow(int n) {
  long long needed = static_cast<long long>(count) + n;
  if (needed <= capacity) return;
  if (needed > INT_MAX) throw std::length_error("circ_buf too large");
  long long doubled = 2LL * capacity;
  long long newCap = doubled > needed ? doubled : needed;
  if (newCap > INT_MAX) newCap = INT_MAX;
  // Take the new block first, so a failed allocation leaves the ring as it was.
  char* fresh = static_cast<char*>(::operator new(static_cast<size_t>(newCap)));
  int tail = capacity - start;
  if (tail >= count) {
    copyBytes(fresh, buf + start, count);
  } else {
    copyBytes(fresh, buf + start, tail);
    copyBytes(fresh + tail, buf, count - tail);
  }
  ::operator delete(buf);
  buf = fresh;
  capacity = static_cast<int>(newCap);
  start = 0;
}

int circ_buf::pushBack(const void* src, int n) {
  if (static_cast<long long>(count) + n > capacity) grow(n);
  int at = static_cast<int>((static_cast<long long>(start) + count) % capacity);
  int room = capacity - at;
  const char* s = static_cast<const char*>(src);
  if (room >= n) {
    copyBytes(buf + at, s, n);
  } else {
    copyBytes(buf + at, s, room);
    copyBytes(buf, s + room, n - room);
  }
  count += n;
  return at;
}

void circ_buf::pushFront(const void* src, int n) {
  if (static_cast<long long>(count) + n > capacity) grow(n);
  const char* s = static_cast<const char*>(src);
  int front = start - n;
  if (front >= 0) {
    start = front;
    copyBytes(buf + front, s, n);
  } else {
    int oldStart = start;
    start = capacity + front;
    copyBytes(buf + start, s, n - oldStart);
    copyBytes(buf, s + (n - oldStart), oldStart);
  }
  count += n;
}

void circ_buf::popFront(void* dst, int n) {
  char* d = static_cast<char*>(dst);
  int room = capacity - start;
  if (room >= n) {
    copyBytes(d, buf + start, n);
  } else {
    copyBytes(d, buf + start, room);
    copyBytes(d + room, buf, n - room);
  }
  start = static_cast<int>((static_cast<long long>(start) + n) % capacity);
  count -= n;
}

void circ_buf::append(const circ_buf& other) {
  if (static_cast<long long>(count) + other.count > capacity) grow(other.count);
  // Read other's layout only now: other may be this buffer, which grow moved.
  const char* ob = other.buf;
  int os = other.start, oc = other.count, ocap = other.capacity;
  if (os + oc <= ocap) {
    pushBack(ob + os, oc);
  } else {
    pushBack(ob + os, ocap - os);
    pushBack(ob, oc - (ocap - os));
  }
}

void circ_buf::prepend(const circ_buf& other) {
  if (static_cast<long long>(count) + other.count > capacity) grow(other.count);
  const char* ob = other.buf;
  int os = other.start, oc = other.count, ocap = other.capacity;
  if (os + oc <= ocap) {
    pushFront(ob + os, oc);
  } else {
    // The wrapped part goes in first so that the part before it ends up in front.
    pushFront(ob, os + oc - ocap);
    pushFront(ob + os, ocap - os);
  }
}

sh_ptr<circ_buf> newCircBuf(mem_pool& pool, int capacity) {
  return makeInPool<circ_buf>(pool, capacity);
}

data_in::~data_in() = default;
data_out::~data_out() = default;
data_io::~data_io() = default;

sh_ptr<data_io> newCbDio(sh_ptr<circ_buf> buffer) {
  mem_pool& pool = buffer.pool();
  return makeInPool<unique::cb_dio, data_io>(pool, buffer);
}

}  // namespace vorn

namespace unique {

namespace {

template <class T>
bool readValue(cb_dio& s, T& value) {
  return s.readBytes(&value, vorn::wire_width<T>::bytes, false);
}

template <class T>
void writeValue(cb_dio& s, const T& value) {
  s.buffer->pushBack(&value, vorn::wire_width<T>::bytes);
}

}  // namespace

cb_dio::cb_dio(vorn::sh_ptr<vorn::circ_buf> b) : buffer(b) {}

cb_dio::~cb_dio() = default;

void cb_dio::destroy(vorn::mem_pool& pool) { vorn::destroySelf(this, pool); }

bool cb_dio::readBytes(void* dst, int n, bool must) {
  int held = buffer->count;
  if (held >= n) {
    buffer->popFront(dst, n);
    return true;
  }
  if (held == 0 && !must) return false;
  throw std::runtime_error("Not enough bytes in data_io");
}

bool cb_dio::read(bool& value) {
  // Through a byte: a stray value other than 0 or 1 must not become an
  // invalid bool.
  unsigned char byte;
  if (!readValue(*this, byte)) return false;
  value = byte != 0;
  return true;
}

bool cb_dio::read(char& value) { return readValue(*this, value); }
bool cb_dio::read(signed char& value) { return readValue(*this, value); }
bool cb_dio::read(unsigned char& value) { return readValue(*this, value); }
bool cb_dio::read(short& value) { return readValue(*this, value); }
bool cb_dio::read(unsigned short& value) { return readValue(*this, value); }
bool cb_dio::read(wchar_t& value) { return readValue(*this, value); }
bool cb_dio::read(int& value) { return readValue(*this, value); }
bool cb_dio::read(unsigned int& value) { return readValue(*this, value); }
bool cb_dio::read(long& value) { return readValue(*this, value); }
bool cb_dio::read(unsigned long& value) { return readValue(*this, value); }
bool cb_dio::read(float& value) { return readValue(*this, value); }
bool cb_dio::read(double& value) { return readValue(*this, value); }
bool cb_dio::read(long double& value) { return readValue(*this, value); }
bool cb_dio::read(void*& value) { return readValue(*this, value); }

bool cb_dio::read(vorn::sh_ptr<vorn::text>& t) {
  int length;
  if (!read(length)) return false;
  // Only a reader that is out of step with its writer meets a negative
  // length; it must not reach resize.
  if (length < 0) throw std::runtime_error("Not enough bytes in data_io");
  // A length past what the stream holds fails before the text grows for it:
  // a stray length of 2 GiB must not take 2 GiB.
  if (length > buffer->count) throw std::runtime_error("Not enough bytes in data_io");
  t->resize(length);
  readBytes(t->buf, length, true);
  return true;
}

void cb_dio::write(bool value) {
  unsigned char byte = value ? 1 : 0;
  writeValue(*this, byte);
}

void cb_dio::write(char value) { writeValue(*this, value); }
void cb_dio::write(signed char value) { writeValue(*this, value); }
void cb_dio::write(unsigned char value) { writeValue(*this, value); }
void cb_dio::write(short value) { writeValue(*this, value); }
void cb_dio::write(unsigned short value) { writeValue(*this, value); }
void cb_dio::write(wchar_t value) { writeValue(*this, value); }
void cb_dio::write(int value) { writeValue(*this, value); }
void cb_dio::write(unsigned int value) { writeValue(*this, value); }
void cb_dio::write(long value) { writeValue(*this, value); }
void cb_dio::write(unsigned long value) { writeValue(*this, value); }
void cb_dio::write(float value) { writeValue(*this, value); }
void cb_dio::write(double value) { writeValue(*this, value); }
void cb_dio::write(long double value) { writeValue(*this, value); }
void cb_dio::write(void* value) { writeValue(*this, value); }

void cb_dio::write(const vorn::ch_range& r) {
  int n = static_cast<int>(r.end - r.begin);
  write(n);
  try {
    buffer->pushBack(r.begin, n);
  } catch (...) {
    // The body did not fit in memory: take the length back off the end, so
    // that no write leaves part of a value behind.
    buffer->count -= vorn::wire_width<int>::bytes;
    throw;
  }
}

}  // namespace unique
