// The programs that read the files they choose, run on trees that hold a
// FIFO with a writer waiting on it, a device the user may not open, or a link
// to one of them: each gives what the tree without that entry gives, and
// never opens it.
#include <support/process.h>
#include <support/temp_tree.h>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;

using vorn_test::run_options;
using vorn_test::run_result;
using vorn_test::temp_tree;

using contents = std::map<std::string, std::string>;

// The directories ("/") and regular files ("=" and their bytes) below root;
// links and special files are left out.
contents regularTree(const std::string& root) {
  contents c;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).generic_string();
    if (e.is_symlink()) continue;
    if (e.is_directory()) {
      c[rel] = "/";
    } else if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      c[rel] = "=" + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return c;
}

// A writer waiting on a FIFO, as `echo hi > fifo &` waits: its open completes
// only once a reader opens the FIFO, and it then says so through a pipe.
class waiting_writer {
 public:
  explicit waiting_writer(const std::string& fifo) : fifo_(fifo) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const int fd = ::open(fifo.c_str(), O_WRONLY);
      if (fd >= 0 && ::write(fds[1], "o", 1) == 1) {
        const ssize_t written = ::write(fd, "x", 1);
        ::_exit(written == 1 ? 0 : 1);
      }
      ::_exit(1);
    }
    ::close(fds[1]);
    said_ = fds[0];
    ::fcntl(said_, F_SETFL, O_NONBLOCK);
  }

  // Whether the child is blocked in its open (or, where the system does not
  // show it, has at least reached it).
  bool waitUntilBlocked() const {
    const std::string at = "/proc/" + std::to_string(pid_) + "/syscall";
    const std::string opening = std::to_string(SYS_openat) + " ";
    for (int i = 0; i < 10000; ++i) {
      std::ifstream in(at);
      std::string line;
      if (!in || !std::getline(in, line)) return pid_ > 0;
      if (line.rfind(opening, 0) == 0) return true;
      std::this_thread::yield();
    }
    return false;
  }

  bool opened() {
    char c;
    if (::read(said_, &c, 1) == 1) opened_ = true;
    return opened_;
  }

  ~waiting_writer() {
    if (pid_ <= 0) return;
    // A reader of our own lets the writer's open complete; where the FIFO is
    // gone, the writer is ended.
    const int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    if (fd >= 0) ::close(fd);
    ::close(said_);
  }

 private:
  std::string fifo_;
  pid_t pid_ = -1;
  int said_ = -1;
  bool opened_ = false;
};

struct reader_case {
  const char* name;
  const char* exe;
  std::vector<std::string> args;
  contents files;        // the tree's regular files
  std::string at;        // where the special entry (or the link to it) goes
  std::string out;       // what the tree without it gives
  contents after;        // the regular files and directories the run leaves
};

const contents one{{"a.txt", "=one\n"}};
// Two trees whose one file differs, and what comparing them leaves.
const contents changedTrees{{"old/a.txt", "=one\n"}, {"new/a.txt", "=two\n"}};
const contents changedTreesCompared{{"old", "/"},      {"old/a.txt", "=one\n"}, {"new", "/"},
                                    {"new/a.txt", "=two\n"}, {"diff", "/"}, {"diff/mod", "/"},
                                    {"diff/mod/a.txt", "=two\n"}};

const reader_case readers[] = {
    {"lineaudit", LINEAUDIT_BIN, {"d", "*.txt"}, one, "p.txt", "a.txt:1:unix\n", one},
    {"linefix", LINEFIX_BIN, {"d", "*.txt"}, one, "p.txt", "\nProcessed: 1\n", {{"a.txt", "=one\r\n"}}},
    {"wordscan", WORDSCAN_BIN, {"2", "one", "*.txt"}, one, "p.txt", "a.txt:1:one\n", one},
    {"treecompareNew",
     TREECOMPARE_BIN,
     {"old", "new", "diff"},
     changedTrees,
     "new/p.txt",
     "add\t0\ndel\t0\nmod\t1\n",
     changedTreesCompared},
    {"treecompareOld",
     TREECOMPARE_BIN,
     {"old", "new", "diff"},
     changedTrees,
     "old/p.txt",
     "add\t0\ndel\t0\nmod\t1\n",
     changedTreesCompared},
    // A file facing a special file in the other tree is one that tree lacks.
    {"treecompareFacing",
     TREECOMPARE_BIN,
     {"old", "new", "diff"},
     {{"old/b.txt", "=b\n"}, {"new/a.txt", "=two\n"}, {"new/b.txt", "=b\n"}},
     "old/a.txt",
     "add\t1\ndel\t0\nmod\t0\n",
     {{"old", "/"},
      {"old/b.txt", "=b\n"},
      {"new", "/"},
      {"new/a.txt", "=two\n"},
      {"new/b.txt", "=b\n"},
      {"diff", "/"},
      {"diff/add", "/"},
      {"diff/add/a.txt", "=two\n"}}},
};

void PrintTo(const reader_case& c, std::ostream* os) { *os << c.name; }

enum class special_kind { fifo, linkToFifo, device, linkToDevice };

const char* kindName(special_kind k) {
  switch (k) {
    case special_kind::fifo: return "Fifo";
    case special_kind::linkToFifo: return "LinkToFifo";
    case special_kind::device: return "Device";
    case special_kind::linkToDevice: return "LinkToDevice";
  }
  return "";
}

void PrintTo(special_kind k, std::ostream* os) { *os << kindName(k); }

class SpecialFiles : public testing::TestWithParam<std::tuple<reader_case, special_kind>> {};

TEST_P(SpecialFiles, AreSkippedUnopenedWithoutAWord) {
  const reader_case& c = std::get<0>(GetParam());
  const special_kind kind = std::get<1>(GetParam());
  const bool device = kind == special_kind::device || kind == special_kind::linkToDevice;
  const bool link = kind == special_kind::linkToFifo || kind == special_kind::linkToDevice;
  if (device && ::geteuid() != 0) GTEST_SKIP() << "needs root to make a device and run as another user";

  temp_tree tree;
  for (const auto& [rel, what] : c.files) tree.file(rel, what.substr(1));
  // A link leads to the node at the tree's top, which no case chooses.
  const std::string node = tree.path(link ? "node" : c.at);
  if (device) {
    // A root-owned node of mode 0600 (the null device's numbers).
    if (::mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
      GTEST_SKIP() << "mknod is not allowed here: " << std::strerror(errno);
    }
  } else {
    ASSERT_EQ(::mkfifo(node.c_str(), 0644), 0);
  }
  if (link) {
    std::string up;
    for (char ch : c.at) {
      if (ch == '/') up += "../";
    }
    tree.link(c.at, up + "node");
  }

  run_options options;
  options.cwd = tree.root();
  options.timeoutSeconds = 30;
  if (device) {
    // The user may write the tree, but not open the device.
    options.asUser = true;
    options.uid = 65534;
    options.gid = 65534;
    ASSERT_EQ(::chown(tree.root().c_str(), 65534, 65534), 0);
    for (const auto& e : fs::recursive_directory_iterator(tree.root())) {
      if (e.path() == fs::path(node)) continue;
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    }
  }
  std::unique_ptr<waiting_writer> writer;
  if (!device) {
    writer = std::make_unique<waiting_writer>(node);
    ASSERT_TRUE(writer->waitUntilBlocked());
  }

  run_result r = vorn_test::runProgram(c.exe, c.args, options);
  if (device && r.exitCode >= 125) GTEST_SKIP() << "the program cannot be run as another user here";
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(regularTree(tree.root()), c.after);
  if (writer) {
    EXPECT_FALSE(writer->opened()) << "the FIFO was opened";
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, SpecialFiles,
                         testing::Combine(testing::ValuesIn(readers),
                                          testing::Values(special_kind::fifo, special_kind::linkToFifo,
                                                          special_kind::device, special_kind::linkToDevice)),
                         [](const testing::TestParamInfo<SpecialFiles::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) + kindName(std::get<1>(info.param));
                         });

}  // namespace

#endif
