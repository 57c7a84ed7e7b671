// maskpurge run as a user runs it: a real process in a temporary tree, fed its
// answer on standard input, with the exact bytes of its prompt, its list of
// deleted files and its totals, its errors, its exit code and what is left.
#include <support/platform.h>
#include <support/process.h>
#include <support/temp_tree.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace {

using vorn_test::run_options;
using vorn_test::run_result;
using vorn_test::sortedLines;
using vorn_test::nativePath;
using vorn_test::temp_tree;
using vorn_test::textMode;

run_result purge(const temp_tree& tree, const std::vector<std::string>& args, const std::string& answer,
                 run_options options = {}) {
  options.cwd = tree.root();
  options.input = answer;
  return vorn_test::runProgram(MASKPURGE_BIN, args, options);
}

bool exists(const temp_tree& tree, const std::string& relative) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(tree.path(relative), ec));
}

struct answer_case {
  std::string input;
  bool yes;
};

class MaskpurgeAnswer : public testing::TestWithParam<answer_case> {};

TEST_P(MaskpurgeAnswer, ShowsTheMasksAsStoredAndGoesOnOnlyAfterAYes) {
  temp_tree tree;
  tree.file("a.tmp", "abc");
  tree.file("keep.c", "x");
  const std::string prompt = "Delete\n\ta.tmp\n\tobj/*.o\n\tx\\\\y\n? (Y/N) ";
  run_result r = purge(tree, {"-nt1", "a.tmp,obj/*.o,x\\y"}, GetParam().input);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  if (GetParam().yes) {
    EXPECT_EQ(r.out, textMode(prompt + "\na.tmp\t3\n\nDeleted: 1\t3\n"));
  } else {
    EXPECT_EQ(r.out, textMode(prompt));
  }
  EXPECT_EQ(exists(tree, "a.tmp"), !GetParam().yes);
  EXPECT_TRUE(exists(tree, "keep.c"));
}

// Only the first byte counts; an input at its end is a no.
INSTANTIATE_TEST_SUITE_P(Table, MaskpurgeAnswer,
                         testing::Values(answer_case{"y", true}, answer_case{"Y\n", true},
                                         answer_case{"yes\n", true}, answer_case{"n\n", false},
                                         answer_case{"N", false}, answer_case{"x", false},
                                         answer_case{" y\n", false}, answer_case{"\n", false},
                                         answer_case{"", false}));

#ifndef _WIN32
// maskpurge through the shell, for redirections that the runner does not
// make: the script gets the program's path as $0.
run_result purgeThroughShell(const temp_tree& tree, const std::string& script, const std::string& input = "") {
  run_options options;
  options.cwd = tree.root();
  options.input = input;
  options.timeoutSeconds = 20;
  return vorn_test::runProgram("/bin/sh", {"-c", script, MASKPURGE_BIN}, options);
}

const std::string deletedA = "Delete\n\ta.tmp\n? (Y/N) \na.tmp\t3\n\nDeleted: 1\t3\n";

// From a pipe or a file the answer is the one byte read: the rest is left to
// whoever reads the input next, here cat.
TEST(MaskpurgeTypedLine, FromAPipeOrAFileOnlyTheAnswerByteIsRead) {
  temp_tree tree;
  tree.file("answer", "yes\nafter\n");
  for (const char* from : {"", "<answer"}) {
    SCOPED_TRACE(from);
    tree.file("a.tmp", "abc");
    run_result r = purgeThroughShell(tree, std::string("{ \"$0\" -nt1 a.tmp; cat; } ") + from, "yes\nafter\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, deletedA + "es\nafter\n");
    EXPECT_FALSE(exists(tree, "a.tmp"));
  }
}

// A pseudo-terminal whose two ends the test holds: what is written to the
// master waits on the slave, a terminal, for whoever reads it.
class pseudo_terminal {
 public:
  pseudo_terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const char* name = ::ptsname(master_);
    if (name == nullptr) return;
    slaveName_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  }
  ~pseudo_terminal() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  pseudo_terminal(const pseudo_terminal&) = delete;
  pseudo_terminal& operator=(const pseudo_terminal&) = delete;

  bool ok() const { return slave_ >= 0; }
  const std::string& slaveName() const { return slaveName_; }
  void type(const std::string& keys) const {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // The next line waiting on the terminal, or "" when none comes within a
  // bound far above any delay of the terminal.
  std::string nextLine() const {
    pollfd p{slave_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return "";
    char buf[256];
    const ssize_t n = ::read(slave_, buf, sizeof buf);  // one line: the terminal is in line mode
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slaveName_;
};

struct typed_case {
  std::string line;  // the line typed in answer
  bool yes;
};

class MaskpurgeTerminal : public testing::TestWithParam<typed_case> {};

// What is typed after the answer must not reach the shell as a line of its own.
TEST_P(MaskpurgeTerminal, TakesTheWholeTypedLineAndNothingAfterIt) {
  pseudo_terminal terminal;
  ASSERT_TRUE(terminal.ok()) << "no pseudo-terminal";
  temp_tree tree;
  tree.file("a.tmp", "abc");
  terminal.type(GetParam().line + "after\n");
  run_result r = purgeThroughShell(tree, "exec \"$0\" -nt1 a.tmp <" + terminal.slaveName());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, GetParam().yes ? deletedA : "Delete\n\ta.tmp\n? (Y/N) ");
  EXPECT_EQ(exists(tree, "a.tmp"), !GetParam().yes);
  EXPECT_EQ(terminal.nextLine(), "after\n");
}

// A line that is only its LF ends with the answer itself.
INSTANTIATE_TEST_SUITE_P(Table, MaskpurgeTerminal,
                         testing::Values(typed_case{"yes\n", true}, typed_case{"Y\n", true},
                                         typed_case{"nope\n", false}, typed_case{"\n", false}));
#endif

TEST(Maskpurge, WithNoMaskDeletesNothingAndWithAnEmptyOneEveryFile) {
  temp_tree tree;
  tree.file("a.tmp", "12");
  tree.file("sub/b", "345");
  run_result r = purge(tree, {""}, "y");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, textMode("Delete\n? (Y/N) \n\nDeleted: 0\t0\n"));
  EXPECT_TRUE(exists(tree, "a.tmp") && exists(tree, "sub/b"));

  r = purge(tree, {",*.none"}, "y");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  const std::string prompt = textMode("Delete\n\t\n\t*.none\n? (Y/N) \n");
  ASSERT_EQ(r.out.rfind(prompt, 0), 0u) << r.out;
  EXPECT_EQ(sortedLines(r.out.substr(prompt.size())),
            vorn_test::textLines({"", "Deleted: 2\t5", "a.tmp\t2", nativePath("sub/b") + "\t3"}));
  // Directories stay.
  EXPECT_FALSE(exists(tree, "a.tmp") || exists(tree, "sub/b"));
  EXPECT_TRUE(exists(tree, "sub"));
}

// One entry of a directory as the listing reports it: a link is never a
// directory and has its own size.
struct listed_entry {
  std::string name;
  bool isDir;
  std::uint64_t size;
};

// The entries of a directory in the order the system lists them.
std::vector<listed_entry> listed(const std::string& dir) {
  std::vector<listed_entry> entries;
#ifdef _WIN32
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return entries;
  do {
    const std::string name = found.cFileName;
    if (name == "." || name == "..") continue;
    entries.push_back({name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                       (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow});
  } while (FindNextFileA(search, &found));
  FindClose(search);
#else
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return entries;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    struct stat st;
    if (name == "." || name == ".." || ::lstat((dir + "/" + name).c_str(), &st) != 0) continue;
    entries.push_back({name, S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size)});
  }
  ::closedir(d);
#endif
  return entries;
}

#ifdef _WIN32
// The wildcard match without escapes ('*' any run, '?' any byte), as fnmatch
// does it on POSIX; the Win32 run time has none.
bool wildMatch(const char* m, const char* s) {
  if (*m == '\0') return *s == '\0';
  if (*m == '*') return wildMatch(m + 1, s) || (*s != '\0' && wildMatch(m, s + 1));
  return *s != '\0' && (*m == '?' || *m == *s) && wildMatch(m + 1, s + 1);
}
#else
bool wildMatch(const char* m, const char* s) { return ::fnmatch(m, s, FNM_NOESCAPE) == 0; }
#endif

const char sep = vorn_test::win32 ? '\\' : '/';

// The tail of path made of its last n components, or all of it.
std::string tail(const std::string& path, int n) {
  std::size_t at = path.size();
  for (int i = 0; i < n; ++i) {
    at = path.rfind(sep, at == 0 ? 0 : at - 1);
    if (at == std::string::npos) return path;
  }
  return path.substr(at + 1);
}

// A mask list read as a user means it: a comma separates, a separator in a
// mask makes it match as many more components, any other byte is just a
// byte, and an empty mask matches every name.
bool chosen(const std::string& list, const std::string& path) {
  std::size_t from = 0;
  while (from < list.size()) {
    std::size_t comma = list.find(',', from);
    if (comma == std::string::npos) comma = list.size();
    const std::string m = list.substr(from, comma - from);
    const int parts = 1 + static_cast<int>(std::count(m.begin(), m.end(), sep));
    if (m.empty() || wildMatch(m.c_str(), tail(path, parts).c_str())) return true;
    from = comma + 1;
  }
  return false;
}

// Calls visit(relative path, entry) for every entry below the tree's root,
// breadth-first in listing order, never entering a link. Paths are joined
// with the platform's separator.
template <class Visit>
void walk(const temp_tree& tree, Visit&& visit) {
  std::deque<std::string> dirs{""};
  while (!dirs.empty()) {
    const std::string dir = dirs.front();
    dirs.pop_front();
    for (const listed_entry& e : listed(dir.empty() ? tree.root() : tree.path(dir))) {
      const std::string rel = dir.empty() ? e.name : dir + sep + e.name;
      if (e.isDir) dirs.push_back(rel);
      visit(rel, e);
    }
  }
}

struct expectation {
  std::vector<std::string> lines;  // path, tab, size, in walk order of one thread
  std::uint64_t bytes = 0;
  std::set<std::string> left;      // every path that must remain
};

// What maskpurge must do, worked out from the tree as it is.
expectation expect(const temp_tree& tree, const std::string& list) {
  expectation e;
  walk(tree, [&](const std::string& rel, const listed_entry& entry) {
    if (!entry.isDir && chosen(list, rel)) {
      e.lines.push_back(rel + "\t" + std::to_string(entry.size));
      e.bytes += entry.size;
    } else {
      e.left.insert(rel);
    }
  });
  return e;
}

std::set<std::string> everything(const temp_tree& tree) {
  std::set<std::string> all;
  walk(tree, [&](const std::string& rel, const listed_entry&) { all.insert(rel); });
  return all;
}

std::string promptOf(const std::string& list) {
  std::string p = "Delete\n";
  std::size_t from = 0;
  while (from < list.size()) {
    std::size_t comma = list.find(',', from);
    if (comma == std::string::npos) comma = list.size();
    std::string m = list.substr(from, comma - from), shown;
    for (char c : m) shown += c == '\\' ? std::string("\\\\") : std::string(1, c);
    p += "\t" + shown + "\n";
    from = comma + 1;
  }
  return p + "? (Y/N) \n";
}

// Files, links of every kind, a FIFO and a socket at several depths, with awkward names.
// On Win32: files only, and no name that Windows forbids.
void makeTree(temp_tree& tree, temp_tree& outside) {
  std::mt19937 random(20261221);
#ifdef _WIN32
  const std::vector<std::string> dirs{"", "d1/", "d1/d2/", "obj/", "x/obj/", "sp ace/", "a.tmp/"};
#else
  const std::vector<std::string> dirs{"", "d1/", "d1/d2/", "obj/", "x/obj/", "sp ace/", "back\\slash/", "a.tmp/"};
#endif
  const std::vector<std::string> ends{".tmp", ".o", ".c", ".TMP", "", ".tmp.keep"};
  for (int i = 0; i < 120; ++i) {
    const std::string name = dirs[random() % dirs.size()] + (i % 5 == 0 ? "f " : "g") + std::to_string(i) +
                             ends[random() % ends.size()];
    tree.file(name, std::string(random() % 300, 'x'));
  }
  outside.file("far.tmp", "far");
  outside.file("far.c", "far");
#ifdef _WIN32
  for (const char* odd : {".hidden.tmp", "d1/d2/1.c", "q.c"}) tree.file(odd, "odd");
#else
  for (const char* odd : {"...", ".hidden.tmp", "\xff\xfe.tmp", "back\\x.o", "d1/d2/1.c", "q.c"}) tree.file(odd, "odd");
  tree.link("link.tmp", "q.c");          // a link to a file: the link goes, q.c stays
  tree.link("dirlink.tmp", "d1");        // a link to a directory goes as a link, never entered
  tree.link("d1/out.o", outside.root());
  tree.link("d1/dangling.tmp", "nowhere");
  tree.link("d1/d2/up", "..");
  tree.link("loop.o", "loop.o");
  ASSERT_EQ(::mkfifo(tree.path("d1/d2/fifo.tmp").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = tree.path("obj/sock.o");
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  EXPECT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(sock);
#endif
}

class MaskpurgeSelects : public testing::TestWithParam<std::tuple<std::string, int>> {};

TEST_P(MaskpurgeSelects, DeletesWhatAnIndependentSelectionChoosesAndNothingElse) {
  const auto& [typed, threads] = GetParam();
  // Written for POSIX; on Win32 the separator and the plain backslash change places.
  std::string list = typed;
  if (vorn_test::win32) {
    for (char& c : list) c = c == '/' ? '\\' : c == '\\' ? '/' : c;
  }
  temp_tree outside;
  temp_tree tree;
  makeTree(tree, outside);
  const expectation want = expect(tree, list);
  const std::set<std::string> outsideBefore = everything(outside);
  run_options options;
  options.timeoutSeconds = 30;
  run_result r = purge(tree, {"-nt" + std::to_string(threads), list}, "y\n", options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  const std::string prompt = textMode(promptOf(list));
  ASSERT_EQ(r.out.rfind(prompt, 0), 0u) << r.out;
  const std::string totals =
      textMode("\nDeleted: " + std::to_string(want.lines.size()) + "\t" + std::to_string(want.bytes) + "\n");
  ASSERT_GE(r.out.size(), prompt.size() + totals.size());
  EXPECT_EQ(r.out.substr(r.out.size() - totals.size()), totals);
  EXPECT_EQ(sortedLines(r.out.substr(prompt.size(), r.out.size() - prompt.size() - totals.size())),
            vorn_test::textLines(want.lines));
  EXPECT_EQ(everything(tree), want.left);
  EXPECT_EQ(everything(outside), outsideBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MaskpurgeSelects,
    testing::Combine(testing::Values("*.tmp", "*.o,*.tmp", "*.TMP", "obj/*.o", "d1/d2/*", "?.c", "back\\*",
                                     "*.c,", ",*.none", "g1*,*1*,f*"),
                     testing::Values(1, 4)));

TEST(Maskpurge, DeletesAndListsDirectoryAfterDirectoryOnOneThread) {
  temp_tree tree;
  for (const char* f : {"a1.tmp", "a2.tmp", "a3.tmp", "keep.c", "d1/b1.tmp", "d1/b2.tmp", "d1/e/c1.tmp",
                        "d1/e/c2.tmp", "d2/b3.tmp", "d2/f/g/c3.tmp", "d2/z.c"}) {
    tree.file(f, f);
  }
  const expectation want = expect(tree, "*.tmp");
  run_result r = purge(tree, {"-nt1", "*.tmp"}, "y");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  std::string lines;
  for (const auto& l : want.lines) lines += l + "\n";
  EXPECT_EQ(r.out, textMode(promptOf("*.tmp") + lines + "\nDeleted: 9\t" + std::to_string(want.bytes) + "\n"));
}

TEST(Maskpurge, ListsAndSumsSizesOfFourGibibytesAndMore) {
  temp_tree tree;
  tree.file("small.tmp", "abc");
  for (const char* name : {"huge1.tmp", "huge2.tmp"}) {
    tree.file(name, "");
    std::filesystem::resize_file(tree.path(name), (3ull << 30) + 1);  // sparse: no disk used
  }
  run_result r = purge(tree, {"-nt4", "*.tmp"}, "y");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  const std::string prompt = textMode(promptOf("*.tmp"));
  ASSERT_EQ(r.out.rfind(prompt, 0), 0u);
  EXPECT_EQ(sortedLines(r.out.substr(prompt.size())),
            vorn_test::textLines({"", "Deleted: 3\t6442450949", "huge1.tmp\t3221225473",
                                  "huge2.tmp\t3221225473", "small.tmp\t3"}));
}

#ifdef _WIN32
// Win32 has no mode bits: the run time refuses to remove a read-only file.
TEST(Maskpurge, ReportsAFileItMayNotRemoveAfterItsListAndTotals) {
  temp_tree tree;
  tree.file("ro/a.tmp", "a");
  tree.readOnly("ro/a.tmp", true);
  const std::string failure = textMode(
      "\nvorn::FileErrorException [..\\..\\vornlib\\src\\file:305], errorCode=2:\"Permission denied\", "
      "fileName=\"ro\\a.tmp\", message: Can't remove file\n\n");
  for (const char* threads : {"-nt1", "-nt4"}) {
    tree.file("ok.tmp", "ok");
    run_result r = purge(tree, {threads, "*.tmp"}, "y");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, textMode(promptOf("*.tmp") + "ok.tmp\t2\n\nDeleted: 1\t2\n"));
    EXPECT_EQ(r.err, failure);
    EXPECT_FALSE(exists(tree, "ok.tmp"));
    EXPECT_TRUE(exists(tree, "ro/a.tmp"));
  }
}
#else
struct blocked_case {
  const char* dir;  // holds a.tmp; the run's user may not change it
  mode_t mode;
  std::string err;
};

class MaskpurgeBlocked : public testing::TestWithParam<blocked_case> {};

TEST_P(MaskpurgeBlocked, ReportsTheFailureAfterTheListAndTheTotals) {
  const blocked_case& c = GetParam();
  temp_tree tree;
  tree.file(std::string(c.dir) + "/a.tmp", "a");
  run_options options = vorn_test::unprivileged();
  if (options.asUser) {
    // The user owns the tree and its files, but not the blocked directory.
    tree.openToAll();
    ASSERT_EQ(::chown(tree.root().c_str(), options.uid, options.gid), 0);
  }
  tree.mode(c.dir, c.mode);
  // However the threads share the work, the listing that puts the blocked
  // directory finishes, so ok.tmp goes first.
  for (const char* threads : {"-nt1", "-nt4"}) {
    tree.file("ok.tmp", "ok");
    if (options.asUser) {
      ASSERT_EQ(::chown(tree.path("ok.tmp").c_str(), options.uid, options.gid), 0);
    }
    run_result r = purge(tree, {threads, "*.tmp"}, "y", options);
    if (r.exitCode >= 125) GTEST_SKIP() << "the program cannot be run as an unprivileged user here";
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, promptOf("*.tmp") + "ok.tmp\t2\n\nDeleted: 1\t2\n");
    EXPECT_EQ(r.err, "\n" + c.err + "\n\n");
    EXPECT_FALSE(exists(tree, "ok.tmp"));
  }
  tree.mode(c.dir, 0755);
  EXPECT_TRUE(exists(tree, std::string(c.dir) + "/a.tmp"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, MaskpurgeBlocked,
    testing::Values(
        blocked_case{"ro", 0555,
                     "vorn::FileErrorException [..\\..\\vornlib\\src\\file:305], errorCode=2:\"Permission denied\", "
                     "fileName=\"ro/a.tmp\", message: Can't remove file"},
        blocked_case{"locked", 0,
                     "vorn::FileErrorException [..\\..\\vornlib\\src\\win32\\dirimpl:317], errorCode=2:"
                     "\"Permission denied\", fileName=\"locked/*\", message: Can't find first file\n"
                     "vorn::Exception [..\\..\\vornlib\\src\\win32\\dirimpl:318], message: 5: Permission denied"}));
#endif

}  // namespace
