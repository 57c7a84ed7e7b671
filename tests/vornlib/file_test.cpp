/*
 * Exercises the vorn::file wrapper around an integer descriptor on real files, FIFOs and pipes:
 * opening, attaching, reading, writing, seeking, closing, and removing by path. The plain calls
 * are judged by their return value together with the error field, the OrThrow forms by the
 * complete text line of the exception they raise. Fixture helpers prepare and inspect content
 * through standard streams, so the class under test never vouches for itself. The expected error
 * numbers are not the usual errno values of the platform: 45 goes with "No such file or directory"
 * and 8 with "Bad file descriptor".
 */
#include <vorn/file>

#include <vorn/exception>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "support/platform.h"
#include "support/temp_tree.h"
#include "support/texts.h"

namespace {

using vorn::file;
using vorn::sh_ptr;

using vorn_test::str;

#ifdef _WIN32
bool fdIsOpen(int fd) { return _get_osfhandle(fd) != -1; }
// Binary, as the library's own opens are.
int pipe(int fds[2]) { return _pipe(fds, 4096, _O_BINARY); }
#else
// F_GETFD only queries, so the probe changes nothing on the descriptor. It tells whether the
// number is in use, not by whom: a closed number can be handed out again by the next open, so
// probe before opening anything else.
bool fdIsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }
#endif

// Each test works in a fresh temporary directory of its own.
class Files : public testing::Test {
 protected:
  // File objects in the tests are locals of the test body, so they are gone before the fixture's
  // members are destroyed. Those go in reverse order: the temporary tree first, then this pool.
  vorn::mem_pool pool{2048, 4};
  vorn_test::temp_tree tmp;

  std::string path(const char* name) const { return tmp.path(name); }
  void put(const char* name, const std::string& bytes) const {
    // The unnamed stream is flushed and closed at the end of this statement, so the bytes are in
    // the file when put returns. An existing file is truncated first.
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  // A missing file gives "" just as an empty one does, so tests that care about absence ask exists
  // instead.
  std::string get(const char* name) const {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const char* name) const { return std::filesystem::exists(path(name)); }

  // The line that the throwing form raises, or "" when it does not throw.
  template <class F>
  static std::string thrown(F f) {
    // Only an exception raised as a shared pointer to vorn::Exception is turned into text; any
    // other type passes through to the test framework.
    try {
      f();
    } catch (const sh_ptr<vorn::Exception>& e) {
      return str(vorn::exceptionChainText(e));
    }
    return "";
  }
};

// Common head of the expected lines. Each test appends the source line number, the error code with
// its text, the file name and the message. The backslashes are expected on every platform.
const std::string site = "vorn::FileErrorException [..\\..\\vornlib\\src\\file:";

TEST_F(Files, ANewObjectHoldsNothingAndFailsAsABadDescriptor) {
  file f(pool);
  EXPECT_EQ(f.fd, -1);
  EXPECT_FALSE(f.owns);
  EXPECT_EQ(f.name->length, 0);
  EXPECT_EQ(f.error, 0);
  char b[1] = {'x'};

  EXPECT_FALSE(f.close());
  EXPECT_EQ(f.error, 8);
  // A transfer of zero bytes succeeds even without a descriptor and resets error to 0. That also
  // proves the 8 seen after the next call is fresh and not left over from close.
  EXPECT_EQ(f.read(b, 0), 0);
  EXPECT_EQ(f.error, 0);
  EXPECT_EQ(f.read(b, 1), -1);
  EXPECT_EQ(f.error, 8);
  EXPECT_EQ(f.write(b, 0), 0);
  EXPECT_EQ(f.error, 0);
  EXPECT_EQ(f.write(b, 1), -1);
  EXPECT_EQ(f.error, 8);
  EXPECT_EQ(f.seek(0, 0), -1);
  EXPECT_EQ(f.error, 8);
}

TEST_F(Files, AttachNamesTheDescriptorAndRefusesNegativeOnes) {
  file f(pool);
  // Descriptor 2 is standard error. Attaching does not take ownership, so the later detach simply
  // forgets the number and leaves the stream open.
  EXPECT_TRUE(f.attach(2));
  EXPECT_EQ(str(f.name), "(attached to 2)");
  EXPECT_FALSE(f.owns);
  EXPECT_TRUE(f.detach());
  EXPECT_EQ(f.fd, -1);
  EXPECT_EQ(f.name->length, 0);

  EXPECT_FALSE(f.attach(-1));
  EXPECT_EQ(f.error, 8);
  EXPECT_EQ(f.name->length, 0);
  EXPECT_EQ(f.fd, -1);

  file g(pool);
  // The refused number appears in the message only; fileName stays empty because a failed attach
  // stores no name.
  EXPECT_EQ(thrown([&] { g.attachOrThrow(-1); }),
            site + "177], errorCode=8:\"Bad file descriptor\", fileName=\"\", message: Can't "
                   "attach to \"-1\"");
}

TEST_F(Files, OpeningAMissingFileThrowsAndLeavesTheObjectReusable) {
  const std::filesystem::path cwd = std::filesystem::current_path();
  // A relative name keeps the temporary directory out of the expected line. The current directory
  // belongs to the whole process, so it is restored right after the call, before anything is
  // checked; thrown catches the library's exception, so the restoring line is reached.
  std::filesystem::current_path(tmp.root());
  file f(pool);
  std::string line = thrown([&] { f.openOrThrow("a.txt", file::readOnly, 0); });
  std::filesystem::current_path(cwd);
  EXPECT_EQ(line, site + "159], errorCode=45:\"No such file or directory\", fileName=\"a.txt\", "
                         "message: Can't open file");
  // The exception carried the name "a.txt", yet the object itself did not take it over: a failed
  // open on an empty object leaves it empty.
  EXPECT_EQ(f.fd, -1);
  EXPECT_FALSE(f.owns);
  EXPECT_EQ(f.name->length, 0);

  put("a.txt", "x");
  std::string p = path("a.txt");
  EXPECT_TRUE(f.openOrThrow(vorn::ch_range(p.c_str()), file::readOnly, 0));
  EXPECT_TRUE(f.owns);
  EXPECT_EQ(str(f.name), p);
  EXPECT_EQ(f.error, 0);
}

TEST_F(Files, OpenFlagsCreateTruncateAppendAndExclude) {
  struct Case {
    int mode;
    int flags;
    bool existsBefore;
    int error;
    const char* after;  // content after writing "new", null when the file must not exist
  };
  const int c = file::createFlag, x = file::exclusiveFlag, t = file::truncateFlag,
            a = file::appendFlag;
  // A file that exists beforehand holds "oldold". Writing "new" at offset 0 replaces three of its
  // six bytes and gives "newold"; with truncate only "new" remains, with append the result is
  // "oldoldnew". Create with exclusive on an existing file fails with 20 and leaves the content
  // alone.
  const Case cases[] = {
      {file::writeOnly, 0, false, 45, nullptr},
      {file::writeOnly, 0, true, 0, "newold"},
      {file::writeOnly, c, false, 0, "new"},
      {file::writeOnly, c, true, 0, "newold"},
      {file::writeOnly, c | x, false, 0, "new"},
      {file::writeOnly, c | x, true, 20, "oldold"},
      {file::writeOnly, t, false, 45, nullptr},
      {file::writeOnly, t, true, 0, "new"},
      {file::writeOnly, c | t, false, 0, "new"},
      {file::writeOnly, c | t, true, 0, "new"},
      {file::writeOnly, a, true, 0, "oldoldnew"},
      {file::readWrite, c | a, true, 0, "oldoldnew"},
      {file::writeOnly, x, true, 0, "newold"},  // exclusive means nothing without create
      {file::writeOnly, 0x70, true, 0, "newold"},  // unknown bits are ignored
  };
  int i = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "case " << i++);
    // Every case starts without the file, whatever the one before left behind. Removing a path
    // that does not exist is no error here.
    std::filesystem::remove(path("f"));
    if (k.existsBefore) put("f", "oldold");
    std::string p = path("f");
    file f(pool);
    EXPECT_EQ(f.open(vorn::ch_range(p.c_str()), k.mode, k.flags), k.error == 0);
    EXPECT_EQ(f.error, k.error);
    if (k.error == 0) {
      EXPECT_EQ(f.write("new", 3), 3);
    }
    // Closes before the content is read back and before the next round removes the file. After a
    // failed open there is nothing to close, and the false result is ignored.
    f.close();
    if (k.after) {
      EXPECT_EQ(get("f"), k.after);
    } else {
      EXPECT_FALSE(exists("f"));
    }
  }
}

// Win32 has no FIFOs and no status flags of a descriptor to look at.
#ifndef _WIN32
TEST_F(Files, AnOpenThatMayNotWaitLeavesADescriptorThatWaitsAndKeepsItsOtherFlags) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  { std::ofstream(path("log")) << "x"; }
  struct open_case {
    const char* name;
    int mode;
    int flags;
    int expected;  // status flags of the opened descriptor (access mode, append, no-wait)
  } cases[] = {
      // A FIFO without a writer opens at once, and a read of it waits again.
      {"fifo", file::readOnly, file::noWaitFlag, O_RDONLY},
      {"log", file::writeOnly, file::appendFlag | file::noWaitFlag, O_WRONLY | O_APPEND},
      {"log", file::readWrite, file::noWaitFlag, O_RDWR},
      // A caller that keeps only a regular file, whose reads never wait,
      // gets the descriptor as opened; a FIFO still opens at once.
      {"log", file::readOnly, file::noWaitFlag | file::regularOnlyFlag, O_RDONLY | O_NONBLOCK},
      {"fifo", file::readOnly, file::noWaitFlag | file::regularOnlyFlag, O_RDONLY | O_NONBLOCK},
  };
  for (const open_case& c : cases) {
    file f(pool);
    // Opening a FIFO for reading would normally block until a writer appears, and this test has
    // none, so merely getting past this line shows that the open did not wait.
    ASSERT_TRUE(f.open(path(c.name).c_str(), c.mode, c.flags)) << c.name;
    const int status = fcntl(f.fd, F_GETFL);
    // F_GETFL may report further bits that depend on the system, so the comparison is limited to
    // the access mode, append and no-wait.
    EXPECT_EQ(status & (O_ACCMODE | O_APPEND | O_NONBLOCK), c.expected) << c.name;
  }
}
#endif

TEST_F(Files, AModeOutsideTheThreeReadsOnly) {
  put("f", "abc");
  std::string p = path("f");
  for (int mode : {3, -1, 100}) {
    file f(pool);
    ASSERT_TRUE(f.open(vorn::ch_range(p.c_str()), mode, 0));
    char b[4];
    EXPECT_EQ(f.read(b, 4), 3);
    // The open itself succeeded, so the odd mode is accepted; error 8 on the write shows that the
    // descriptor was opened for reading only.
    EXPECT_EQ(f.write("x", 1), -1);
    EXPECT_EQ(f.error, 8);
  }
}

#ifdef _WIN32
// Win32 has no umask: a created file is simply not read-only.
TEST_F(Files, CreatedFilesAreWritable) {
  std::string p = path("m");
  file f(pool);
  ASSERT_TRUE(f.open(vorn::ch_range(p.c_str()), file::writeOnly, file::createFlag));
  ASSERT_TRUE(f.close());
  const auto perms = std::filesystem::status(p).permissions();
  EXPECT_NE(perms & std::filesystem::perms::owner_write, std::filesystem::perms::none);
}
#else
TEST_F(Files, CreatedFilesAreReadableAndWritableAsTheUmaskAllows) {
  // Worked values: 022 gives 0666 & ~022 = 0644, 077 gives 0600, and 0 leaves 0666.
  for (mode_t mask : {022, 077, 0}) {
    mode_t old = umask(mask);
    std::string p = path("m");
    // The umask only matters when a file is created, so the one from the previous round has to go
    // first.
    std::filesystem::remove(p);
    file f(pool);
    bool ok = f.open(vorn::ch_range(p.c_str()), file::writeOnly, file::createFlag);
    // The umask is shared by the whole process. It is put back before the assertion, which could
    // leave the test early.
    umask(old);
    ASSERT_TRUE(ok);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << std::oct << mask;
  }
}
#endif

TEST_F(Files, ReadingToTheEndReturnsCountsThenZeroWithoutThrowing) {
  put("r", "0123456789");
  std::string p = path("r");
  file f(pool, vorn::ch_range(p.c_str()), file::readOnly, 0);
  char b[4];
  // Ten bytes in steps of four arrive as 4, 4 and 2. The short count is no error, and neither is
  // the 0 at the end of the file.
  EXPECT_EQ(f.readOrThrow(b, 4), 4);
  EXPECT_EQ(f.readOrThrow(b, 4), 4);
  EXPECT_EQ(f.readOrThrow(b, 4), 2);
  EXPECT_EQ(std::string(b, 2), "89");
  EXPECT_EQ(f.readOrThrow(b, 4), 0);
  EXPECT_EQ(f.error, 0);

  // Starts with content so that the checks below show each read replacing the text, not appending
  // to it.
  auto t = vorn::newText(pool, "left over");
  EXPECT_EQ(f.seekOrThrow(3, 0), 3);
  // Reading five bytes from offset 3 yields "34567" and leaves the position at 8, so the next read
  // finds only "89".
  EXPECT_EQ(f.readOrThrow(t, 5), 5);
  EXPECT_EQ(str(t), "34567");
  EXPECT_EQ(f.read(t, 100), 2);
  EXPECT_EQ(str(t), "89");
  EXPECT_EQ(f.read(t, 100), 0);
  EXPECT_EQ(t->length, 0);
}

TEST_F(Files, SeekTakesItsOriginFromWhence) {
  put("s", "0123456789");
  std::string p = path("s");
  file f(pool, vorn::ch_range(p.c_str()), file::readOnly, 0);
  struct Case {
    std::int64_t offset;
    int whence;
    std::int64_t pos;
  };
  // The rows depend on their order, since whence 1 counts from where the previous row ended: 4,
  // then 4 + 2 = 6. Whence 2 counts from the end, 10 - 3 = 7. The unknown whence 9 acts like 0 and
  // gives 1, from which -1 leads back to 0.
  const Case cases[] = {{4, 0, 4}, {2, 1, 6}, {-3, 2, 7}, {1, 9, 1}, {-1, 1, 0}, {0, 2, 10},
                        // Positions past 4 GiB on every build; nothing is written there.
                        {5ll << 32, 0, 5ll << 32}, {3, 1, (5ll << 32) + 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(f.seek(c.offset, c.whence), c.pos) << c.offset << "," << c.whence;
    EXPECT_EQ(f.tellOrThrow(), c.pos);
  }
  EXPECT_EQ(f.seek(-100, 0), -1);
  EXPECT_EQ(f.error, 28);
  EXPECT_EQ(f.seek(0, 0), 0);
  EXPECT_EQ(f.error, 0);  // a success clears the earlier failure
}

TEST_F(Files, AFileOpenForReadingCanBeRewrittenInPlace) {
  put("in", "old content\n");
  std::string p = path("in");
  file reader(pool, vorn::ch_range(p.c_str()), file::readOnly, 0);
  char b[64];
  ASSERT_EQ(reader.read(b, sizeof b), 12);
  // The reader has consumed all 12 bytes before this second descriptor truncates the same file;
  // truncating earlier would have lost the input.
  file writer(pool, vorn::ch_range(p.c_str()), file::writeOnly,
              file::createFlag | file::truncateFlag);
  EXPECT_EQ(writer.writeOrThrow("new\n", 4), 4);
  EXPECT_TRUE(writer.closeOrThrow());
  EXPECT_TRUE(fdIsOpen(reader.fd));
  EXPECT_EQ(get("in"), "new\n");
}

TEST_F(Files, OnlyAnOpenedDescriptorIsClosedByTheDestructor) {
  put("d", "x");
  std::string p = path("d");
  int opened, detached;
  {
    file f(pool, vorn::ch_range(p.c_str()), file::readOnly, 0);
    opened = f.fd;
  }
  // Checked before anything else is opened, because the next open could receive the same number.
  EXPECT_FALSE(fdIsOpen(opened));
  {
    file f(pool, vorn::ch_range(p.c_str()), file::readOnly, 0);
    detached = f.fd;
    // Detaching hands the descriptor to the test, so the destructor leaves it open and the test
    // must close it at the end.
    EXPECT_TRUE(f.detachOrThrow());
  }
  EXPECT_TRUE(fdIsOpen(detached));
  {
    file f(pool, detached);
    EXPECT_EQ(str(f.name), "(attached to " + std::to_string(detached) + ")");
  }
  EXPECT_TRUE(fdIsOpen(detached));
  close(detached);
}

TEST_F(Files, AfterACloseTheObjectOpensAgain) {
  put("a", "A");
  put("b", "B");
  std::string pa = path("a"), pb = path("b");
  file f(pool);
  ASSERT_TRUE(f.open(vorn::ch_range(pa.c_str()), file::readOnly, 0));
  EXPECT_TRUE(f.close());
  EXPECT_EQ(f.fd, -1);
  EXPECT_EQ(f.name->length, 0);
  ASSERT_TRUE(f.open(vorn::ch_range(pb.c_str()), file::readOnly, 0));
  char c;
  EXPECT_EQ(f.read(&c, 1), 1);
  EXPECT_EQ(c, 'B');
}

TEST_F(Files, OpeningAnObjectThatHoldsADescriptorClosesTheOldOne) {
  put("a", "A");
  put("b", "B");
  std::string pa = path("a"), pb = path("b");
  file f(pool, vorn::ch_range(pa.c_str()), file::readOnly, 0);
  int old = f.fd;
  // The joined path is a temporary, but it lives until the end of the full expression, so the
  // range stays valid during the open.
  EXPECT_FALSE(f.open(vorn::ch_range((pa + "-missing").c_str()), file::readOnly, 0));
  EXPECT_EQ(f.fd, old);  // a failed open keeps what was held
  EXPECT_EQ(str(f.name), pa);
  ASSERT_TRUE(f.open(vorn::ch_range(pb.c_str()), file::readOnly, 0));
  EXPECT_EQ(str(f.name), pb);
  EXPECT_TRUE(f.owns);
  // The new file is opened while the old descriptor is still held, hence the different number.
  // This order is also what lets a failed open keep the old file.
  EXPECT_NE(f.fd, old);
  EXPECT_FALSE(fdIsOpen(old));
  char c;
  EXPECT_EQ(f.read(&c, 1), 1);
  EXPECT_EQ(c, 'B');
}

TEST_F(Files, AFailedCloseKeepsTheObjectOpened) {
  put("c", "x");
  std::string p = path("c");
  file f(pool, vorn::ch_range(p.c_str()), file::readOnly, 0);
  int fd = f.fd;
  ::close(fd);  // behind the object's back
  EXPECT_EQ(thrown([&] { f.closeOrThrow(); }),
            site + "168], errorCode=8:\"Bad file descriptor\", fileName=\"" + p +
                "\", message: Can't close file");
  EXPECT_EQ(f.fd, fd);
  EXPECT_TRUE(f.owns);
  EXPECT_EQ(str(f.name), p);
  // Gives up the stale number, so the destructor does not try to close a descriptor that may by
  // then belong to something else.
  f.detach();
}

TEST_F(Files, EachThrowingFormNamesItsLineAndMessage) {
  put("w", "data");
  std::string p = path("w");
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  file writeOnly(pool, vorn::ch_range(p.c_str()), file::writeOnly, 0);
  file readOnly(pool, vorn::ch_range(p.c_str()), file::readOnly, 0);
  // A pipe has no position, which makes tell and seek fail. Attaching leaves ownership with the
  // test, so both ends are closed by hand below.
  file pipeEnd(pool, pipeFds[0]);
  const std::string pipeName = "(attached to " + std::to_string(pipeFds[0]) + ")";
  char b[4];
  auto t = vorn::newText(pool, "");
  // A seek on a pipe fails with the run time's own code: ESPIPE on POSIX;
  // the Win32 run time gives EINVAL.
  const std::string badSeek =
      vorn_test::win32 ? "errorCode=28:\"Invalid argument\"" : "errorCode=72:\"Invalid seek\"";
  struct Case {
    std::string line;
    std::string expected;
  };
  // Elements of a braced list are evaluated in order, and the second row relies on that:
  // throwIfError reports the 8 that the failed read in the first row left in writeOnly.
  const Case cases[] = {
      {thrown([&] { writeOnly.readOrThrow(b, 4); }),
       site + "194], errorCode=8:\"Bad file descriptor\", fileName=\"" + p +
           "\", message: Can't read from file"},
      {thrown([&] { writeOnly.throwIfError(); }),
       site + "150], errorCode=8:\"Bad file descriptor\", fileName=\"" + p +
           "\", message: File error"},
      {thrown([&] { writeOnly.readOrThrow(t, 4); }),
       site + "205], errorCode=8:\"Bad file descriptor\", fileName=\"" + p +
           "\", message: Can't read from file"},
      {thrown([&] { readOnly.writeOrThrow("x", 1); }),
       site + "216], errorCode=8:\"Bad file descriptor\", fileName=\"" + p +
           "\", message: Can't write to file"},
      {thrown([&] { pipeEnd.tellOrThrow(); }),
       site + "227], " + badSeek + ", fileName=\"" + pipeName +
           "\", message: Can't tell on file"},
      {thrown([&] { pipeEnd.seekOrThrow(0, 0); }),
       site + "238], " + badSeek + ", fileName=\"" + pipeName +
           "\", message: Can't seek on file"},
      {thrown([&] {  // a success clears the failure before it
         readOnly.readOrThrow(b, 4);
         readOnly.throwIfError();
       }),
       ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.line, c.expected);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST_F(Files, NegativeSizesAreRefusedWithoutASystemCall) {
  put("n", "abc");
  std::string p = path("n");
  file f(pool, vorn::ch_range(p.c_str()), file::readWrite, 0);
  char b[4];
  // A negative size is refused with -1 and 28, unlike size 0, which counts as a success.
  EXPECT_EQ(f.read(b, -1), -1);
  EXPECT_EQ(f.error, 28);
  EXPECT_EQ(f.write(b, -1), -1);
  EXPECT_EQ(f.error, 28);
  EXPECT_EQ(get("n"), "abc");
}

TEST_F(Files, BytesPassUnchangedThroughAnyDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  file out(pool, fds[1]);
  // Four bytes fit into the pipe's buffer, so writing before anyone reads does not block.
  EXPECT_EQ(out.write("a\nb\n", 4), 4);
  ::close(fds[1]);
  char b[16];
  EXPECT_EQ(::read(fds[0], b, sizeof b), 4);
  // A count of four, with no carriage returns added, shows that newlines are not translated on an
  // attached descriptor either.
  EXPECT_EQ(std::string(b, 4), "a\nb\n");
  ::close(fds[0]);

  std::string p = path("bin");
  {
    file f(pool, vorn::ch_range(p.c_str()), file::writeOnly, file::createFlag);
    // The literal spells out eight bytes; the ninth is its terminating NUL. An embedded NUL and
    // 0x1a, which text mode on Windows treats as end of file, must both pass through.
    EXPECT_EQ(f.write("a\r\nb\n\x1a\0z", 9), 9);
  }
  EXPECT_EQ(get("bin"), std::string("a\r\nb\n\x1a\0z", 9));
}

TEST_F(Files, MakersGiveSharedFilesInThePool) {
  put("k", "K");
  std::string p = path("k");
  sh_ptr<file> empty = vorn::newFile(pool);
  EXPECT_EQ(empty->fd, -1);
  sh_ptr<file> opened = vorn::newFile(pool, vorn::ch_range(p.c_str()), file::readOnly, 0);
  EXPECT_TRUE(opened->owns);
  sh_ptr<file> attached = vorn::newFile(pool, 1);
  EXPECT_EQ(str(attached->name), "(attached to 1)");
  EXPECT_EQ(&opened.pool(), &pool);
  int fd = opened->fd;
  // Drops the only reference to the opened file, so its destructor runs here and closes the
  // descriptor.
  opened = empty;
  EXPECT_FALSE(fdIsOpen(fd));

  EXPECT_NE(thrown([&] { vorn::newFile(pool, vorn::ch_range("/nonexistent/x"), 0, 0); }), "");
  // Unlike the plain attach, which returns false, construction from a negative descriptor throws.
  EXPECT_NE(thrown([&] { vorn::newFile(pool, -3); }), "");
}

TEST_F(Files, RemovingAFile) {
  put("gone", "x");
  std::string p = path("gone");
  EXPECT_EQ(vorn::removeFile(pool, vorn::ch_range(p.c_str())), 0);
  EXPECT_FALSE(exists("gone"));
  EXPECT_EQ(vorn::removeFile(pool, vorn::ch_range(p.c_str())), 45);
  EXPECT_EQ(thrown([&] { vorn::removeFileOrThrow(pool, vorn::ch_range(p.c_str())); }),
            site + "305], errorCode=45:\"No such file or directory\", fileName=\"" + p +
                "\", message: Can't remove file");

  // A directory is not a file, even an empty one.
  std::filesystem::create_directory(path("sub"));
  std::string d = path("sub");
  // Only a nonzero result is required, because systems report different errors for removing a
  // directory this way.
  EXPECT_NE(vorn::removeFile(pool, vorn::ch_range(d.c_str())), 0);
  EXPECT_TRUE(exists("sub"));
}

TEST_F(Files, RemoveUsesOnlyTheGivenBytesOfThePath) {
  put("ab", "x");
  std::string p = path("abc");
  // The range ends before the "c" although the string goes on. Code that read up to the
  // terminating NUL would look for "abc", which does not exist, and leave "ab" in place.
  vorn::ch_range r(p.c_str(), p.c_str() + p.size() - 1);  // ".../ab"
  EXPECT_EQ(vorn::removeFile(pool, r), 0);
  EXPECT_FALSE(exists("ab"));
}

}  // namespace
