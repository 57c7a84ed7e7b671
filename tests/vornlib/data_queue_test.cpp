/*
 * Tests a queue that carries objects as bytes: put has an object write itself to a stream over a
 * circular buffer, and get has one read itself back. The answers checked are 0 for done, 1 for
 * nothing there and 2 for closed. The fixture shares the buffer with the queue, so tests can count
 * its bytes or push broken ones past put.
 */
#include <vorn/data_io>
#include <vorn/data_queue>
#include <vorn/mem_pool>
#include <vorn/text>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// A message {type byte, number, name}, read into the fields of the I/O
// object as a program's message I/O does.
class MsgIo : public vorn::object_io {
 public:
  explicit MsgIo(vorn::mem_pool& pool) : name(vorn::newText(pool, "")) {}

  char type = 'm';
  int number = 0;
  vorn::sh_ptr<vorn::text> name;
  int reads = 0;
  int writes = 0;

  bool read(vorn::data_in& in) override {
    ++reads;
    // The type byte decides whether there is an object at all: false here stands for an empty
    // stream. Once it is read the rest must follow, and a name cut short throws.
    if (!in.read(type)) return false;
    in.read(number);
    in.read(name);
    return true;
  }
  void write(vorn::data_out& out) override {
    ++writes;
    // One object takes 1 byte of type, 4 of number, 4 of name length and then the name, so put(1,
    // "A") adds 10 bytes. The order must match read.
    out.write(type);
    out.write(number);
    out.write(name->range());
  }
  void destroy(vorn::mem_pool& pool) override { vorn::destroySelf(this, pool); }

  void set(int n, const char* s) {
    number = n;
    name->assign(s);
  }
  std::string nameText() const { return std::string(name->buf, name->length); }
};

// Not derived from std::exception, so a handler for it shows that the queue neither wrapped nor
// replaced what was thrown.
struct Marker {
  int id;
};

// Throws from read and write, as an I/O object may.
class ThrowingIo : public vorn::object_io {
 public:
  bool read(vorn::data_in&) override { throw Marker{1}; }
  void write(vorn::data_out& out) override {
    out.write('x');  // part of an object is already out
    throw Marker{2};
  }
  void destroy(vorn::mem_pool& pool) override { vorn::destroySelf(this, pool); }
};

// A queue over a buffer the test can look into.
class DataQueue : public testing::Test {
 protected:
  // Declared first, hence destroyed last: the members below live in it.
  vorn::mem_pool pool{2048, 4};
  vorn::sh_ptr<vorn::circ_buf> buffer = vorn::newCircBuf(pool, 64);
  vorn::sh_ptr<vorn::data_queue> queue = vorn::newDataQueue(vorn::newCbDio(buffer));
  MsgIo io{pool};

  // Goes through the shared io, so it overwrites the number and name that an earlier get left
  // there.
  void put(int n, const char* s) {
    io.set(n, s);
    ASSERT_EQ(queue->put(io), 0);
  }
};

TEST_F(DataQueue, NewQueueIsOpenAndEmpty) {
  EXPECT_FALSE(queue->isClosed());
  // Nothing else runs here that could put an object, so get must come back with 1 even when told
  // to wait.
  for (bool wait : {true, false}) EXPECT_EQ(queue->get(io, wait), 1) << wait;
  put(1, "a");
  EXPECT_EQ(queue->get(io, true), 0);
  EXPECT_EQ(io.number, 1);
  EXPECT_EQ(io.nameText(), "a");
}

TEST_F(DataQueue, ObjectsComeOutInTheOrderPut) {
  put(1, "A");
  put(2, "B");
  put(3, "C");
  for (const char* expected : {"A", "B", "C"}) {
    ASSERT_EQ(queue->get(io, false), 0);
    EXPECT_EQ(io.nameText(), expected);
  }
  EXPECT_EQ(queue->get(io, true), 1);
  EXPECT_EQ(buffer->count, 0);
}

TEST_F(DataQueue, ClosedQueueAnswersTwoWithoutTouchingStreamOrIo) {
  put(1, "A");
  put(2, "B");
  const int bytes = buffer->count;
  queue->setClosed(true);
  EXPECT_TRUE(queue->isClosed());

  ThrowingIo untouchable;  // any call into it would throw
  for (bool wait : {true, false}) EXPECT_EQ(queue->get(untouchable, wait), 2);
  EXPECT_EQ(queue->put(untouchable), 2);
  // Counted after the two puts, so the calls on the closed queue are judged by the difference
  // alone.
  const int reads = io.reads, writes = io.writes;
  EXPECT_EQ(queue->get(io, true), 2);
  EXPECT_EQ(queue->put(io), 2);
  EXPECT_EQ(io.reads, reads);
  EXPECT_EQ(io.writes, writes);
  EXPECT_EQ(buffer->count, bytes);

  // Closing only bars access: both objects are still there, in order, after reopening.
  queue->setClosed(false);
  EXPECT_FALSE(queue->isClosed());
  for (const char* expected : {"A", "B"}) {
    ASSERT_EQ(queue->get(io, false), 0);
    EXPECT_EQ(io.nameText(), expected);
  }
  EXPECT_EQ(queue->get(io, false), 1);
}

TEST_F(DataQueue, ExceptionsOfTheIoPassThroughUnchanged) {
  ThrowingIo thrower;
  put(1, "A");
  try {
    queue->get(thrower, true);
    ADD_FAILURE() << "get did not throw";
  } catch (const Marker& m) {
    EXPECT_EQ(m.id, 1);
  }
  try {
    queue->put(thrower);
    ADD_FAILURE() << "put did not throw";
  } catch (const Marker& m) {
    EXPECT_EQ(m.id, 2);
  }
  EXPECT_FALSE(queue->isClosed());
}

TEST_F(DataQueue, ObjectCutShortThrowsTheStreamErrorAndQueueStaysOpen) {
  // The length is passed because the bytes contain zeros: 1 type, 4 number (7, low byte first), 4
  // length and 2 of name make 11.
  buffer->pushBack("m\x07\0\0\0\x05\0\0\0ab", 11);  // name says 5 bytes, 2 follow
  try {
    queue->get(io, true);
    ADD_FAILURE() << "get did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Not enough bytes in data_io");
  }
  EXPECT_FALSE(queue->isClosed());
  EXPECT_EQ(buffer->count, 2);  // what the reader took stays taken
}

TEST_F(DataQueue, AcceptsObjectsOfAnyTotalSize) {
  const std::string name(1000, 'n');
  for (int i = 0; i < 100; ++i) put(i, name.c_str());
  // These 100900 bytes need seven doublings from 1009, since 64 * 1009 is only 64576.
  EXPECT_EQ(buffer->count, 100 * (1 + 4 + 4 + 1000));
  // The first name outgrows twice 64 bytes: exactly its 1009 bytes; then doubling.
  EXPECT_EQ(buffer->capacity, 1009 * 128);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(queue->get(io, true), 0);
    EXPECT_EQ(io.number, i);
    EXPECT_EQ(io.nameText(), name);
  }
  EXPECT_EQ(queue->get(io, true), 1);
}

TEST(DataQueueMaker, MakesQueueStreamAndBufferInOnePool) {
  vorn::mem_pool pool(2048, 4);
  vorn::sh_ptr<vorn::data_queue> queue = vorn::newDataQueue(pool, 10240);
  EXPECT_EQ(&queue.pool(), &pool);
  auto* impl = dynamic_cast<unique::dq_impl*>(queue.get());
  ASSERT_NE(impl, nullptr);
  EXPECT_FALSE(impl->closed);
  EXPECT_EQ(&impl->stream.pool(), &pool);
  // A count of 1 also shows that the maker left no reference of its own behind.
  EXPECT_EQ(impl->stream.useCount(), 1);  // only the queue keeps the stream
  auto* stream = dynamic_cast<unique::cb_dio*>(impl->stream.get());
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(&stream->buffer.pool(), &pool);
  EXPECT_EQ(stream->buffer.useCount(), 1);
  EXPECT_EQ(stream->buffer->capacity, 10240);
  EXPECT_EQ(stream->buffer->count, 0);
}

}  // namespace
