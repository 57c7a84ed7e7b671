/*
 * Tests a typed byte stream laid over a ring buffer: values written through `out` become
 * little-endian bytes in the buffer, and `in` takes them back from the front. The fixture shares
 * that buffer with the stream, so a test can check the exact bytes after a write, or put down raw
 * bytes, broken ones included, before a read. A read has three outcomes: a whole value gives true,
 * an empty stream gives false, and part of a value throws. The tests check what each outcome does
 * to the variable and to the bytes left on the stream.
 */
#include <vorn/data_io>
#include <vorn/mem_pool>
#include <vorn/text>

#include <gtest/gtest.h>

#include "support/texts.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

class DataIo : public testing::Test {
 protected:
  vorn::mem_pool pool{2048, 4};
  // Members are destroyed in reverse order, so the stream and the buffer go before the pool they
  // live in. The ring starts at 16 bytes so that longer messages make it wrap and grow.
  vorn::sh_ptr<vorn::circ_buf> buffer = vorn::newCircBuf(pool, 16);
  vorn::sh_ptr<vorn::data_io> io = vorn::newCbDio(buffer);
  vorn::data_in& in = *io;
  vorn::data_out& out = *io;

  // The bytes on the stream, front first, without consuming them.
  Bytes onStream() const {
    Bytes b;
    for (int i = 0; i < buffer->count; ++i)
      b.push_back(static_cast<unsigned char>(buffer->buf[(buffer->start + i) % buffer->capacity]));
    return b;
  }

  void putRaw(const Bytes& b) {
    buffer->pushBack(b.data(), static_cast<int>(b.size()));
  }

  vorn::sh_ptr<vorn::text> text(const char* s = "") { return vorn::newText(pool, s); }
};

using vorn_test::str;

// Little-endian bytes of v in n bytes.
Bytes le(unsigned long long v, int n) {
  // Callers keep n at 8 or less, since shifting a 64-bit value by 64 is undefined. For v = 0x1234
  // and n = 2 the shifts give 0x34, then 0x12.
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(DataIo, StreamSharesTheBufferAndLivesInItsPool) {
  EXPECT_EQ(&io.pool(), &pool);
  auto* impl = dynamic_cast<unique::cb_dio*>(io.get());
  ASSERT_NE(impl, nullptr);
  EXPECT_EQ(impl->buffer.get(), buffer.get());
  // Written through the stream and seen through the fixture's own handle: the buffer is shared,
  // not copied.
  out.write(7);
  EXPECT_EQ(buffer->count, 4);
}

TEST_F(DataIo, ExampleMessageHasItsExactBytes) {
  // One char byte, then the text as a 4-byte length of 2 and its two characters, then 300 = 0x012C
  // with 2C first. With an 8-byte long that makes 15 bytes.
  out.write('\0');
  out.write(vorn::ch_range("ab"));
  out.write(300UL);
  Bytes expected = Bytes{0x00, 0x02, 0x00, 0x00, 0x00, 0x61, 0x62} + le(300, sizeof(unsigned long));
  EXPECT_EQ(onStream(), expected);
  if (sizeof(unsigned long) == 8) {
    EXPECT_EQ(onStream(), (Bytes{0x00, 0x02, 0x00, 0x00, 0x00, 0x61, 0x62, 0x2C, 0x01, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x00}));
  }
}

// One value of each type, written alone: its width and its bytes.
TEST_F(DataIo, EachTypedValueIsItsLittleEndianBytes) {
  // long and void* are expected in 8 bytes or 4 depending on the size of long; le(~1ULL, n) is -2
  // cut to either width.
  const bool lp64 = sizeof(long) == 8;
  // Lambdas without captures convert to the plain function pointer, and each fixes the overload by
  // the static type of its argument. A long double takes 10 bytes, the x87 extended format: for
  // 1.0 a 64-bit significand with only its top bit set, then the exponent word 0x3FFF.
  struct Case {
    const char* type;
    void (*write)(vorn::data_out&);
    Bytes bytes;
  } cases[] = {
      {"bool", [](vorn::data_out& o) { o.write(true); }, {0x01}},
      {"char", [](vorn::data_out& o) { o.write('A'); }, {0x41}},
      {"signed char", [](vorn::data_out& o) { o.write(static_cast<signed char>(-2)); }, {0xFE}},
      {"unsigned char", [](vorn::data_out& o) { o.write(static_cast<unsigned char>(200)); }, {200}},
      {"short", [](vorn::data_out& o) { o.write(static_cast<short>(-2)); }, {0xFE, 0xFF}},
      {"unsigned short",
       [](vorn::data_out& o) { o.write(static_cast<unsigned short>(0x1234)); },
       {0x34, 0x12}},
      {"wchar_t", [](vorn::data_out& o) { o.write(L'\x263A'); }, le(0x263A, sizeof(wchar_t))},
      {"int", [](vorn::data_out& o) { o.write(-2); }, {0xFE, 0xFF, 0xFF, 0xFF}},
      {"unsigned int", [](vorn::data_out& o) { o.write(0x12345678u); }, {0x78, 0x56, 0x34, 0x12}},
      {"long", [](vorn::data_out& o) { o.write(-2L); }, le(~1ULL, lp64 ? 8 : 4)},
      {"unsigned long", [](vorn::data_out& o) { o.write(0x0102UL); }, le(0x0102, lp64 ? 8 : 4)},
      {"float", [](vorn::data_out& o) { o.write(1.0f); }, {0x00, 0x00, 0x80, 0x3F}},
      {"double", [](vorn::data_out& o) { o.write(1.0); }, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"long double",
       [](vorn::data_out& o) { o.write(1.0L); },
       {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}},
      {"void*",
       [](vorn::data_out& o) { o.write(reinterpret_cast<void*>(0x1234)); },
       le(0x1234, lp64 ? 8 : 4)},
      {"text", [](vorn::data_out& o) { o.write(vorn::ch_range("xyz")); },
       {0x03, 0, 0, 0, 'x', 'y', 'z'}},
      {"empty text", [](vorn::data_out& o) { o.write(vorn::ch_range("")); }, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    c.write(out);
    EXPECT_EQ(onStream(), c.bytes) << c.type;
    buffer->count = 0;
  }
}

// Writes each value, reads them all back in order.
TEST_F(DataIo, ValuesComeBackInTheOrderWritten) {
  int dummy = 0;
  const std::string body("a\0b\xFF", 4);
  // With an 8-byte long and a 4-byte wchar_t a round takes 74 bytes. The first grows the ring from
  // 16 through 32 and 64 to 128; the second begins at index 74 and so runs past the end at 128.
  for (int round = 0; round < 3; ++round) {  // the small ring wraps and grows
    out.write(false);
    out.write('x');
    out.write(static_cast<signed char>(-100));
    out.write(static_cast<unsigned char>(250));
    out.write(static_cast<short>(-30000));
    out.write(static_cast<unsigned short>(60000));
    out.write(L'\x263A');
    out.write(-123456789);
    out.write(4000000000u);
    out.write(-1234567890L);
    out.write(~0UL);
    out.write(-0.5f);
    out.write(3.141592653589793);
    out.write(-2.5L);
    out.write(static_cast<void*>(&dummy));
    out.write(vorn::ch_range(body.data(), body.data() + body.size()));

    // Each variable starts with a value other than the one written, so a read that stores nothing
    // is noticed.
    bool b = true;
    char c = 0;
    signed char sc = 0;
    unsigned char uc = 0;
    short s = 0;
    unsigned short us = 0;
    wchar_t w = 0;
    int i = 0;
    unsigned u = 0;
    long l = 0;
    unsigned long ul = 0;
    float f = 0;
    double d = 0;
    long double ld = 0;
    void* p = nullptr;
    vorn::sh_ptr<vorn::text> t = text("old");
    // && evaluates from left to right, which keeps the reads in the order of the writes and stops
    // at the first one that gives false.
    ASSERT_TRUE(in.read(b) && in.read(c) && in.read(sc) && in.read(uc) && in.read(s) &&
                in.read(us) && in.read(w) && in.read(i) && in.read(u) && in.read(l) &&
                in.read(ul) && in.read(f) && in.read(d) && in.read(ld) && in.read(p) && in.read(t));
    EXPECT_EQ(b, false);
    EXPECT_EQ(c, 'x');
    EXPECT_EQ(sc, -100);
    EXPECT_EQ(uc, 250);
    EXPECT_EQ(s, -30000);
    EXPECT_EQ(us, 60000);
    EXPECT_EQ(w, L'\x263A');
    EXPECT_EQ(i, -123456789);
    EXPECT_EQ(u, 4000000000u);
    EXPECT_EQ(l, -1234567890L);
    EXPECT_EQ(ul, ~0UL);
    EXPECT_EQ(f, -0.5f);
    EXPECT_EQ(d, 3.141592653589793);
    EXPECT_EQ(ld, -2.5L);
    EXPECT_EQ(p, &dummy);
    EXPECT_EQ(str(t), body);
    EXPECT_EQ(buffer->count, 0);
  }
}

TEST_F(DataIo, MessagesWrittenOneAfterAnotherAreReadFirstInFirstOut) {
  for (int i = 0; i < 100; ++i) {
    out.write(static_cast<char>('a' + i % 26));
    out.write(vorn::ch_range(std::string(static_cast<size_t>(i), 'p').c_str()));
  }
  for (int i = 0; i < 100; ++i) {
    char c = 0;
    vorn::sh_ptr<vorn::text> t = text();
    ASSERT_TRUE(in.read(c));
    ASSERT_TRUE(in.read(t));
    EXPECT_EQ(c, 'a' + i % 26);
    EXPECT_EQ(str(t), std::string(static_cast<size_t>(i), 'p'));
  }
}

// Every read on an empty stream: false, the variable untouched.
TEST_F(DataIo, ReadOnAnEmptyStreamGivesFalseAndLeavesTheValue) {
  auto check = [this](auto value) {
    auto before = value;
    EXPECT_FALSE(in.read(value));
    EXPECT_EQ(value, before);
  };
  // Unpacks the tuple and calls check once for each element, so the generic lambda picks the read
  // overload from the element's type.
  std::apply([&](auto... v) { (check(v), ...); },
             std::make_tuple(true, 'q', static_cast<signed char>(5), static_cast<unsigned char>(6),
                             static_cast<short>(7), static_cast<unsigned short>(8), L'w', 9, 10u,
                             11L, 12UL, 13.0f, 14.0, 15.0L, static_cast<void*>(&pool)));
  vorn::sh_ptr<vorn::text> t = text("kept");
  vorn::text* held = t.get();
  EXPECT_FALSE(in.read(t));
  EXPECT_EQ(t.get(), held);
  EXPECT_EQ(str(t), "kept");
}

// A stream holding part of a value throws and keeps every byte it held.
TEST_F(DataIo, PartialValueThrowsAndConsumesNothing) {
  auto check = [this](auto value, const char* type) {
    // The width on the stream, which can differ from sizeof: a long double has 10 bytes there and
    // often 16 in memory. One-byte types are left out below, as they cannot arrive in part.
    const int width = vorn::wire_width<decltype(value)>::bytes;
    for (int held = 1; held < width; ++held) {
      buffer->count = 0;
      putRaw(Bytes(static_cast<size_t>(held), 0xAB));
      auto before = value;
      try {
        in.read(value);
        ADD_FAILURE() << type << " with " << held << " bytes did not throw";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Not enough bytes in data_io") << type;
      }
      EXPECT_EQ(value, before) << type;
      EXPECT_EQ(onStream(), Bytes(static_cast<size_t>(held), 0xAB)) << type << " " << held;
    }
  };
  check(static_cast<short>(1), "short");
  check(static_cast<unsigned short>(1), "unsigned short");
  check(L'w', "wchar_t");
  check(1, "int");
  check(1u, "unsigned int");
  check(1L, "long");
  check(1UL, "unsigned long");
  check(1.0f, "float");
  check(1.0, "double");
  check(1.0L, "long double");
  check(static_cast<void*>(nullptr), "void*");
}

TEST_F(DataIo, TextWithAPartialLengthThrowsAndConsumesNothing) {
  for (int held = 1; held <= 3; ++held) {
    buffer->count = 0;
    putRaw(Bytes(static_cast<size_t>(held), 0x01));
    vorn::sh_ptr<vorn::text> t = text("kept");
    EXPECT_THROW(in.read(t), std::runtime_error);
    EXPECT_EQ(str(t), "kept");
    EXPECT_EQ(buffer->count, held);
  }
}

TEST_F(DataIo, TextWhoseBodyIsMissingThrowsAfterItsLength) {
  struct Case {
    Bytes stream;
    // The length is read and gone before the body is found missing, so only the bytes behind it
    // remain. FE FF FF FF is -2 and FF FF FF 7F is INT_MAX.
    Bytes left;
  } cases[] = {
      {{5, 0, 0, 0, 'a', 'b'}, {'a', 'b'}},  // two of five bytes
      {{5, 0, 0, 0}, {}},                    // no body at all
      {{0xFE, 0xFF, 0xFF, 0xFF, 'a'}, {'a'}},  // negative length
      {{0xFF, 0xFF, 0xFF, 0x7F, 'a'}, {'a'}},  // the largest length
  };
  for (const Case& c : cases) {
    buffer->count = 0;
    putRaw(c.stream);
    vorn::sh_ptr<vorn::text> t = text("kept");
    try {
      in.read(t);
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Not enough bytes in data_io");
    }
    EXPECT_EQ(onStream(), c.left);
    // Nothing grew or changed for a length the stream cannot hold.
    EXPECT_EQ(str(t), "kept");
  }
}

TEST_F(DataIo, EmptyTextIsFourZeroBytesAndReadsBackEmpty) {
  out.write(vorn::ch_range(""));
  EXPECT_EQ(onStream(), (Bytes{0, 0, 0, 0}));
  vorn::sh_ptr<vorn::text> t = text("not empty");
  EXPECT_TRUE(in.read(t));
  EXPECT_EQ(t->length, 0);
  EXPECT_EQ(buffer->count, 0);
}

TEST_F(DataIo, TextReadGrowsTheTextInItsOwnPool) {
  // A pool apart from the stream's: growing for 5000 bytes must use the pool of the text, not that
  // of the buffer.
  vorn::mem_pool other(2048, 4);
  std::string big(5000, 'z');
  out.write(vorn::ch_range(big.c_str()));
  vorn::sh_ptr<vorn::text> t = vorn::newText(other, "");
  ASSERT_TRUE(in.read(t));
  EXPECT_EQ(t->pool, &other);
  EXPECT_EQ(str(t), big);
}

// A text too large for any ring: refused before a byte of it is read, and
// its length does not stay behind on the stream.
TEST_F(DataIo, TextThatCannotBeStoredLeavesTheStreamAsItWas) {
  out.write('a');
  const std::uintptr_t base = 0x10000;
  // Only the length of this range counts; its address is made up and must not be read. 1 byte
  // held, 4 of length and INT_MAX - 2 of body pass the largest int. Without the 4 they would still
  // fit, so the length has to be counted in before anything is written.
  vorn::ch_range huge(reinterpret_cast<const char*>(base),
                      reinterpret_cast<const char*>(base + INT_MAX - 2));
  EXPECT_THROW(out.write(huge), std::length_error);
  EXPECT_EQ(onStream(), Bytes{'a'});
}

TEST_F(DataIo, BoolReadsAnyNonZeroByteAsTrue) {
  putRaw({0x00, 0x01, 0x7F});
  bool b = true;
  ASSERT_TRUE(in.read(b));
  EXPECT_FALSE(b);
  ASSERT_TRUE(in.read(b));
  EXPECT_TRUE(b);
  ASSERT_TRUE(in.read(b));
  EXPECT_TRUE(b);
}

TEST_F(DataIo, ReadBytesConsumesOnlyWhenEverythingIsThere) {
  auto* impl = dynamic_cast<unique::cb_dio*>(io.get());
  ASSERT_NE(impl, nullptr);
  char dst[4] = {'-', '-', '-', '-'};
  // The last argument decides what an empty stream gives when bytes are asked for: false returns
  // false, true throws.
  EXPECT_FALSE(impl->readBytes(dst, 4, false));
  EXPECT_THROW(impl->readBytes(dst, 4, true), std::runtime_error);
  EXPECT_TRUE(impl->readBytes(dst, 0, true));
  putRaw({'a', 'b'});
  // Some bytes but too few throw even when the last argument is false, and neither dst nor the
  // ring changes.
  EXPECT_THROW(impl->readBytes(dst, 4, false), std::runtime_error);
  EXPECT_EQ(std::string(dst, 4), "----");
  EXPECT_TRUE(impl->readBytes(dst, 2, true));
  EXPECT_EQ(std::string(dst, 2), "ab");
  EXPECT_EQ(buffer->count, 0);
}

}  // namespace
