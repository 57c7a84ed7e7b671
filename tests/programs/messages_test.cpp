// The message pattern: encoding on the queue, the loop of process with its
// error styles on one and on several threads, and the per-thread records.
#include <program/frame>
#include <program/messages>

#include <support/capture.h>
#include <support/platform.h>
#include <support/texts.h>

#include <vorn/data_queue>
#include <vorn/exception>
#include <vorn/thread_pool>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace probe {

// Common base of the messages below, so one queue and one handler can carry them all. The type
// number set at construction tells which class a Msg& really is, and the static_casts in this file
// rely on it.
class Msg : public program::message {
 public:
  using program::message::message;
};

// Fans out: a message with the path "n" puts two with "n-1"; "0" only counts.
class WorkMsg final : public program::path_msg<WorkMsg, Msg, 0> {
 public:
  using path_msg::path_msg;
};

// Its handler fails: "std" with a standard exception, else with a library one.
class FailMsg final : public program::path_msg<FailMsg, Msg, 1> {
 public:
  using path_msg::path_msg;
};

// A message with more than a path, encoded as a text then an int.
class PairMsg final : public program::pool_class<PairMsg, Msg> {
 public:
  // Goes out as the leading byte of the encoded message, so it must differ from the 0 of WorkMsg
  // and the 1 of FailMsg.
  static constexpr int typeId = 2;
  vorn::sh_ptr<vorn::text> name;
  int number;

  // Starts with an empty text and 0 for readFields to fill. The text comes from the given pool, so
  // a message that is read back belongs to the reader's pool and not to the sender's.
  explicit PairMsg(vorn::mem_pool& pool) : pool_class(typeId), name(vorn::newText(pool, "")), number(0) {}
  PairMsg(const vorn::sh_ptr<vorn::text>& name, int number) : pool_class(typeId), name(name), number(number) {}
  // Must write the fields in the order in which readFields reads them, because the bytes carry no
  // field names or tags. The type byte is not written here.
  void writeFields(vorn::data_out& out) const {
    out.write(name->range());
    out.write(number);
  }
  void readFields(vorn::data_in& in) {
    in.read(name);
    in.read(number);
  }
};

// The list names the classes that can be told apart when reading; a type byte belonging to none of
// them yields a null message.
class MsgIO final : public program::msg_io<MsgIO, Msg, WorkMsg, FailMsg, PairMsg> {
 public:
  using msg_io::msg_io;
};

// With report a failed message is dropped and the pass goes on. The other two close the queue at a
// failure, reportAndClose after writing to the error stream and collect after appending to
// Task::errors.
enum class style { report, reportAndClose, collect };

// One Task object serves all threads of a pass, so handled and errors are shared between them,
// while the pool given to process is the one to allocate from inside a handler.
class Task final : public program::pool_class<Task, vorn::task> {
 public:
  style errorStyle;
  vorn::sh_ptr<vorn::text> errors;
  int handled = 0;  // changed under the pass's lock only

  Task(vorn::mem_pool& pool, style s) : errorStyle(s), errors(vorn::newText(pool, "")) {}

  void process(vorn::mem_pool& pool, std::vector<vorn::data_queue*>& queues, void*,
               vorn::task_opers& opers) override {
    vorn::data_queue* queue = queues[0];
    // Branches on the type number before each cast. A PairMsg matches neither branch and would be
    // ignored without being counted.
    auto handle = [&](Msg& m) {
      if (m.type == WorkMsg::typeId) onWork(pool, queue, opers, static_cast<WorkMsg&>(m));
      if (m.type == FailMsg::typeId) onFail(pool, static_cast<FailMsg&>(m));
    };
    const vorn::FileLine catchAll{"..\\probe", 110};
    if (errorStyle == style::collect) {
      program::messageLoop<MsgIO>(pool, queue, catchAll, handle,
                                  program::collect_failures(opers, queue, errors));
    } else {
      program::messageLoop<MsgIO>(
          pool, queue, catchAll, handle,
          program::report_failures(opers, pool, queue, errorStyle == style::reportAndClose));
    }
  }

  // A static function taking void*, so that it can be handed to opers.call together with the task.
  // Incrementing directly from a handler could lose counts when several threads run.
  static void count(void* task) { ++static_cast<Task*>(task)->handled; }

  void onWork(vorn::mem_pool& pool, vorn::data_queue* queue, vorn::task_opers& opers, WorkMsg& m) {
    // Counts before anything is put, so a message is counted even if the queue has been closed by
    // then and its children are refused.
    opers.call(count, this);
    int depth = std::stoi(std::string(m.path->buf, m.path->length));
    // Ends the fan-out. Depth n leads to 2^(n+1) - 1 messages in total: for "6" that is 1 + 2 + 4
    // + ... + 64 = 127.
    if (depth == 0) return;
    // Writes to the same queue the loop is reading from, so the children line up behind whatever
    // is already waiting.
    MsgIO io(pool, queue);
    for (int i = 0; i < 2; ++i) io.put(WorkMsg(vorn::newText(pool, std::to_string(depth - 1).c_str())));
  }

  void onFail(vorn::mem_pool& pool, FailMsg& m) {
    // Compares the text and not the pointer. Only WorkMsg is counted, so a failing message never
    // adds to handled.
    if (vorn::ch_range(m.path->range()) == vorn::ch_range("std")) throw std::runtime_error("boom");
    throw vorn::newException(pool, vorn::FileLine{"..\\probe", 9}, m.path->range());
  }
};

// Moves raw bytes into or out of a queue.
class raw_io final : public program::pool_class<raw_io, vorn::object_io> {
 public:
  std::string bytes;
  // Takes everything up to the end of the data, across message borders. Returns false if there was
  // not even one byte, and appends to bytes without clearing it.
  bool read(vorn::data_in& in) override {
    char c;
    if (!in.read(c)) return false;
    do bytes.push_back(c);
    while (in.read(c));
    return true;
  }
  void write(vorn::data_out& out) override {
    for (char c : bytes) out.write(c);
  }
};

}  // namespace probe

namespace {

using probe::MsgIO;

using vorn_test::str;

TEST(MsgIO, WritesTheTypeByteThenTheFieldsInOrder) {
  vorn::mem_pool pool(2048, 4);
  auto queue = program::makeQueue(pool);
  MsgIO io(pool, queue.get());
  EXPECT_TRUE(io.put(probe::WorkMsg(vorn::newText(pool, "ab"))));
  EXPECT_TRUE(io.put(probe::PairMsg(vorn::newText(pool, ""), 300)));
  probe::raw_io raw;
  // A single get drains both messages, since raw_io reads on until no byte is left.
  ASSERT_EQ(queue->get(raw, true), 0);
  // 16 bytes: type 0, length 2 in four bytes, "ab", then type 2, length 0 in four bytes and 300 =
  // 0x12c with the low byte first. The explicit 16 is needed because the first zero would end the
  // string, and the literal is split because \x00ab would be read as one hex escape.
  EXPECT_EQ(raw.bytes, std::string("\x00\x02\x00\x00\x00"
                                   "ab"
                                   "\x02\x00\x00\x00\x00\x2c\x01\x00\x00",
                                   16));
}

TEST(MsgIO, ReadsMessagesBackInTheReadersPool) {
  vorn::mem_pool mainPool(2048, 4), threadPool(2048, 4);
  auto queue = program::makeQueue(mainPool);
  MsgIO sender(mainPool, queue.get());
  sender.put(probe::PairMsg(vorn::newText(mainPool, "x y"), -7));
  sender.put(probe::FailMsg(vorn::newText(mainPool, "")));

  MsgIO reader(threadPool, queue.get());
  vorn::sh_ptr<probe::Msg> first = reader.get();
  ASSERT_NE(first.get(), nullptr);
  ASSERT_EQ(first->type, probe::PairMsg::typeId);
  auto& pair = static_cast<probe::PairMsg&>(*first);
  EXPECT_EQ(str(pair.name), "x y");
  EXPECT_EQ(pair.number, -7);
  // Both the message and the text inside it must come from the reader's pool, though they were
  // built in mainPool.
  EXPECT_EQ(&first.pool(), &threadPool);
  EXPECT_EQ(&pair.name.pool(), &threadPool);

  vorn::sh_ptr<probe::Msg> second = reader.get();
  ASSERT_NE(second.get(), nullptr);
  EXPECT_EQ(second->type, probe::FailMsg::typeId);
  EXPECT_EQ(str(static_cast<probe::FailMsg&>(*second).path), "");

  // A null message alone does not say why: status 1 stands for a queue that is empty but open, 2
  // for one that is closed, and put reports 2 as well.
  EXPECT_EQ(reader.get().get(), nullptr);
  EXPECT_EQ(reader.status, 1);
  queue->setClosed(true);
  EXPECT_FALSE(sender.put(probe::FailMsg(vorn::newText(mainPool, "dropped"))));
  EXPECT_EQ(sender.status, 2);
  EXPECT_EQ(reader.get().get(), nullptr);
  EXPECT_EQ(reader.status, 2);
}

TEST(MsgIO, AnUnknownTypeByteIsConsumedAndGivesNoMessage) {
  // 5 is a number no class has; the other two are negative where char is signed, so they check
  // that such a value is not taken for a valid type.
  for (char unknown : {'\x05', '\x80', '\xff'}) {
    vorn::mem_pool pool(2048, 4);
    auto queue = program::makeQueue(pool);
    probe::raw_io raw;
    raw.bytes = std::string(1, unknown);
    queue->put(raw);
    MsgIO io(pool, queue.get());
    io.put(probe::WorkMsg(vorn::newText(pool, "0")));
    EXPECT_EQ(io.get().get(), nullptr) << int(unknown);
    // Null with status 0 sets an unknown type apart from an empty or closed queue. Just the one
    // byte is used up, so the next get finds the WorkMsg intact.
    EXPECT_EQ(io.status, 0);
    vorn::sh_ptr<probe::Msg> next = io.get();
    ASSERT_NE(next.get(), nullptr);
    EXPECT_EQ(next->type, probe::WorkMsg::typeId);
  }
}

TEST(MsgIO, DispatchHandsEachMessageToTheOverloadForItsClass) {
  vorn::mem_pool pool(2048, 4);
  auto queue = program::makeQueue(pool);
  MsgIO io(pool, queue.get());
  io.put(probe::PairMsg(vorn::newText(pool, "p"), 4));
  io.put(probe::WorkMsg(vorn::newText(pool, "w")));
  io.put(probe::FailMsg(vorn::newText(pool, "f")));
  std::string seen;
  auto handle = program::overloaded{
      [&](probe::WorkMsg& m) { seen += "work:" + str(m.path) + " "; },
      [&](probe::FailMsg& m) { seen += "fail:" + str(m.path) + " "; },
      [&](probe::PairMsg& m) { seen += "pair:" + str(m.name) + std::to_string(m.number) + " "; }};
  // Stops at the first null message, which here means the queue is empty, as all three types are
  // known.
  for (auto m = io.get(); m.get() != nullptr; m = io.get()) MsgIO::dispatch(*m, handle);
  EXPECT_EQ(seen, "pair:p4 work:w fail:f ");
}

// The type byte is read back signed: numbers must be distinct and fit 0..127.
static_assert(program::detail::typeIdsUsable<0, 1, 2, 127>());
// Each number is in range here; the repeated 0 alone makes the list unusable.
static_assert(!program::detail::typeIdsUsable<0, 1, 0>());
static_assert(!program::detail::typeIdsUsable<128>());
static_assert(!program::detail::typeIdsUsable<-1>());

// Runs one pass of a task over a queue that holds the given messages.
struct pass_result {
  int handled;
  bool closed;
  std::string errors;
  std::string err;
};

// Fills the queue before any thread starts, so the order of msgs is the order of the queue. Each
// pair is a type number and a path; types other than those of WorkMsg and FailMsg are skipped.
pass_result runPass(int threads, probe::style s, const std::vector<std::pair<int, const char*>>& msgs) {
  program::frame frame;
  vorn::mem_pool& pool = frame.pool();
  probe::Task task(pool, s);
  auto queue = program::makeQueue(pool);
  {
    MsgIO io(pool, queue.get());
    for (auto& [type, path] : msgs) {
      if (type == probe::WorkMsg::typeId) io.put(probe::WorkMsg(vorn::newText(pool, path)));
      if (type == probe::FailMsg::typeId) io.put(probe::FailMsg(vorn::newText(pool, path)));
    }
  }
  // Capturing spans the whole life of the thread pool, from before its creation until after its
  // scope ends, so that no thread's output is missed.
  vorn_test::std_capture capture;
  {
    auto threadPool = program::makeThreadPool(pool, threads);
    std::vector<vorn::data_queue*> queues{queue.get()};
    threadPool->exec(task, queues);
  }
  capture.stop();
  // The pass is over and the thread pool gone, so handled and errors can be read without the lock.
  return {task.handled, queue->isClosed(), str(task.errors), capture.err()};
}

const std::string libraryChain = "vorn::Exception [..\\probe:9], message: bad";
const std::string foreignChain =
    "vorn::StdExternException [..\\probe:110], typeName=\"std::runtime_error\", message: boom";

class Loop : public testing::TestWithParam<int> {};

TEST_P(Loop, WithoutClosingAFailedMessageIsDroppedAndTheRestIsHandled) {
  // Depth 6 fans out into 127 messages.
  pass_result r = runPass(GetParam(), probe::style::report, {{1, "bad"}, {0, "6"}, {1, "std"}});
  // Only the WorkMsg family counts: the two failures neither add to the number nor stop the
  // fan-out.
  EXPECT_EQ(r.handled, 127);
  EXPECT_FALSE(r.closed);
  EXPECT_EQ(r.errors, "");
  const std::vector<std::string> both{
      vorn_test::textMode(libraryChain + "\n" + foreignChain + "\n"),
      vorn_test::textMode(foreignChain + "\n" + libraryChain + "\n")};
  // On one thread "bad" is taken before "std", as in the queue; with four, either report may be
  // written first.
  if (GetParam() == 1) {
    EXPECT_EQ(r.err, both[0]);
  } else {
    EXPECT_TRUE(r.err == both[0] || r.err == both[1]) << r.err;
  }
}

TEST_P(Loop, ReportingAndClosingStopsThePassAtTheFirstFailure) {
  pass_result r = runPass(GetParam(), probe::style::reportAndClose, {{1, "bad"}, {0, "10"}});
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.err, vorn_test::textMode(libraryChain + "\n"));
  EXPECT_EQ(r.errors, "");
  // On one thread the failure comes first and nothing else is handled; on
  // more, how much the others do before the close is a matter of timing.
  if (GetParam() == 1) {
    EXPECT_EQ(r.handled, 0);
  }
}

TEST_P(Loop, CollectingAppendsTheChainUnderTheLockAndCloses) {
  pass_result r = runPass(GetParam(), probe::style::collect, {{0, "3"}, {1, "std"}, {0, "10"}});
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.errors, "\n" + foreignChain + "\n");
  EXPECT_EQ(r.err, "");
  if (GetParam() == 1) {
    // The "3" puts two messages with "2", but they land behind "std" and "10", so the close comes
    // before they are reached.
    EXPECT_EQ(r.handled, 1);  // only the message before the failure
  }
}

TEST_P(Loop, CollectingKeepsOneBlockPerFailedHandler) {
  // Nothing but failures: on one thread the first closes the queue; on more,
  // every thread that got one before the close adds its own block.
  pass_result r = runPass(GetParam(), probe::style::collect, {{1, "bad"}, {1, "bad"}, {1, "bad"}});
  const std::string block = "\n" + libraryChain + "\n";
  // Needed before the size check, because an empty string has remainder 0 and the loop below would
  // then check nothing.
  ASSERT_FALSE(r.errors.empty());
  ASSERT_EQ(r.errors.size() % block.size(), 0u);
  for (std::size_t at = 0; at < r.errors.size(); at += block.size()) {
    EXPECT_EQ(r.errors.substr(at, block.size()), block);
  }
  if (GetParam() == 1) {
    EXPECT_EQ(r.errors, block);
  }
}

TEST_P(Loop, AnUnknownTypeEndsThePassWithoutAnError) {
  program::frame frame;
  vorn::mem_pool& pool = frame.pool();
  probe::Task task(pool, probe::style::collect);
  auto queue = program::makeQueue(pool);
  probe::raw_io raw;
  // No class in MsgIO has type 9. The "0" put behind it fans out to nothing, so at most one
  // message can be counted.
  raw.bytes = "\x09";
  queue->put(raw);
  MsgIO io(pool, queue.get());
  io.put(probe::WorkMsg(vorn::newText(pool, "0")));
  auto threadPool = program::makeThreadPool(pool, GetParam());
  std::vector<vorn::data_queue*> queues{queue.get()};
  threadPool->exec(task, queues);
  // The other threads are not left waiting for the one that read it.
  EXPECT_TRUE(queue->isClosed());
  // Another thread may take the message behind the byte before the close.
  EXPECT_LE(task.handled, GetParam() == 1 ? 0 : 1);
  EXPECT_EQ(str(task.errors), "");
}

// One thread gives a fixed order and exact results; four check what must hold whatever the timing.
INSTANTIATE_TEST_SUITE_P(Threads, Loop, testing::Values(1, 4));

struct Record : program::buffer_stock {
  int count = 0;
};

TEST(ThreadRecords, EveryCallMakesARecordUntilRewound) {
  vorn::mem_pool pool(2048, 4);
  program::thread_records<Record> records(pool);
  Record* a = records.handOut();
  Record* b = records.handOut();
  EXPECT_NE(a, b);
  EXPECT_EQ(a->bufSize, 1048576);
  // A mark to show that rewind keeps the contents: it only starts handing out from the first
  // record again, and a new record is made once the existing ones run out.
  a->count = 3;
  records.rewind();
  EXPECT_EQ(records.handOut(), a);
  EXPECT_EQ(records.handOut(), b);
  Record* c = records.handOut();
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  ASSERT_EQ(records.all().size(), 3u);
  EXPECT_EQ(records.all()[0]->count, 3);
}

TEST(HeldBuffer, EveryHandlerGivesItsBufferBackWhetherItSucceedsOrFails) {
  // Declared before every held_buffer, so it is destroyed after them and is still there when they
  // give their buffers back.
  Record record;
  char* first = nullptr;
  {
    program::held_buffer held(record);
    first = held.get();
    EXPECT_EQ(held.size(), 1048576);
  }
  ASSERT_EQ(record.buffers.size(), 1u);
  char* second = nullptr;
  {
    program::held_buffer reused(record);
    EXPECT_EQ(reused.get(), first);
    EXPECT_TRUE(record.buffers.empty());
    // The stock is empty while reused holds its only buffer, so this one has to be allocated.
    // Afterwards both are returned and the stock has grown to two.
    program::held_buffer another(record);  // a second one at once is new
    second = another.get();
    EXPECT_NE(second, first);
  }
  ASSERT_EQ(record.buffers.size(), 2u);
  // A handler that throws keeps its buffers for the thread's next file.
  try {
    program::held_buffer a(record), b(record);
    EXPECT_TRUE(record.buffers.empty());
    // Unwinding destroys b and a, which puts both buffers back before the handler is entered.
    throw 1;
  } catch (int) {
  }
  ASSERT_EQ(record.buffers.size(), 2u);
  EXPECT_TRUE((record.buffers[0] == first && record.buffers[1] == second) ||
              (record.buffers[0] == second && record.buffers[1] == first));
  // Takes one of the two stocked buffers instead of making a third.
  program::held_buffer again(record);
  EXPECT_TRUE(again.get() == first || again.get() == second);
}

}  // namespace
