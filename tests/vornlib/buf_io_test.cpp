/*
 * Tests a buffered reader and a buffered writer against scripted ends: a source that hands out
 * prepared pieces and a sink that takes limited amounts, both recording the size of each call. A
 * test scripts the far end, drives lines, single bytes or blocks through the buffer, then compares
 * the bytes that arrived and the calls that were made. Reading uses up a script, so a source
 * serves one run. The writer flushes in its destructor, so its sink is declared before it. The
 * last test joins both halves through a real file.
 */
#include <vorn/buf_io>

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "support/temp_tree.h"
#include "support/texts.h"

namespace {

using vorn::sh_ptr;

using vorn_test::str;

// Hands out scripted pieces: each read gives at most what is asked of the current piece;
// a piece marked as an error makes one read fail. 0 once the script is used up.
class scripted_source : public vorn::readable {
 public:
  struct piece {
    std::string bytes;
    // An error piece gives -1 once and is dropped with its bytes; an empty piece without the mark
    // gives one 0, a passing end.
    bool error;
  };
  std::deque<piece> script;
  std::vector<int> asked;  // sizes of the reads made

  scripted_source() = default;
  explicit scripted_source(const std::string& bytes) { script.push_back({bytes, false}); }

  // Copies from the front piece only, so one read never joins two pieces and the script fixes
  // where short reads fall. With pieces "ab" and "c", a read of 64 returns 2 and the next one 1.
  int read(void* buffer, int size) override {
    asked.push_back(size);
    if (script.empty()) return 0;
    piece& p = script.front();
    if (p.error) {
      script.pop_front();
      return -1;
    }
    int n = std::min<int>(size, static_cast<int>(p.bytes.size()));
    p.bytes.copy(static_cast<char*>(buffer), static_cast<size_t>(n));
    p.bytes.erase(0, static_cast<size_t>(n));
    if (p.bytes.empty()) script.pop_front();
    return n;
  }
  void destroy(vorn::mem_pool& pool) override { vorn::destroySelf(this, pool); }
};

// Takes at most `limit` bytes a call; the calls listed in `failAt` (0-based) fail.
class scripted_sink : public vorn::writable {
 public:
  std::string written;
  std::vector<int> offered;
  int limit = 1 << 30;
  std::vector<int> failAt;

  int write(const void* buffer, int size) override {
    // Taken before this call is recorded, so the first call has index 0. A failing call is
    // recorded too.
    int call = static_cast<int>(offered.size());
    offered.push_back(size);
    for (int f : failAt)
      if (f == call) return -1;
    int n = std::min(size, limit);
    written.append(static_cast<const char*>(buffer), static_cast<size_t>(n));
    return n;
  }
  void destroy(vorn::mem_pool& pool) override { vorn::destroySelf(this, pool); }
};

// Reads src to its end through a fresh reader. The text starts as "stale" so that even an input
// without lines shows the false call clearing it.
std::vector<std::string> allLines(vorn::mem_pool& pool, vorn::readable& src, int bufSize,
                                  bool strip) {
  vorn::buf_reader r(pool, &src, bufSize);
  auto line = vorn::newText(pool, "stale");
  std::vector<std::string> lines;
  while (r.readLine(line, strip)) lines.push_back(str(line));
  EXPECT_EQ(line->length, 0);          // the false call leaves the line empty
  EXPECT_FALSE(r.readLine(line, strip));  // and so does every later one
  return lines;
}

class BufReader : public testing::Test {
 protected:
  vorn::mem_pool pool{2048, 4};
};

TEST_F(BufReader, LineShapesWithAndWithoutStrippingAtEveryBufferSize) {
  using L = std::vector<std::string>;
  struct Case {
    std::string input;
    // Joined together, the kept lines give the input back byte for byte.
    L kept;
    L stripped;
  };
  // Stripping removes the line feed and at most one carriage return directly before it, so
  // "abc\r\r\n" keeps its first one. A carriage return with no line feed after it stays, even at
  // the end of the input. An empty input has no lines, while "\n" has one empty line.
  const Case cases[] = {
      {"abc\n", {"abc\n"}, {"abc"}},
      {"abc\r\n", {"abc\r\n"}, {"abc"}},
      {"abc\r\r\n", {"abc\r\r\n"}, {"abc\r"}},
      {"\n", {"\n"}, {""}},
      {"\r\n", {"\r\n"}, {""}},
      {"a\rb\n", {"a\rb\n"}, {"a\rb"}},
      {"abc", {"abc"}, {"abc"}},
      {"abc\r", {"abc\r"}, {"abc\r"}},
      {"", {}, {}},
      {"x", {"x"}, {"x"}},
      {std::string("a\0b\xff\n\xff", 6), {std::string("a\0b\xff\n", 5), "\xff"},
       {std::string("a\0b\xff", 4), "\xff"}},
      {"one\ntwo\r\n\n\r\nlast", {"one\n", "two\r\n", "\n", "\r\n", "last"},
       {"one", "two", "", "", "last"}},
      {"\r", {"\r"}, {"\r"}},
      {"\n\n", {"\n", "\n"}, {"", ""}},
  };
  // Small buffers put the carriage return and line feed of a pair into separate fills; 64 holds
  // each input whole.
  for (int bufSize : {1, 2, 3, 5, 64}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "buffer " << bufSize << ", input '" << c.input << "'");
      scripted_source keep(c.input), strip(c.input);
      EXPECT_EQ(allLines(pool, keep, bufSize, false), c.kept);
      EXPECT_EQ(allLines(pool, strip, bufSize, true), c.stripped);
    }
  }
}

TEST_F(BufReader, ALineLongerThanTheBufferComesWhole) {
  std::string longLine(10000, 'q');
  longLine[4321] = '\r';
  scripted_source src(longLine + "\r\n" + "tail");
  EXPECT_EQ(allLines(pool, src, 7, true), (std::vector<std::string>{longLine, "tail"}));
}

TEST_F(BufReader, ShortReadsOfTheSourceDoNotSplitLines) {
  scripted_source src;
  // The second piece ends between the \r and the \n of one line; joined, the pieces read
  // "abc\r\nde\n\n".
  for (const char* p : {"ab", "c\r", "\nd", "e\n", "\n"}) src.script.push_back({p, false});
  EXPECT_EQ(allLines(pool, src, 64, true), (std::vector<std::string>{"abc", "de", ""}));
}

TEST_F(BufReader, TheEndOrAReadErrorEndsTheLineAndTheInputForGood) {
  // A passing end (an empty piece: a file that grows while it is read) or an
  // error, and more bytes behind it that must never be taken for lines.
  for (bool error : {false, true}) {
    SCOPED_TRACE(error ? "error" : "end");
    scripted_source src;
    // The first fill holds one full line and the start of another; the end or error met while
    // looking for its line feed makes "ab" the last line.
    src.script = {{"1\nab", false}, {"", error}, {"c\n", false}, {"d\n", false}};
    vorn::buf_reader r(pool, &src, 16);
    auto line = vorn::newText(pool, "");
    ASSERT_TRUE(r.readLine(line, false));
    EXPECT_EQ(str(line), "1\n");
    ASSERT_TRUE(r.readLine(line, false));
    EXPECT_EQ(str(line), "ab");
    const std::size_t asked = src.asked.size();
    EXPECT_FALSE(r.readLine(line, false));
    EXPECT_EQ(r.get(), -1);
    char out[4];
    EXPECT_EQ(r.read(out, 4), 0);
    // The source is not asked again.
    EXPECT_EQ(src.asked.size(), asked);
  }
}

TEST_F(BufReader, AReusedLineTextStopsGrowing) {
  std::string input = std::string(300, 'x') + "\n";
  for (int i = 0; i < 50; ++i) input += "short line\n";
  scripted_source src(input);
  vorn::buf_reader r(pool, &src, 64);
  auto line = vorn::newText(pool, "");
  ASSERT_TRUE(r.readLine(line, true));
  // Taken after the 300-byte line, the longest: the 50 short ones must fit in the same memory, so
  // neither address nor capacity may change.
  const char* buffer = line->buf;
  int capacity = line->capacity;
  int lines = 0;
  while (r.readLine(line, true)) {
    EXPECT_EQ(str(line), "short line");
    ++lines;
  }
  EXPECT_EQ(lines, 50);
  EXPECT_EQ(line->buf, buffer);
  EXPECT_EQ(line->capacity, capacity);
}

TEST_F(BufReader, ReadsTheWholeBufferOnceAndHandsOutBytesAsUnsigned) {
  scripted_source src(std::string("\xff\x00\x80z", 4));
  vorn::buf_reader r(pool, &src, 100);
  EXPECT_EQ(r.get(), 255);
  EXPECT_EQ(r.get(), 0);
  EXPECT_EQ(r.get(), 128);
  EXPECT_EQ(r.get(), 'z');
  EXPECT_EQ(r.get(), -1);
  EXPECT_EQ(r.get(), -1);
  // Once at its end the reader does not ask again.
  EXPECT_EQ(src.asked, (std::vector<int>{100, 100}));
  EXPECT_EQ(r.pos, r.end);
}

TEST_F(BufReader, BlockReadsContinueAfterLinesAndGoDirectPastTheBuffer) {
  scripted_source src;
  // The first fill takes all 9 bytes of the first piece; once "L1" and 'a' are gone, "bcdef" is
  // left in the buffer.
  src.script = {{"L1\nabcdef", false}, {"0123456789", false}, {"", true}, {"Z", false}};
  vorn::buf_reader r(pool, &src, 10);
  auto line = vorn::newText(pool, "");
  ASSERT_TRUE(r.readLine(line, true));
  EXPECT_EQ(str(line), "L1");
  EXPECT_EQ(r.get(), 'a');

  char out[32];
  EXPECT_EQ(r.read(out, 0), 0);
  EXPECT_EQ(r.read(out, 2), 2);  // from the buffer alone
  EXPECT_EQ(std::string(out, 2), "bc");
  // 3 buffered bytes, then one direct read for the other 7 into the caller's memory.
  EXPECT_EQ(r.read(out, 10), 10);
  EXPECT_EQ(std::string(out, 10), "def0123456");
  EXPECT_EQ(src.asked.back(), 7);
  EXPECT_EQ(r.pos, 0);
  EXPECT_EQ(r.end, 0);
  // Refills from "789": asks for the whole buffer.
  EXPECT_EQ(r.read(out, 1), 1);
  EXPECT_EQ(out[0], '7');
  // Two buffered bytes stand even though the direct read fails; after the
  // failure the input is at its end.
  EXPECT_EQ(r.read(out, 5), 2);
  EXPECT_EQ(std::string(out, 2), "89");
  EXPECT_EQ(r.read(out, 5), 0);
  EXPECT_EQ(src.script.size(), 1u);  // "Z" is never read
}

TEST_F(BufReader, BlockReadReportsAnErrorOnlyWhenNothingWasDelivered) {
  scripted_source src;
  src.script = {{"abc", false}, {"", true}};
  vorn::buf_reader r(pool, &src, 8);
  char out[8];
  EXPECT_EQ(r.read(out, -1), -1);
  auto t = vorn::newText(pool, "old");
  EXPECT_EQ(r.read(t, 2), 2);
  EXPECT_EQ(str(t), "ab");
  EXPECT_EQ(r.read(out, 1), 1);
  EXPECT_EQ(out[0], 'c');
  // The buffer is empty here, so the source's error is itself the result; with bytes already
  // delivered, as in the test before, their count is returned instead.
  EXPECT_EQ(r.read(out, 4), -1);
  // The error ended the input.
  EXPECT_EQ(r.read(t, 5), 0);
  EXPECT_EQ(t->length, 0);
}

TEST_F(BufReader, TheBufferGoesBackToItsPool) {
  scripted_source src("abc");
  // Kept only as an address to compare. The pool hands a returned block out again for a request of
  // the same size, which shows that the destructor gave it back.
  void* block;
  {
    vorn::buf_reader r(pool, &src, 300);
    block = r.buf;
  }
  EXPECT_EQ(pool.allocate(300), block);
}

TEST_F(BufReader, ABufferOfNoBytesIsABrokenInvariant) {
  scripted_source src("abc");
  EXPECT_DEATH(vorn::buf_reader(pool, &src, 0), "Hard assertion failed: size > 0");
}

class BufWriter : public testing::Test {
 protected:
  vorn::mem_pool pool{2048, 4};
  scripted_sink sink;
};

TEST_F(BufWriter, SmallWritesWaitForAFlushOrTheDestructor) {
  {
    vorn::buf_writer w(pool, &sink, 8);
    EXPECT_EQ(w.write("abc", 3), 3);
    EXPECT_EQ(w.write("", 0), 0);
    EXPECT_EQ(w.write("defgh", 5), 5);  // exactly full
    EXPECT_TRUE(sink.offered.empty());
    EXPECT_TRUE(w.flush());
    EXPECT_EQ(sink.written, "abcdefgh");
    EXPECT_TRUE(w.flush());  // nothing held: no call
    EXPECT_EQ(sink.offered.size(), 1u);
    EXPECT_EQ(w.write("tail", 4), 4);
  }
  EXPECT_EQ(sink.written, "abcdefghtail");
}

TEST_F(BufWriter, TheBufferGoesBackToItsPoolAfterTheLastFlush) {
  void* block;
  {
    vorn::buf_writer w(pool, &sink, 300);
    block = w.buf;
    EXPECT_EQ(w.write("end", 3), 3);
  }
  EXPECT_EQ(sink.written, "end");
  EXPECT_EQ(pool.allocate(300), block);
}

TEST_F(BufWriter, ALargeWriteFillsFlushesAndSendsTheRestDirectly) {
  vorn::buf_writer w(pool, &sink, 4);
  EXPECT_EQ(w.write("ab", 2), 2);
  // Two bytes fill the buffer to "abcd", which goes out as one write of 4; the other 7 skip the
  // buffer.
  EXPECT_EQ(w.write("cdefghijk", 9), 9);
  EXPECT_EQ(sink.offered, (std::vector<int>{4, 7}));
  EXPECT_EQ(sink.written, "abcdefghijk");
  EXPECT_EQ(w.count, 0);
}

TEST_F(BufWriter, FailuresKeepOnlyWhatTheBufferTook) {
  struct Case {
    std::vector<int> failAt;
    int result;
    std::string written;
  };
  // Each case writes "cdef" behind "ab" in a buffer of 4: "cd" fills it, the flush is call 0, and
  // "ef" goes out directly as call 1, even though it would fit in the emptied buffer.
  const Case cases[] = {
      {{0}, 2, ""},      // the flush fails: the two bytes that filled the buffer count
      {{1}, 2, "abcd"},  // the direct write fails
      {{}, 4, "abcdef"},
  };
  for (const Case& c : cases) {
    scripted_sink s;
    s.failAt = c.failAt;
    vorn::buf_writer w(pool, &s, 4);
    ASSERT_EQ(w.write("ab", 2), 2);
    EXPECT_EQ(w.write("cdef", 4), c.result);
    EXPECT_EQ(s.written, c.written);
    w.count = 0;  // nothing left for the destructor
  }
}

TEST_F(BufWriter, APartialFlushMovesTheRestToTheFront) {
  sink.limit = 3;
  vorn::buf_writer w(pool, &sink, 8);
  ASSERT_EQ(w.write("abcdefg", 7), 7);
  EXPECT_FALSE(w.flush());
  EXPECT_EQ(w.count, 4);
  EXPECT_EQ(std::string(w.buf, 4), "defg");
  EXPECT_FALSE(w.flush());
  EXPECT_TRUE(w.flush());
  EXPECT_EQ(sink.written, "abcdefg");

  sink.failAt = {static_cast<int>(sink.offered.size())};
  ASSERT_EQ(w.write("xy", 2), 2);
  EXPECT_FALSE(w.flush());
  EXPECT_EQ(w.count, 2);  // nothing changed by the failed write
  EXPECT_TRUE(w.flush());
  EXPECT_EQ(sink.written, "abcdefgxy");
}

TEST_F(BufWriter, OverflowWritesOutAndPutsTheByte) {
  sink.limit = 3;
  vorn::buf_writer w(pool, &sink, 4);
  ASSERT_EQ(w.write("abcd", 4), 4);
  // One partial write is enough: it frees three places, so the new byte fits behind what is left.
  // The result is the byte as unsigned, 255, which keeps it apart from the -1 of a failure.
  EXPECT_EQ(w.overflow('\xff'), 255);  // 3 written, "d" moves to the front
  EXPECT_EQ(std::string(w.buf, static_cast<size_t>(w.count)), "d\xff");
  sink.limit = 100;
  ASSERT_EQ(w.write("ef", 2), 2);
  EXPECT_EQ(w.overflow('g'), 'g');  // everything written
  EXPECT_EQ(w.count, 1);
  // The literal is split because \xffef would be read as one escape.
  EXPECT_EQ(sink.written, "abcd\xff""ef");

  sink.failAt = {static_cast<int>(sink.offered.size())};
  // The write is tried although only 'g' is held; since it fails, 'h' is not taken and 'g' stays.
  EXPECT_EQ(w.overflow('h'), -1);
  EXPECT_EQ(w.count, 1);
}

TEST_F(BufWriter, ThroughAFileLinesComeBackThroughTheReader) {
  vorn_test::temp_tree tmp;
  const std::string name = tmp.path("lines");
  std::string expected;
  {
    // The writer is destroyed before the file, so its last flush still reaches an open file; the
    // scope ends before the file is opened for reading.
    vorn::file f(pool, vorn::ch_range(name.c_str()), vorn::file::writeOnly, vorn::file::createFlag);
    vorn::buf_writer w(pool, &f, 4096);
    for (int i = 0; i < 20000; ++i) {
      std::string line = std::to_string(i) + std::string(static_cast<size_t>(i % 97), 'w');
      expected += line + "\n";
      // Even lines end in \n and odd ones in \r\n; stripping must make both alike.
      line += i % 2 ? "\r\n" : "\n";
      ASSERT_EQ(w.write(line.data(), static_cast<int>(line.size())),
                static_cast<int>(line.size()));
    }
  }
  vorn::file in(pool, vorn::ch_range(name.c_str()), vorn::file::readOnly, 0);
  vorn::buf_reader r(pool, &in, 65536);
  auto line = vorn::newText(pool, "");
  std::string got;
  while (r.readLine(line, true)) got.append(line->buf, static_cast<size_t>(line->length)) += '\n';
  // The loop above stops for an end and for an error alike, so the file is asked which it was.
  EXPECT_EQ(in.error, 0);
  EXPECT_EQ(got, expected);
}

}  // namespace
