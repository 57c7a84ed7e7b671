// Runs in which a second actor changes the tree while the program works in
// it: a directory is turned into a link to one outside the tree, the chosen
// link is pointed at another file, the chosen file grows. Whatever the actor
// does, nothing outside the tree is touched, no file gets another's bytes
// and no line written to a file is lost.
#include <support/process.h>
#include <support/temp_tree.h>

#include <gtest/gtest.h>

// Links, renames and appends while a program runs: POSIX trees only.
#ifndef _WIN32

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

namespace {

namespace fs = std::filesystem;
using vorn_test::run_options;
using vorn_test::run_result;
using vorn_test::temp_tree;

// The programs of a sanitizer build run several times slower; the link and
// append races are caught within fewer runs there too.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int linkRuns = 80;
constexpr int appendRuns = 40;
#else
constexpr int linkRuns = 200;
constexpr int appendRuns = 150;
#endif
// A directory race is met in nearly every run; each run on a tree of its own.
constexpr int swapRuns = 3;
constexpr int dirCount = 60;
constexpr int filesPerDir = 20;

const std::string treeBytes = "tree\r\n";

std::string dirName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "d%04d", i);
  return name;
}

std::string fileName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "f%02d.del", i);
  return name;
}

std::string sentinelBytes(int i) { return "sentinel " + std::to_string(i) + "\r\n"; }

void writeFile(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot make " + path);
  const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (::close(fd) != 0 || !whole) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below dir, links not followed, with its kind and, for files,
// its bytes.
std::map<std::string, std::string> entries(const std::string& dir) {
  std::map<std::string, std::string> all;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().lexically_relative(dir).string();
    if (e.is_symlink()) {
      all[name] = "link to " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      all[name] = "dir";
    } else {
      all[name] = "file " + readFile(e.path().string());
    }
  }
  return all;
}

// The bytes of every regular file below dir, links not followed.
std::vector<std::string> filesBelow(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.symlink_status().type() == fs::file_type::regular) files.push_back(readFile(e.path().string()));
  }
  return files;
}

// A thread of the test that changes the tree until it goes out of scope.
class actor {
 public:
  explicit actor(std::function<void(const std::atomic<bool>&)> work)
      : thread_([this, work = std::move(work)] { work(stop_); }) {}
  ~actor() {
    stop_ = true;
    thread_.join();
  }
  actor(const actor&) = delete;
  actor& operator=(const actor&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The directory goes aside, to its name with aside appended, and a link to
// target takes its name. On Linux both happen at once (the link is made
// aside and the two are exchanged), so that the name is never missing: a
// program that finds nothing there stops, and would hide what it does with
// the links that follow.
void turnIntoLink(const std::string& dir, const std::string& target, const char* aside) {
  const std::string moved = dir + aside;
#ifdef __linux__
  ::symlink(target.c_str(), moved.c_str());
  ::renameat2(AT_FDCWD, moved.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE);
#else
  ::rename(dir.c_str(), moved.c_str());
  ::symlink(target.c_str(), dir.c_str());
#endif
}

// The work of an actor that turns the directories of a tree into links to
// target, in the order in which the tree lists them. It starts when the
// program first opens the tree, which is when its walk lists it, however
// long the program takes to start (a sanitizer build starts slowly): the
// links then come just before or while the walk and the work on the files
// reach each directory. Without inotify it starts at once.
class link_swapper {
 public:
  link_swapper(const std::string& tree, std::string target) : target_(std::move(target)) {
    for (const auto& e : fs::directory_iterator(tree)) dirs_.push_back(e.path().string());
#ifdef __linux__
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0 || ::inotify_add_watch(fd_, tree.c_str(), IN_OPEN | IN_ONLYDIR) < 0) {
      throw std::runtime_error("cannot watch " + tree);
    }
#endif
  }
  ~link_swapper() {
    if (fd_ >= 0) ::close(fd_);
  }
  link_swapper(const link_swapper&) = delete;
  link_swapper& operator=(const link_swapper&) = delete;

  void operator()(const std::atomic<bool>& stop) const {
    pollfd opened{fd_, POLLIN, 0};
    while (fd_ >= 0 && ::poll(&opened, 1, 10) <= 0) {
      if (stop) return;
    }
    for (std::size_t i = 0; i < dirs_.size() && !stop; ++i) turnIntoLink(dirs_[i], target_, ".x");
  }

 private:
  std::vector<std::string> dirs_;
  std::string target_;
  int fd_ = -1;
};

// root/<tree>/dNNNN/fNN.del, and root/sentinel beside it holding files of
// the same names with bytes of their own.
struct swap_fixture {
  temp_tree root;
  std::string tree;
  std::map<std::string, std::string> sentinel;

  explicit swap_fixture(const std::string& treeDir) : tree(root.path(treeDir)) {
    root.dir(treeDir);
    root.dir("sentinel");
    for (int f = 0; f < filesPerDir; ++f) {
      writeFile(root.path("sentinel/" + fileName(f)), sentinelBytes(f));
      sentinel[fileName(f)] = "file " + sentinelBytes(f);
    }
    for (int d = 0; d < dirCount; ++d) {
      const std::string dir = tree + "/" + dirName(d);
      if (::mkdir(dir.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + dir);
      for (int f = 0; f < filesPerDir; ++f) writeFile(dir + "/" + fileName(f), treeBytes);
    }
  }

  // Turns the directories of the tree into links to ../sentinel.
  link_swapper swapper() const { return link_swapper(tree, "../sentinel"); }
};

// The end of a run that may have lost the race or met a link it refused:
// exit 0 with nothing on standard error, or exit 2 with failures whose
// messages are all among the refusals.
testing::AssertionResult endsWonOrRefused(const run_result& r) {
  if (r.exitCode == 0 && r.err.empty()) return testing::AssertionSuccess();
  if (r.exitCode != 2 || r.err.size() < 3 || r.err[0] != '\n' || r.err.substr(r.err.size() - 2) != "\n\n") {
    return testing::AssertionFailure() << "exit " << r.exitCode << ", signal " << r.signal << ", err:\n" << r.err;
  }
  static const std::set<std::string> refusals{"Can't find first file", "Can't open file", "Can't remove file",
                                              "Can't make directory"};
  // "\n" chain "\n" for each failure, then main's "\n"; the first line of a
  // chain is the failure, the lines after it its causes.
  const std::string chains = r.err.substr(1, r.err.size() - 3);
  for (std::size_t at = 0; at <= chains.size();) {
    std::size_t end = chains.find("\n\n", at);
    if (end == std::string::npos) end = chains.size();
    const std::string failure = chains.substr(at, std::min(chains.find('\n', at), end) - at);
    at = end + 2;
    const std::size_t m = failure.find("message: ");
    if (m == std::string::npos || refusals.count(failure.substr(m + 9)) == 0) {
      return testing::AssertionFailure() << "unexpected failure: " << failure;
    }
  }
  return testing::AssertionSuccess();
}

// ---- a directory turned into a link to one outside the tree ----

TEST(DirectoryTurnedIntoALink, MaskpurgeDeletesNothingOutsideTheTree) {
  const std::string prompt = "Delete\n\t*.del\n? (Y/N) \n";
  for (int run = 0; run < swapRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    swap_fixture f("tree");
    run_result r;
    {
      link_swapper swapper = f.swapper();
      actor swapping([&](const std::atomic<bool>& stop) { swapper(stop); });
      run_options options;
      options.cwd = f.tree;
      options.input = "y";
      r = vorn_test::runProgram(MASKPURGE_BIN, {"-nt4", "*.del"}, options);
    }
    EXPECT_EQ(entries(f.root.path("sentinel")), f.sentinel);
    EXPECT_TRUE(endsWonOrRefused(r));
    // One line a deleted file, then the totals: as many as left the tree.
    const std::size_t totals = r.out.rfind("\nDeleted: ");
    ASSERT_EQ(r.out.rfind(prompt, 0), 0u) << r.out;
    ASSERT_NE(totals, std::string::npos) << r.out;
    int listed = 0;
    for (std::size_t i = prompt.size(); i < totals; ++i) listed += r.out[i] == '\n';
    const int gone = dirCount * filesPerDir - static_cast<int>(filesBelow(f.tree).size());
    EXPECT_EQ(r.out.substr(totals), "\nDeleted: " + std::to_string(gone) + "\t" +
                                        std::to_string(gone * treeBytes.size()) + "\n");
    EXPECT_EQ(listed, gone);
  }
}

TEST(DirectoryTurnedIntoALink, LinefixRewritesNothingOutsideTheTree) {
  for (int run = 0; run < swapRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    swap_fixture f("tree");
    run_result r;
    {
      link_swapper swapper = f.swapper();
      actor swapping([&](const std::atomic<bool>& stop) { swapper(stop); });
      run_options options;
      options.cwd = f.tree;
      r = vorn_test::runProgram(LINEFIX_BIN, {"-nt4", "u", "*.del"}, options);
    }
    EXPECT_EQ(entries(f.root.path("sentinel")), f.sentinel);
    EXPECT_TRUE(endsWonOrRefused(r));
    // The count is that of the files of the tree that were converted.
    int converted = 0, others = 0;
    const std::vector<std::string> files = filesBelow(f.tree);
    for (const std::string& bytes : files) {
      if (bytes == "tree\n") {
        ++converted;
      } else if (bytes != treeBytes) {
        ++others;
      }
    }
    EXPECT_EQ(files.size(), static_cast<std::size_t>(dirCount * filesPerDir));
    EXPECT_EQ(others, 0);
    EXPECT_EQ(r.out, "\nProcessed: " + std::to_string(converted) + "\n");
  }
}

TEST(DirectoryTurnedIntoALink, TreecompareWritesNothingOutsideTheDifferenceDirectory) {
  // Every directory of new/ becomes a link to ../sentinel while the walk
  // lists new/ and the copies read it; every directory made under diff/add
  // becomes a link to outside/ as soon as it is there.
  for (int run = 0; run < swapRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    swap_fixture f("new");
    f.root.dir("old");
    f.root.dir("outside");
    const std::string add = f.root.path("diff/add");
    run_result r;
    {
      link_swapper swapper = f.swapper();
      actor sources([&](const std::atomic<bool>& stop) { swapper(stop); });
      actor targets([&](const std::atomic<bool>& stop) {
        std::vector<bool> done(dirCount, false);
        while (!stop) {
          for (int d = 0; d < dirCount && !stop; ++d) {
            const std::string dir = add + "/" + dirName(d);
            struct stat st;
            if (done[d] || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            turnIntoLink(dir, "../../outside", ".y");
            done[d] = true;
          }
        }
      });
      run_options options;
      options.cwd = f.root.root();
      r = vorn_test::runProgram(TREECOMPARE_BIN, {"-nt4", "old", "new", "diff"}, options);
    }
    EXPECT_EQ(entries(f.root.path("sentinel")), f.sentinel);
    EXPECT_EQ(entries(f.root.path("outside")), (std::map<std::string, std::string>{}));
    EXPECT_EQ(entries(f.root.path("old")), (std::map<std::string, std::string>{}));
    std::set<std::string> top;
    for (const auto& e : fs::directory_iterator(f.root.root())) top.insert(e.path().filename().string());
    top.erase("diff");
    EXPECT_EQ(top, (std::set<std::string>{"new", "old", "outside", "sentinel"}));
    EXPECT_TRUE(endsWonOrRefused(r));
    // Each counted copy stands below diff/ with the bytes of a file of new/.
    int copies = 0, others = 0;
    if (fs::exists(f.root.path("diff"))) {
      for (const std::string& bytes : filesBelow(f.root.path("diff"))) {
        ++copies;
        others += bytes != treeBytes;
      }
    }
    EXPECT_EQ(others, 0);
    EXPECT_EQ(r.out, "add\t" + std::to_string(copies) + "\ndel\t0\nmod\t0\n");
  }
}

// ---- the chosen link pointed at another file during the conversion ----

TEST(ChosenLinkRepointed, LinefixWritesEachFileOnlyItsOwnText) {
  // link.txt names A.dat or B.dat, and always one of them: the other actor
  // makes a new link and renames it over link.txt, again and again. Files of
  // some size keep the conversion going long enough for the link to change
  // during it even when the actor is slowed down by a busy machine.
  std::string a, b;
  for (int i = 0; i < 60000; ++i) a += "a\r\n";
  for (int i = 0; i < 40000; ++i) b += "b\r\n";
  auto toLf = [](const std::string& crLf) {
    std::string lf;
    for (char c : crLf) {
      if (c != '\r') lf += c;
    }
    return lf;
  };
  const std::string aLf = toLf(a), bLf = toLf(b);
  temp_tree tree;
  tree.link("link.txt", "A.dat");
  const std::string link = tree.path("link.txt"), fresh = tree.path("link.new");
  int bad = 0;
  std::string first;
  {
    actor repointer([&](const std::atomic<bool>& stop) {
      for (bool toB = true; !stop; toB = !toB) {
        ::symlink(toB ? "B.dat" : "A.dat", fresh.c_str());
        ::rename(fresh.c_str(), link.c_str());
      }
    });
    run_options options;
    options.cwd = tree.root();
    for (int run = 0; run < linkRuns; ++run) {
      writeFile(tree.path("A.dat"), a);
      writeFile(tree.path("B.dat"), b);
      const run_result r = vorn_test::runProgram(LINEFIX_BIN, {"-nt1", "u", "link.txt"}, options);
      const std::string nowA = readFile(tree.path("A.dat")), nowB = readFile(tree.path("B.dat"));
      const int converted = (nowA == aLf) + (nowB == bLf);
      const bool oneFailure = r.exitCode == 2 && r.err.size() > 2 && r.err[0] == '\n' &&
                              r.err.find("\n\n") == r.err.size() - 2;
      const bool ok = (nowA == a || nowA == aLf) && (nowB == b || nowB == bLf) && converted <= 1 &&
                      r.out == "\nProcessed: " + std::to_string(converted) + "\n" &&
                      ((r.exitCode == 0 && r.err.empty()) || oneFailure);
      if (!ok && bad++ == 0) {
        first = "run " + std::to_string(run) + ": exit " + std::to_string(r.exitCode) + ", out \"" + r.out +
                "\", err \"" + r.err + "\", A.dat " +
                (nowA == a ? "as it was" : nowA == aLf ? "converted" : "holds " + nowA.substr(0, 12) + "...") +
                ", B.dat " +
                (nowB == b ? "as it was" : nowB == bLf ? "converted" : "holds " + nowB.substr(0, 12) + "...");
      }
    }
  }
  EXPECT_EQ(bad, 0) << "runs of " << linkRuns << " that went wrong; the first: " << first;
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(tree.root())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"A.dat", "B.dat", "link.txt"}));
}

// ---- the chosen file appended to during the conversion ----

TEST(ChosenFileAppendedTo, LinefixLosesNoLine) {
  // log.txt starts with lines 1 to 1000; the other actor appends the lines
  // after them one at a time, each with an open, a write and a close.
  constexpr int firstAppended = 1001;
  constexpr int lastAllowed = 20000;  // stays far below linefix's size limit
  auto line = [](int n) { return "line " + std::to_string(n) + "\r\n"; };
  temp_tree tree;
  std::string start;
  for (int n = 1; n < firstAppended; ++n) start += line(n);
  const std::string log = tree.path("log.txt");
  writeFile(log, start);
  std::atomic<int> last{firstAppended - 1};
  std::atomic<int> appendFailures{0};
  int runs = 0, bad = 0;
  std::string first;
  {
    actor appender([&](const std::atomic<bool>& stop) {
      // A writer's open looks the name up before it asks for the file; a
      // rename that falls between the two, while the writer is held up
      // there, is seen by nobody (the window the rewrite leaves). A writer
      // of real-time priority is not held up there by the machine's other
      // work; without the right to it the test runs as it can.
      sched_param realTime{};
      realTime.sched_priority = 1;
      ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &realTime);
      for (int n = firstAppended; !stop && n <= lastAllowed; ++n) {
        const std::string bytes = line(n);
        const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
          ++appendFailures;
        }
        if (fd >= 0) ::close(fd);
        last = n;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
    run_options options;
    options.cwd = tree.root();
    for (; runs < appendRuns && last < lastAllowed; ++runs) {
      const run_result r = vorn_test::runProgram(LINEFIX_BIN, {"u", "log.txt"}, options);
      const bool ok =
          (r.exitCode == 0 && r.err.empty() && (r.out == "\nProcessed: 1\n" || r.out == "\nProcessed: 0\n")) ||
          (r.exitCode == 2 &&
           r.err.find("fileName=\"log.txt\", message: File changed while it was read\n") != std::string::npos);
      if (!ok && bad++ == 0) {
        first = "run " + std::to_string(runs) + ": exit " + std::to_string(r.exitCode) + ", out \"" + r.out +
                "\", err \"" + r.err + "\"";
      }
    }
  }
  EXPECT_EQ(bad, 0) << "runs of " << runs << " that went wrong; the first: " << first;
  EXPECT_EQ(appendFailures, 0);
  // Every line once, in CR LF or LF form.
  const std::string bytes = readFile(log);
  std::vector<int> seen(static_cast<std::size_t>(last) + 1, 0);
  int strange = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t lf = bytes.find('\n', at);
    if (lf == std::string::npos) lf = bytes.size();
    std::string text = bytes.substr(at, lf - at);
    at = lf + 1;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    const int n = text.rfind("line ", 0) == 0 ? std::atoi(text.c_str() + 5) : 0;
    if (n < 1 || n > last || line(n) != text + "\r\n") {
      ++strange;
    } else {
      ++seen[static_cast<std::size_t>(n)];
    }
  }
  int missing = 0, twice = 0;
  for (int n = 1; n <= last; ++n) {
    missing += seen[static_cast<std::size_t>(n)] == 0;
    twice += seen[static_cast<std::size_t>(n)] > 1;
  }
  EXPECT_EQ(missing, 0) << "of " << last << " lines, " << last - (firstAppended - 1) << " of them appended in "
                        << runs << " runs";
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(strange, 0);
}

}  // namespace

#endif
