// What the frame does for a run that nobody watches: files that must not be
// read, output that cannot be written.
#include <program/chosen_files>
#include <program/frame>
#include <program/output>

#include <support/capture.h>
#include <support/platform.h>
#include <support/temp_tree.h>
#include <support/texts.h>

#include <vorn/exception>
#include <vorn/file>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cstring>
#include <filesystem>
#include <string>

namespace {

using vorn_test::temp_tree;
using vorn_test::textMode;

// The device that takes every write and reads as empty.
const char* const devNull = vorn_test::win32 ? "NUL" : "/dev/null";

using vorn_test::str;

// Puts fd on descriptor 1 for the object's life.
class stdout_on {
 public:
  explicit stdout_on(int fd) : saved_(::dup(1)) { ::dup2(fd, 1); }
  ~stdout_on() {
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

#ifdef _WIN32
// A Win32 listing shows files and directories only; the device NUL is there
// under every directory all the same.
TEST(OpenChosenFile, OpensRegularFilesAndSkipsADevice) {
  temp_tree tree;
  tree.file("plain.txt", "bytes\n");
  vorn::mem_pool pool(2048, 4);
  vorn_test::std_capture capture;
  vorn::file in(pool), device(pool);
  EXPECT_TRUE(program::openChosenFile(in, tree.path("plain.txt").c_str()));
  char buf[16];
  EXPECT_EQ(in.read(buf, sizeof buf), 6);
  EXPECT_EQ(str(in.name), tree.path("plain.txt"));
  EXPECT_FALSE(program::openChosenFile(device, tree.path("nul").c_str()));
  EXPECT_EQ(device.fd, -1);
  capture.stop();
  EXPECT_EQ(capture.err(), "");
}
#else
TEST(OpenChosenFile, OpensRegularFilesAndSkipsEveryOtherKindWithoutWaiting) {
  temp_tree tree;
  tree.file("plain.txt", "bytes\n");
  tree.dir("dir");
  ASSERT_EQ(::mkfifo(tree.path("fifo").c_str(), 0644), 0);
  tree.link("device", "/dev/zero");
  tree.link("to-plain", "plain.txt");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = tree.path("sock");
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sockPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    const char* name;
    bool opened;
  };
  // A FIFO without a writer would keep a plain open waiting for good.
  const Case cases[] = {{"plain.txt", true}, {"to-plain", true}, {"dir", false},
                        {"fifo", false},     {"device", false},  {"sock", false}};
  vorn::mem_pool pool(2048, 4);
  vorn_test::std_capture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vorn::file in(pool);
    EXPECT_EQ(program::openChosenFile(in, tree.path(c.name).c_str()), c.opened);
    if (c.opened) {
      char buf[16];
      EXPECT_EQ(in.read(buf, sizeof buf), 6);
      EXPECT_TRUE(in.owns);
      EXPECT_EQ(str(in.name), tree.path(c.name));
    } else {
      EXPECT_EQ(in.fd, -1);
    }
  }
  capture.stop();
  ::close(sock);
  // Skipped without a word.
  EXPECT_EQ(capture.err(), "");
}
#endif

TEST(OpenChosenFile, AFileThatCannotBeOpenedThrowsAsOpenOrThrowDoes) {
  vorn::mem_pool pool(2048, 4);
  temp_tree tree;
  vorn::file in(pool);
  try {
    program::openChosenFile(in, tree.path("missing.txt").c_str());
    ADD_FAILURE() << "no exception";
  } catch (const vorn::sh_ptr<vorn::Exception>& e) {
    EXPECT_EQ(str(vorn::exceptionChainText(e)),
              "vorn::FileErrorException [..\\..\\vornlib\\src\\file:159], errorCode=45:"
              "\"No such file or directory\", fileName=\"" + tree.path("missing.txt") +
                  "\", message: Can't open file");
  }
  EXPECT_EQ(in.fd, -1);
}

TEST(OpenChosenFile, SkipsTheFileThatStandardOutputWritesToAndSaysSo) {
  temp_tree tree;
  tree.file("out.txt", "old\n");
  tree.file("other.txt", "x\n");
  std::filesystem::create_hard_link(tree.path("out.txt"), tree.path("hard-link"));
  const int outFd = ::open(tree.path("out.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_NE(outFd, -1);
  vorn::mem_pool pool(2048, 4);
  vorn_test::std_capture capture;
  bool outOpened, linkOpened, otherOpened;
  {
    stdout_on redirect(outFd);
    // What the frame asks when it is made.
    program::protectOutputs();
    vorn::file a(pool), b(pool), c(pool);
    outOpened = program::openChosenFile(a, tree.path("out.txt").c_str());
    // Another name of the same file is the same file.
    linkOpened = program::openChosenFile(b, tree.path("hard-link").c_str());
    otherOpened = program::openChosenFile(c, tree.path("other.txt").c_str());
  }
  capture.stop();
  program::protectOutputs();
  ::close(outFd);
  EXPECT_FALSE(outOpened);
  EXPECT_FALSE(linkOpened);
  EXPECT_TRUE(otherOpened);
  EXPECT_EQ(capture.err(),
            textMode(tree.path("out.txt") + ": not read, it is the file standard output writes to\n" +
                     tree.path("hard-link") + ": not read, it is the file standard output writes to\n"));
}

// Runs a frame whose body writes through both ways of writing output.
struct frame_run {
  int code;
  std::string err;
};

template <class Body>
frame_run runFrame(Body body) {
  vorn_test::std_capture capture;
  int code;
  {
    program::frame frame;
    code = frame.run(vorn::FileLine{"..\\prog", 192}, [&] { return body(frame); });
  }
  capture.stop();
  return {code, capture.err()};
}

std::string writeFailure(int code, const char* text, const std::string& name) {
  return "vorn::FileErrorException [..\\..\\vornlib\\src\\file:216], errorCode=" +
         std::to_string(code) + ":\"" + text + "\", fileName=\"" + name +
         "\", message: Can't write to file\n";
}

TEST(OutputFailure, MakesTheExitCodeTwoAndIsReportedOnceAtTheEnd) {
  vorn::mem_pool pool(2048, 4);
  // A descriptor open for reading only refuses every write.
  vorn::file readOnly(pool, devNull, vorn::file::readOnly, 0);
  vorn::sh_ptr<vorn::text> line = vorn::newText(pool, "a line\n");
  frame_run r = runFrame([&](program::frame&) {
    for (int i = 0; i < 3; ++i) program::writeOutput(readOnly, line->buf, line->length);
    return 0;
  });
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, textMode(writeFailure(8, "Bad file descriptor", devNull)));

  // Another failure keeps its own exit code and the report follows its text.
  r = runFrame([&](program::frame& f) -> int {
    program::writeOutput(readOnly, line->buf, line->length);
    throw vorn::newExitMsgException(f.pool(), vorn::FileLine{"..\\prog", 113}, "collected", 2);
  });
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, textMode("collected\n" + writeFailure(8, "Bad file descriptor", devNull)));

  // A new frame starts without the failure of an earlier one.
  r = runFrame([&](program::frame&) { return 0; });
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
}

TEST(OutputFailure, MainsOwnWritesToStandardOutputCountToo) {
  const int readOnly = ::open(devNull, O_RDONLY);
  ASSERT_NE(readOnly, -1);
  vorn_test::std_capture capture;
  int code;
  {
    stdout_on redirect(readOnly);
    program::frame frame;
    // The report of an exit exception with code 0 goes to standard output.
    code = frame.run(vorn::FileLine{"..\\prog", 192}, [&]() -> int {
      throw vorn::newExitMsgException(frame.pool(), vorn::FileLine{"..\\prog", 113}, "Deleted: 3", 0);
    });
  }
  capture.stop();
  ::close(readOnly);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(capture.out(), "");
  EXPECT_EQ(capture.err(), textMode(writeFailure(8, "Bad file descriptor", "(attached to 1)")));
}

TEST(OutputFailure, AShortWriteIsFollowedByTheRestSoTheCauseIsKnown) {
  // A sink that takes a few bytes a call, then refuses.
  struct dribble : vorn::writable {
    std::string got;
    int calls = 0;
    int write(const void* buffer, int size) override {
      if (++calls > 3) return -1;
      const int n = size < 2 ? size : 2;
      got.append(static_cast<const char*>(buffer), static_cast<std::size_t>(n));
      return n;
    }
    void destroy(vorn::mem_pool&) override {}
  };
  dribble whole, cut;
  frame_run r = runFrame([&](program::frame&) {
    EXPECT_TRUE(program::writeOutput(whole, "abcde", 5));
    EXPECT_FALSE(program::writeOutput(cut, "abcdefgh", 8));
    return 0;
  });
  EXPECT_EQ(whole.got, "abcde");
  EXPECT_EQ(cut.got, "abcdef");
  EXPECT_EQ(r.code, 2);
  // Not a file: no code of its own and no name.
  EXPECT_EQ(r.err, textMode(writeFailure(78, "Unknown error", "")));
}

}  // namespace
