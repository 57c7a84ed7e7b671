// treecompare run as a user runs it: real trees in a temporary directory, a
// real process, the exact report, errors and exit code, and the exact tree
// it leaves below the difference directory.
#include <support/platform.h>
#include <support/process.h>
#include <support/temp_tree.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <sys/mount.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

using vorn_test::run_options;
using vorn_test::run_result;
using vorn_test::nativePath;
using vorn_test::temp_tree;
using vorn_test::textMode;

std::string report(int added, int deleted, int modified) {
  return textMode("add\t" + std::to_string(added) + "\ndel\t" + std::to_string(deleted) + "\nmod\t" +
                  std::to_string(modified) + "\n");
}

run_result compare(const temp_tree& tree, const std::vector<std::string>& args, run_options options = {}) {
  if (options.cwd.empty()) options.cwd = tree.root();
  return vorn_test::runProgram(TREECOMPARE_BIN, args, options);
}

std::string contentOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Everything below root, by relative path: "/" for a directory, "=" and the
// bytes for a file, "->" and the target for a link. Empty when root is absent.
using snapshot = std::map<std::string, std::string>;

snapshot snap(const std::string& root) {
  snapshot s;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root))) return s;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (it->is_symlink()) {
      s[rel] = "->" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      s[rel] = "/";
    } else {
      s[rel] = "=" + contentOf(it->path());
    }
  }
  return s;
}

std::string show(const snapshot& s) {
  std::string out;
  for (const auto& [path, what] : s) out += "  " + path + " " + testing::PrintToString(what.substr(0, 40)) + "\n";
  return out;
}

void expectTree(const std::string& root, const snapshot& want) {
  const snapshot got = snap(root);
  EXPECT_TRUE(got == want) << "got:\n" << show(got) << "want:\n" << show(want);
}

class TreecompareThreads : public testing::TestWithParam<int> {
 protected:
  std::string threads() const { return "-nt" + std::to_string(GetParam()); }
};

// Old and new trees with one of every kind of difference, and a few equal
// files, some of them large enough to take several blocks.
void makeEveryCase(temp_tree& tree) {
  const std::string big(3 << 20, 'b');
  std::string bigChanged = big;
  bigChanged[(3 << 20) - 7] = 'c';  // in the last block
  for (const char* side : {"old", "new"}) {
    const std::string s = side;
    tree.file(s + "/equal.txt", "the same\n");
    tree.file(s + "/empty", "");
    tree.file(s + "/common/deep/equal", "same too");
    tree.file(s + "/big-equal", big);
    tree.dir(s + "/both-empty");
  }
  tree.file("new/only-new.txt", "new file\n");
  tree.file("new/common/deep/only-new", "deep new");
  tree.file("old/only-old.txt", "old file\n");
  tree.file("old/gone/gone.txt", "in a directory only the old tree has");
  tree.dir("new/new-empty");
  tree.dir("old/old-tree/a/b");
  tree.file("old/changed.txt", "abcdef");
  tree.file("new/changed.txt", "abcXef");
  tree.file("old/common/deep/resized", "short");
  tree.file("new/common/deep/resized", "much longer now");
  tree.file("old/big-changed", big);
  tree.file("new/big-changed", bigChanged);
  tree.file("old/grows", std::string(1 << 20, 'g'));
  tree.file("new/grows", std::string((1 << 20) + 1, 'g'));
  // A name that is a file on one side and a directory on the other.
  tree.file("old/was-file", "file");
  tree.file("new/was-file/inside", "now a directory");
  tree.file("old/was-dir/inner/x", "x");
  tree.file("new/was-dir", "now a file");
  // Names are compared byte for byte: a change of case is another file.
  tree.file("old/Case", "c");
  tree.file("new/case", "c");
}

snapshot everyCaseDiff() {
  std::string bigChanged(3 << 20, 'b');
  bigChanged[(3 << 20) - 7] = 'c';
  return {{"add", "/"},
          {"add/only-new.txt", "=new file\n"},
          {"add/common", "/"},
          {"add/common/deep", "/"},
          {"add/common/deep/only-new", "=deep new"},
          {"add/new-empty", "/"},
          {"add/was-file", "/"},
          {"add/was-file/inside", "=now a directory"},
          {"add/was-dir", "=now a file"},
          {"add/case", "=c"},
          {"del", "/"},
          {"del/only-old.txt", "=old file\n"},
          {"del/gone", "/"},
          {"del/gone/gone.txt", "=in a directory only the old tree has"},
          {"del/old-tree", "/"},
          {"del/old-tree/a", "/"},
          {"del/old-tree/a/b", "/"},
          {"del/was-file", "=file"},
          {"del/was-dir", "/"},
          {"del/was-dir/inner", "/"},
          {"del/was-dir/inner/x", "=x"},
          {"del/Case", "=c"},
          {"mod", "/"},
          {"mod/changed.txt", "=abcXef"},
          {"mod/common", "/"},
          {"mod/common/deep", "/"},
          {"mod/common/deep/resized", "=much longer now"},
          {"mod/big-changed", "=" + bigChanged},
          {"mod/grows", "=" + std::string((1 << 20) + 1, 'g')}};
}

TEST_P(TreecompareThreads, CopiesExactlyTheDifferencesOfTheTwoTrees) {
  temp_tree tree;
  makeEveryCase(tree);
  run_result r = compare(tree, {threads(), "old", "new", "diff"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, report(5, 5, 4));
  expectTree(tree.path("diff"), everyCaseDiff());
}

TEST_P(TreecompareThreads, ReplacesTargetsThatExistAlready) {
  temp_tree tree;
  makeEveryCase(tree);
  tree.file("diff/mod/changed.txt", "a stale copy that is longer than the new one");
  tree.file("diff/add/only-new.txt", "");
  tree.file("diff/add/unrelated", "stays");
  snapshot want = everyCaseDiff();
  want["add/unrelated"] = "=stays";
  // Given with trailing separators, the directories name the same trees.
  run_result r = compare(tree, {threads(), "old/", "new//", "diff/"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, report(5, 5, 4));
  expectTree(tree.path("diff"), want);
}

TEST_P(TreecompareThreads, IdenticalTreesMakeNothing) {
  temp_tree tree;
  for (const char* side : {"old", "new"}) {
    tree.file(std::string(side) + "/a/b/c", "c");
    tree.file(std::string(side) + "/top", std::string(1 << 21, 't'));
    tree.dir(std::string(side) + "/empty/dirs");
  }
  run_result r = compare(tree, {threads(), "old", "new", "out/diff"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, report(0, 0, 0));
  EXPECT_FALSE(fs::exists(tree.path("out")));

  // A tree compared with itself, and two empty trees.
  tree.dir("e1");
  tree.dir("e2");
  for (auto args : {std::vector<std::string>{threads(), "old", "old", "d"},
                    std::vector<std::string>{threads(), "e1", "e2", "d"}}) {
    r = compare(tree, args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, report(0, 0, 0));
    EXPECT_FALSE(fs::exists(tree.path("d")));
  }
}

TEST_P(TreecompareThreads, AMissingTreeGivesTheZeroReportTheListingsErrorAndMakesNothing) {
  temp_tree tree;
  tree.file("new/a", "a");
  tree.file("new/sub/b", "b");
  // The system's own code and text of a missing directory: on Win32 its
  // path is not found.
#ifdef _WIN32
  char* text = nullptr;
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                                 ERROR_PATH_NOT_FOUND, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string cause = "3: " + std::string(text, n);
  LocalFree(text);
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
#else
  const std::string cause = "2: No such file or directory";
#endif
  const std::string listing = textMode(
      "\nvorn::FileErrorException [..\\..\\vornlib\\src\\win32\\dirimpl:317], errorCode=45:"
      "\"No such file or directory\", fileName=\"" + nativePath("nowhere/*") + "\", message: Can't find first file\n"
      "vorn::Exception [..\\..\\vornlib\\src\\win32\\dirimpl:318], message: " + cause + "\n"
      // The collected text's own line end, then main's.
      "\n");
  for (auto args : {std::vector<std::string>{threads(), "nowhere", "new", "diff"},
                    std::vector<std::string>{threads(), "new", "nowhere", "diff"}}) {
    run_result r = compare(tree, args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, report(0, 0, 0));
    EXPECT_EQ(r.err, listing);
    EXPECT_FALSE(fs::exists(tree.path("diff")));
  }
}

// On Win32 a backslash separates: it is never a byte of a name.
#ifndef _WIN32
TEST_P(TreecompareThreads, TakesABackslashForAByteOfAName) {
  temp_tree tree;
  tree.file("old/d\\/x", "in the directory d\\");
  tree.file("new/d\\/x", "changed in the directory d\\");
  tree.file("old/d\\x", "beside it");
  tree.file("new/d\\x", "beside it");
  tree.file("new/e\\/f\\g", "new");
  run_result r = compare(tree, {threads(), "old", "new", "di\\ff"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, report(1, 0, 1));
  expectTree(tree.path("di\\ff"), {{"add", "/"},
                                    {"add/e\\", "/"},
                                    {"add/e\\/f\\g", "=new"},
                                    {"mod", "/"},
                                    {"mod/d\\", "/"},
                                    {"mod/d\\/x", "=changed in the directory d\\"}});
}
#endif

TEST_P(TreecompareThreads, TakesTheCurrentDirectoryForAnEmptyArgument) {
  temp_tree tree;
  tree.file("old/kept", "k");
  tree.file("old/sub/gone", "g");
  tree.file("new/kept", "k");
  tree.file("new/sub/came", "c");
  run_options inOld;
  inOld.cwd = tree.path("old");
  run_result r = compare(tree, {threads(), "", "../new", "../diff"}, inOld);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, report(1, 1, 0));
  expectTree(tree.path("diff"),
             {{"add", "/"}, {"add/sub", "/"}, {"add/sub/came", "=c"}, {"del", "/"}, {"del/sub", "/"},
              {"del/sub/gone", "=g"}});

  run_options inDiff;
  inDiff.cwd = tree.path("out");
  tree.dir("out");
  r = compare(tree, {threads(), "../old", "../new", ""}, inDiff);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, report(1, 1, 0));
  expectTree(tree.path("out"),
             {{"add", "/"}, {"add/sub", "/"}, {"add/sub/came", "=c"}, {"del", "/"}, {"del/sub", "/"},
              {"del/sub/gone", "=g"}});
}

// Win32 trees hold no symbolic links or special files.
#ifndef _WIN32
TEST_P(TreecompareThreads, ComparesAndCopiesALinkAsTheFileItNames) {
  temp_tree tree;
  tree.file("targets/same", "same content");
  tree.file("targets/other", "other content");
  tree.file("old/plain-vs-link", "same content");
  tree.link("new/plain-vs-link", "../targets/same");
  tree.link("old/retargeted", "../targets/same");
  tree.link("new/retargeted", "../targets/other");
  tree.link("old/link-equal", "../targets/same");
  tree.file("new/link-equal", "same content");
  tree.link("new/only-new-link", "../targets/other");
  run_result r = compare(tree, {threads(), "old", "new", "diff"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, report(1, 0, 1));
  expectTree(tree.path("diff"), {{"add", "/"},
                                 {"add/only-new-link", "=other content"},
                                 {"mod", "/"},
                                 {"mod/retargeted", "=other content"}});
}

TEST_P(TreecompareThreads, SkipsSpecialFilesAndLinksToDirectoriesWithoutAWord) {
  temp_tree tree;
  tree.file("old/a", "a");
  tree.file("new/a", "A");
  tree.file("new/sub/x", "x");
  tree.dir("old/sub");
  for (const char* fifo : {"old/fifo", "new/fifo", "new/only-new-fifo"}) {
    ASSERT_EQ(::mkfifo(tree.path(fifo).c_str(), 0644), 0);
  }
  tree.link("new/dir-link", "sub");  // only in the new tree
  tree.link("old/dir-link", "..");   // and one in both
  tree.link("new/up", "..");
  run_options options;
  options.timeoutSeconds = 30;
  run_result r = compare(tree, {threads(), "old", "new", "diff"}, options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, report(1, 0, 1));
  expectTree(tree.path("diff"), {{"add", "/"}, {"add/sub", "/"}, {"add/sub/x", "=x"}, {"mod", "/"}, {"mod/a", "=A"}});
}

#endif

TEST_P(TreecompareThreads, TellsASizeThatDiffersByAMultipleOf4GiBFromAnEqualOne) {
  temp_tree tree;
  tree.file("old/big", "hello");
  fs::resize_file(tree.path("old/big"), (4ull << 30) + 5);  // sparse: nothing is stored
  tree.file("new/big", "hello");
  run_result r = compare(tree, {threads(), "old", "new", "diff"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, report(0, 0, 1));
  expectTree(tree.path("diff"), {{"mod", "/"}, {"mod/big", "=hello"}});
}

#ifndef _WIN32
// Runs the program from /bin/sh: `before` comes ahead of the program's exec
// in the script, `after` behind it (a redirection).
run_result compareInShell(const temp_tree& tree, const std::string& before, const std::string& after,
                          const std::vector<std::string>& args) {
  std::vector<std::string> shArgs{"-c", before + "exec \"$0\" \"$@\"" + after, TREECOMPARE_BIN};
  shArgs.insert(shArgs.end(), args.begin(), args.end());
  run_options options;
  options.cwd = tree.root();
  return vorn_test::runProgram("/bin/sh", shArgs, options);
}
#endif

// Runs the program with standard output sent to the file at `relative` (a
// path with '/' below the tree): by the shell's redirection on POSIX, by the
// runner on Win32, which has no shell to run.
run_result compareWritingTo(const temp_tree& tree, const std::string& relative,
                            const std::vector<std::string>& args) {
#ifdef _WIN32
  run_options options;
  options.outFile = tree.path(relative);
  return compare(tree, args, options);
#else
  return compareInShell(tree, "", " > " + relative, args);
#endif
}

TEST_P(TreecompareThreads, NeverCopiesItsOwnReport) {
  temp_tree tree;
  tree.file("old/a", "a");
  tree.file("new/a", "a");
  tree.file("new/b", "b");
  run_result r = compareWritingTo(tree, "new/report", {threads(), "old", "new", "diff"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, textMode(nativePath("new/report") + ": not read, it is the file standard output writes to\n"));
  EXPECT_EQ(contentOf(tree.path("new/report")), report(1, 0, 0));
  expectTree(tree.path("diff"), {{"add", "/"}, {"add/b", "=b"}});
}

// A report written where a copy would go is kept; the copy is not made and
// not counted, the other copies are.
TEST_P(TreecompareThreads, NeverReplacesItsOwnReport) {
  temp_tree tree;
  tree.file("old/a", "a");
  tree.file("new/b", "b");
  tree.file("new/c", "c");
  tree.dir("diff/add");
  run_result r = compareWritingTo(tree, "diff/add/b", {threads(), "old", "new", "diff"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, textMode(nativePath("diff/add/b") + ": not replaced, it is the file standard output writes to\n"));
  EXPECT_EQ(contentOf(tree.path("diff/add/b")), report(1, 1, 0));
}

#ifndef _WIN32
// A link standing where a copy goes is replaced by the copy: the file it
// names, the report here, is never written through it.
TEST_P(TreecompareThreads, ACopyTakesThePlaceOfALinkInTheDifferenceTree) {
  temp_tree tree;
  tree.file("old/a", "a");
  tree.file("new/b", "b");
  tree.file("new/c", "c");
  tree.file("outside", "keep me");
  tree.dir("diff/add");
  tree.link("diff/add/b", "../../elsewhere");
  tree.link("diff/add/c", "../../outside");
  run_result r = compareInShell(tree, "", " > elsewhere", {threads(), "old", "new", "diff"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(contentOf(tree.path("elsewhere")), report(2, 1, 0));
  EXPECT_EQ(contentOf(tree.path("outside")), "keep me");
  expectTree(tree.path("diff"), {{"add", "/"}, {"add/b", "=b"}, {"add/c", "=c"}, {"del", "/"}, {"del/a", "=a"}});
}

TEST_P(TreecompareThreads, AReportThatCannotBeWrittenEndsWithExitCodeTwoAfterTheCopies) {
  temp_tree tree;
  tree.file("old/a", "a");
  tree.file("new/b", "b");
  run_result r = compareInShell(tree, "", " > /dev/full", {threads(), "old", "new", "diff"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err,
            "vorn::FileErrorException [..\\..\\vornlib\\src\\file:216], errorCode=52:\"No space left on device\", "
            "fileName=\"(attached to 1)\", message: Can't write to file\n");
  expectTree(tree.path("diff"), {{"add", "/"}, {"add/b", "=b"}, {"del", "/"}, {"del/a", "=a"}});
}
#endif

INSTANTIATE_TEST_SUITE_P(Threads, TreecompareThreads, testing::Values(1, 4));

// A difference directory that overlaps a tree would copy into the tree it
// reads: refused before anything is made. `overlaps` is the tree named, as
// typed (empty: the run is allowed); `out` is all of standard output.
struct overlap_case {
  std::string oldDir, newDir, diffDir;
  std::string overlaps;
  std::string out;
};

std::vector<overlap_case> overlapCases() {
  std::vector<overlap_case> cases{
      {"old", "new", "new", "new", ""},
      // ".." after a name that does not exist yet takes that name off again.
      {"old", "new", "./old//x/../d", "old", ""},
      {"d/add", "new", "d", "d/add", ""},
      {"old", "d/del/n", "d", "d/del/n", ""},
      {"d/add", "d/del/n", "d", "d/add", ""},
      {"new", "new", "diff", "", report(0, 0, 0)},
      {"s/o", "s/n", "s", "", report(0, 0, 1)},
      {"old", "new", "no/such/diff", "", report(2, 1, 0)},
      {"old", "new", "newer", "", report(2, 1, 0)},
  };
#ifdef _WIN32
  cases.push_back({"old", "new", "NEW", "new", ""});
#else
  cases.push_back({"old", "new", "lnk/out", "new", ""});
  cases.push_back({"old", "new", "x/../lnk", "new", ""});
  cases.push_back({"old", "new", "out", "new", ""});  // out/mod leads into new
  // Links that lead nowhere yet: what is made by their names is made where
  // they point.
  cases.push_back({"old", "new", "dang", "old", ""});  // dang/mod leads to old/zz
  cases.push_back({"old", "new", "dl", "old", ""});    // dl leads to old/zz
#endif
  return cases;
}

void PrintTo(const overlap_case& c, std::ostream* os) {
  *os << "old " << c.oldDir << ", new " << c.newDir << ", diff " << c.diffDir;
}

class TreecompareOverlap : public testing::TestWithParam<overlap_case> {};

TEST_P(TreecompareOverlap, RefusesADifferenceDirectoryThatOverlapsATreeBeforeMakingAnything) {
  const overlap_case& c = GetParam();
  temp_tree tree;
  for (const char* side : {"old", "new"}) tree.file(std::string(side) + "/same", "s");
  tree.file("old/gone", "g");
  tree.file("new/add/x", "x");
  tree.file("new/sub/y", "y");
  tree.file("d/add/x", "x");
  tree.file("d/del/n/y", "y");
  tree.file("s/o/f", "1");
  tree.file("s/n/f", "2");
#ifndef _WIN32
  tree.link("lnk", "new");
  tree.link("out/mod", "../new/sub");
  tree.link("dang/mod", "../old/zz");
  tree.link("dl", "old/zz");
#endif
  const snapshot before = snap(tree.root());
  run_result r = compare(tree, {"-nt8", c.oldDir, c.newDir, c.diffDir});
  EXPECT_EQ(r.out, c.out);
  if (c.overlaps.empty()) {
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, textMode(c.diffDir + ": not written, it overlaps " + c.overlaps + "\n"));
    expectTree(tree.root(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, TreecompareOverlap, testing::ValuesIn(overlapCases()));

std::string openFailure(const std::string& path, const std::string& code) {
  return "\nvorn::FileErrorException [..\\..\\vornlib\\src\\file:159], errorCode=" + code + ", fileName=\"" +
         nativePath(path) + "\", message: Can't open file\n";
}



TEST(Treecompare, OnOneThreadWorksInTheFixedOrderUntilTheFirstFailure) {
  // One file and at most one subdirectory per directory: the walk order is
  // then the same whatever order the system lists a directory in.
  temp_tree tree;
  tree.file("old/f0", "only old");
  tree.file("old/d1/f1", "size");
  tree.file("new/d1/f1", "other size");
  tree.file("old/d1/d2/f2", "same size A");
  tree.file("new/d1/d2/f2", "same size B");
  tree.unopenable("old/d1/d2/d3/f3");  // only in the old tree
  tree.file("old/d1/d2/d3/d4/f4", "never reached");
  tree.file("new/n0", "only new");
  tree.dir("new/nd/nd2");
  run_result r = compare(tree, {"-nt1", "old", "new", "diff"});
  EXPECT_EQ(r.exitCode, 2);
  // The old side's directories under del, then the new side's under add,
  // then the old tree's files in walk order; the failure drops the rest.
  EXPECT_EQ(r.out, report(0, 1, 2));
  EXPECT_EQ(r.err, textMode(openFailure("old/d1/d2/d3/f3", temp_tree::unopenableError()) + "\n"));
  expectTree(tree.path("diff"), {{"del", "/"},
                                 {"del/d1", "/"},
                                 {"del/d1/d2", "/"},
                                 {"del/d1/d2/d3", "/"},
                                 {"del/d1/d2/d3/d4", "/"},
                                 {"del/f0", "=only old"},
                                 {"add", "/"},
                                 {"add/nd", "/"},
                                 {"add/nd/nd2", "/"},
                                 {"mod", "/"},
                                 {"mod/d1", "/"},
                                 {"mod/d1/f1", "=other size"},
                                 {"mod/d1/d2", "/"},
                                 {"mod/d1/d2/f2", "=same size B"}});
}

TEST(Treecompare, AFileWhereADirectoryMustBeMadeStopsTheRun) {
  temp_tree tree;
  tree.file("old/x", "x");
  tree.file("new/x", "x");
  tree.file("new/sub/deeper/f", "f");
  tree.file("diff/add", "a file where the directory add must go");
  run_result r = compare(tree, {"-nt1", "old", "new", "diff"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, report(0, 0, 0));
  EXPECT_EQ(r.err,
            textMode("\nvorn::FileErrorException [..\\maintask:31], errorCode=45:\"No such file or directory\", "
                     "fileName=\"" + nativePath("diff/add/sub") + "\", message: Can't make directory\n\n"));
  expectTree(tree.path("diff"), {{"add", "=a file where the directory add must go"}});

  // As the last name of a path it reads as made; the copy into it fails.
  tree.file("old/y", "y");
  tree.file("new/y", "changed");
  tree.file("diff/mod", "in the way");
  r = compare(tree, {"-nt1", "old", "new", "diff"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, report(0, 0, 0));
  EXPECT_NE(r.err.find("message: Can't make directory"), std::string::npos) << r.err;
}

#ifdef _WIN32
// Win32 has no mode bits or file-size limits: a locked file stands for a
// source that may not be read.
TEST(Treecompare, ReadsOnlyWhatItMustAndReportsASourceItMayNotOpen) {
  temp_tree tree;
  tree.file("old/resized", "old, unreadable");
  tree.file("new/resized", "new and longer, readable");
  tree.file("old/secret", "only old");
  tree.dir("diff");
  tree.lock("old/resized");
  // Files of different sizes are copied without the old one being read.
  run_result r = compare(tree, {"-nt2", "old", "new", "diff"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, report(0, 1, 1));
  EXPECT_EQ(r.err, "");

  tree.lock("old/secret");
  r = compare(tree, {"-nt2", "old", "new", "diff"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, textMode(openFailure("old/secret", temp_tree::unopenableError()) + "\n"));
}
#else
TEST(Treecompare, ACopyCutShortLeavesTheEarlierFileOrNothingAndIsNotCounted) {
  temp_tree tree;
  const std::string large(3 << 20, 'L');
  tree.file("new/large", large);
  tree.file("old/changed", std::string(2 << 20, 'o'));
  tree.file("new/changed", std::string(2 << 20, 'n'));
  tree.file("diff/mod/changed", "the earlier copy");
  // 1024 blocks: at least 512 KiB, below every file here.
  for (const char* threads : {"-nt1", "-nt3"}) {
    run_result r = compareInShell(tree, "ulimit -f 1024 && ", "", {threads, "old", "new", "diff"});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.out, report(0, 0, 0));
    const std::string tooLarge = "vorn::FileErrorException [..\\..\\vornlib\\src\\file:216], errorCode=22:"
                                 "\"File too large\", fileName=\"diff/";
    if (std::string(threads) == "-nt1") {
      // The old side's copy to mod comes first and stops the run.
      EXPECT_EQ(r.err, "\n" + tooLarge + "mod/changed\", message: Can't write to file\n\n");
    } else {
      EXPECT_EQ(r.err.substr(0, tooLarge.size() + 1), "\n" + tooLarge) << r.err;
    }
    // No partial file, no stray file beside the targets.
    snapshot got = snap(tree.path("diff"));
    got.erase("add");
    EXPECT_TRUE(got == (snapshot{{"mod", "/"}, {"mod/changed", "=the earlier copy"}})) << show(got);
  }
  // Without the limit the same run copies both.
  run_result r = compare(tree, {"old", "new", "diff"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, report(1, 0, 1));
  expectTree(tree.path("diff"), {{"add", "/"}, {"add/large", "=" + large}, {"mod", "/"},
                                 {"mod/changed", "=" + std::string(2 << 20, 'n')}});
}

TEST(Treecompare, ReadsOnlyWhatItMustAndReportsASourceItMayNotOpen) {
  temp_tree tree;
  tree.file("old/resized", "old, unreadable");
  tree.file("new/resized", "new and longer, readable");
  tree.file("old/secret", "only old, unreadable");
  tree.dir("diff");
  run_options options = vorn_test::unprivileged();
  options.cwd = tree.root();
  tree.openToAll();
  tree.mode("diff", 0777);
  tree.mode("old/resized", 0);
  // Files of different sizes are copied without the old one being read.
  tree.mode("old/secret", 0644);
  run_result r = compare(tree, {"-nt2", "old", "new", "diff"}, options);
  if (r.exitCode >= 125) GTEST_SKIP() << "the program cannot be run as an unprivileged user here";
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, report(0, 1, 1));
  EXPECT_EQ(r.err, "");

  tree.mode("old/secret", 0);
  r = compare(tree, {"-nt2", "old", "new", "diff"}, options);
  if (::geteuid() != 0 && ::access(tree.path("old/secret").c_str(), R_OK) == 0) {
    GTEST_SKIP() << "a file of mode 000 can still be read here";
  }
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, openFailure("old/secret", "2:\"Permission denied\"") + "\n");
}
#endif

// Win32 has no mode bits to refuse a listing with.
#ifndef _WIN32
TEST(Treecompare, ADirectoryItMayNotListStopsTheRunBeforeAnythingIsMade) {
  temp_tree tree;
  tree.file("old/locked/inside", "x");
  tree.file("old/a", "a");
  tree.file("new/b", "b");
  tree.dir("out");
  run_options options = vorn_test::unprivileged();
  options.cwd = tree.root();
  tree.openToAll();
  tree.mode("out", 0777);
  tree.mode("old/locked", 0);
  for (const char* threads : {"-nt1", "-nt4"}) {
    run_result r = compare(tree, {threads, "old", "new", "out/diff"}, options);
    if (r.exitCode >= 125) GTEST_SKIP() << "the program cannot be run as an unprivileged user here";
    if (r.exitCode == 0) GTEST_SKIP() << "a directory of mode 000 can still be listed here";
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, report(0, 0, 0));
    const std::string listing =
        "\nvorn::FileErrorException [..\\..\\vornlib\\src\\win32\\dirimpl:317], errorCode=2:"
        "\"Permission denied\", fileName=\"old/locked/*\", message: Can't find first file\n";
    EXPECT_EQ(r.err.substr(0, listing.size()), listing) << r.err;
    EXPECT_FALSE(fs::exists(tree.path("out/diff")));
  }
}
#endif

#ifndef _WIN32
TEST(Treecompare, ACopyIntoADifferenceDirectoryItMayNotWriteFailsAsItsOpenDoes) {
  temp_tree tree;
  tree.file("old/same", "s");
  tree.file("new/same", "s");
  tree.file("new/b", "b");
  tree.dir("diff");
  run_options options = vorn_test::unprivileged();
  options.cwd = tree.root();
  tree.openToAll();
  tree.mode("diff", 0555);
  run_result r = compare(tree, {"-nt1", "old", "new", "diff"}, options);
  if (r.exitCode >= 125) GTEST_SKIP() << "the program cannot be run as an unprivileged user here";
  if (r.exitCode == 0) GTEST_SKIP() << "a directory of mode 555 can still be written here";
  // add cannot be made, so the copy's open finds no directory to make it in.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, report(0, 0, 0));
  EXPECT_EQ(r.err, openFailure("diff/add/b", "45:\"No such file or directory\"") + "\n");
  expectTree(tree.path("diff"), {});
}

// The process's state letter in /proc, or 0 when it is gone.
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const std::size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

TEST(Treecompare, ADifferenceDirectorySwappedForALinkMidRunGetsNothingMore) {
  // Held at its first copy (stopped as soon as diff/add is there), the run
  // has diff swapped for a link to old; it then goes on.
  constexpr int files = 3000;
  const std::string bytes(1024, 'n');
  for (int attempt = 0; attempt < 5; ++attempt) {
    temp_tree tree;
    tree.file("old/same", "s");
    tree.file("new/same", "s");
    for (int i = 0; i < files; ++i) tree.file("new/f" + std::to_string(i), bytes);
    tree.dir("diff");
    const snapshot oldBefore = snap(tree.path("old"));
    std::atomic<bool> done{false}, swapped{false};
    std::thread swapper([&] {
      const std::string pidFile = tree.path("pid"), add = tree.path("diff/add");
      while (!done) {
        struct stat st;
        std::ifstream in(pidFile);
        pid_t pid = 0;
        if (!(in >> pid) || pid <= 0 || ::lstat(add.c_str(), &st) != 0) continue;
        if (::kill(pid, SIGSTOP) != 0) return;
        while (!done && processState(pid) != 'T' && processState(pid) != 0) std::this_thread::yield();
        swapped = ::rename(tree.path("diff").c_str(), tree.path("diff.real").c_str()) == 0 &&
                  ::symlink("old", tree.path("diff").c_str()) == 0;
        ::kill(pid, SIGCONT);
        return;
      }
    });
    run_result r = compareInShell(tree, "echo $$ > pid.new && mv pid.new pid && ", "", {"-nt1", "old", "new", "diff"});
    done = true;
    swapper.join();
    if (!swapped && r.exitCode == 0) continue;  // the run was over before it could be held
    ASSERT_TRUE(swapped);
    // Nothing went through the link; each counted copy is whole below the
    // directory that was held.
    EXPECT_EQ(snap(tree.path("old")), oldBefore);
    EXPECT_EQ(fs::read_symlink(tree.path("diff")), fs::path("old"));
    const snapshot copies = snap(tree.path("diff.real/add"));
    for (const auto& [rel, what] : copies) EXPECT_EQ(what, "=" + bytes) << rel;
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, report(static_cast<int>(copies.size()), 0, 0));
    // The name no longer leads to the directory held: the copy fails as one
    // into a directory that changed.
    const std::string head = openFailure("diff/add/f", "57:\"Not a directory\"");
    const std::size_t name = head.find("diff/add/f") + std::strlen("diff/add/");
    ASSERT_EQ(r.err.substr(0, name), head.substr(0, name)) << r.err;
    const std::string tail = "\", message: Can't open file\n\n";
    ASSERT_GT(r.err.size(), name + tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
    const std::string failed = r.err.substr(name, r.err.size() - tail.size() - name);
    EXPECT_TRUE(fs::exists(tree.path("new/" + failed))) << failed;
    EXPECT_EQ(copies.count(failed), 0u) << failed;
    std::set<std::string> top;
    for (const auto& e : fs::directory_iterator(tree.root())) top.insert(e.path().filename().string());
    EXPECT_EQ(top, (std::set<std::string>{"diff", "diff.real", "new", "old", "pid"}));
    return;
  }
  FAIL() << "every run ended before it could be held at its first copy";
}

// A second name of a tree's directory that is no link: a bind mount, where
// the system lets the test make one.
struct bind_case {
  std::string source;  // the directory mounted, below the test's tree
  std::string target;  // where
  std::string diffDir;
  std::string overlaps;
};

void PrintTo(const bind_case& c, std::ostream* os) { *os << c.source << " on " << c.target << ", diff " << c.diffDir; }

class TreecompareBindMount : public testing::TestWithParam<bind_case> {};

// Unmounts, whatever the test's end.
class bind_mount {
 public:
  bind_mount(const std::string& source, const std::string& target) : target_(target) {
    mounted_ = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    error_ = errno;
  }
  ~bind_mount() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  int error() const { return error_; }

 private:
  std::string target_;
  bool mounted_ = false;
  int error_ = 0;
};

TEST_P(TreecompareBindMount, RefusesASecondNameOfATreesDirectoryBeforeMakingAnything) {
  const bind_case& c = GetParam();
  temp_tree tree;
  for (const char* side : {"old", "new"}) tree.file(std::string(side) + "/same", "s");
  tree.file("old/gone", "g");
  tree.file("old/inner/kept", "k");
  tree.file("new/inner/kept", "changed");
  tree.file("new/sub/y", "y");
  tree.file("new/b", "b");
  tree.dir(c.target);
  bind_mount mount(tree.path(c.source), tree.path(c.target));
  if (!mount.mounted()) GTEST_SKIP() << "no bind mount here: " << std::strerror(mount.error());
  const snapshot before = snap(tree.root());
  for (const char* threads : {"-nt1", "-nt4"}) {
    run_result r = compare(tree, {threads, "old", "new", c.diffDir});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.diffDir + ": not written, it overlaps " + c.overlaps + "\n");
    expectTree(tree.root(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TreecompareBindMount,
    testing::Values(bind_case{"old/inner", "bdiff", "bdiff", "old"},  // the difference directory
                    bind_case{"new", "bdiff", "bdiff", "new"},        // a tree's root
                    bind_case{"old/inner", "bdiff", "bdiff/x/y", "old"},  // made inside one
                    bind_case{"new/sub", "d/add", "d", "new"},        // a target
                    bind_case{"old", "d/mod", "d", "old"}));
#endif

// Random trees: names with blanks, control bytes, line ends, backslashes and
// bytes above 0x7F; empty and large files; nested and empty directories.
class tree_maker {
 public:
  explicit tree_maker(unsigned seed) : random_(seed) {}

  int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }

  std::string name() {
#ifdef _WIN32
    // The test's own std::filesystem calls take names as UTF-8 there, the
    // programs in the ANSI code page: plain bytes only, and none that
    // Windows forbids or reads as a separator or drive.
    static const std::vector<std::string> parts{"a", "B", "c d", "e t e", "x.txt", "-nt2", "~", "00"};
#else
    static const std::vector<std::string> parts{"a", "B", "c d", "\xe9t\xe9", "x.txt", "-nt2", "\xff",
                                                "00", "back\\", "\\", "c:", "line\nend", "\x01"};
#endif
    return parts[pick(parts.size())] + std::to_string(pick(1000));
  }

  std::string content() {
    const int kind = pick(20);
    const int size = kind == 0 ? 0 : kind == 1 ? (1 << 20) + pick(1 << 19) : pick(3000);
    std::string c(size, '\0');
    for (char& b : c) b = static_cast<char>(random_());
    return c;
  }

 private:
  std::mt19937 random_;
};

struct tree_model {
  std::map<std::string, std::string> files;  // relative path, content
  std::set<std::string> dirs;
};

tree_model modelOf(const std::string& root) {
  tree_model m;
  for (const auto& [rel, what] : snap(root)) {
    if (what == "/") m.dirs.insert(rel);
    else m.files[rel] = what.substr(1);
  }
  return m;
}

// Adds path and every directory above it below the difference directory.
void expect(snapshot& want, const std::string& path, const std::string& what) {
  want[path] = what;
  for (std::size_t at = path.rfind('/'); at != std::string::npos; at = path.rfind('/', at - 1)) {
    want[path.substr(0, at)] = "/";
    if (at == 0) break;
  }
}

// What the difference directory must hold, worked out from the two trees.
snapshot expectedDiff(const tree_model& before, const tree_model& after, int counts[3]) {
  snapshot want;
  counts[0] = counts[1] = counts[2] = 0;
  for (const auto& d : after.dirs) if (!before.dirs.count(d)) expect(want, "add/" + d, "/");
  for (const auto& d : before.dirs) if (!after.dirs.count(d)) expect(want, "del/" + d, "/");
  for (const auto& [f, c] : after.files) {
    auto old = before.files.find(f);
    if (old == before.files.end()) {
      expect(want, "add/" + f, "=" + c);
      ++counts[0];
    } else if (old->second != c) {
      expect(want, "mod/" + f, "=" + c);
      ++counts[2];
    }
  }
  for (const auto& [f, c] : before.files) {
    if (!after.files.count(f)) {
      expect(want, "del/" + f, "=" + c);
      ++counts[1];
    }
  }
  return want;
}

TEST(Treecompare, CopiesWhatAnIndependentComparisonOfRandomTreesFinds) {
  for (unsigned seed : {1u, 2u, 3u}) {
    temp_tree tree;
    tree_maker make(seed);
    std::vector<std::string> dirs{""};
    for (int i = 0; i < 40; ++i) {
      const std::string d = dirs[make.pick(dirs.size())] + make.name() + "/";
      tree.dir("old/" + d);
      dirs.push_back(d);
    }
    std::vector<std::string> files;
    for (int i = 0; i < 300; ++i) {
      const std::string f = dirs[make.pick(dirs.size())] + make.name();
      if (fs::exists(tree.path("old/" + f))) continue;
      tree.file("old/" + f, make.content());
      files.push_back(f);
    }
    fs::copy(tree.path("old"), tree.path("new"), fs::copy_options::recursive);

    // Changes on both sides; each one only where its path is still there.
    for (int i = 0; i < 120; ++i) {
      const std::string side = make.pick(4) == 0 ? "old/" : "new/";
      const std::string f = files[make.pick(files.size())];
      const std::string d = dirs[1 + make.pick(dirs.size() - 1)];
      const fs::path file = tree.path(side + f);
      std::error_code ec;
      const bool isFile = fs::is_regular_file(fs::symlink_status(file, ec));
      const bool isDir = fs::is_directory(fs::symlink_status(tree.path(side + d), ec));
      switch (make.pick(8)) {
        case 0: if (isFile) fs::remove(file); break;
        case 1: if (isFile) {  // one byte, same size
          std::string c = contentOf(file);
          if (!c.empty()) {
            c[make.pick(c.size())] ^= 0x20;
            tree.file(side + f, c);
          }
        } break;
        case 2: if (isFile) tree.file(side + f, contentOf(file) + "more"); break;
        case 3: if (isFile) {  // a file becomes a directory
          fs::remove(file);
          tree.file(side + f + "/inside", make.content());
        } break;
        case 4: if (isDir) fs::remove_all(tree.path(side + d)); break;
        case 5: if (isDir) tree.dir(side + d + make.name() + "/empty/deeper"); break;
        case 6: if (isDir) tree.file(side + d + make.name(), make.content()); break;
        case 7: if (isDir) {  // a directory becomes a file
          fs::remove_all(tree.path(side + d));
          tree.file(side + d.substr(0, d.size() - 1), make.content());
        } break;
      }
    }

    int counts[3];
    const snapshot want = expectedDiff(modelOf(tree.path("old")), modelOf(tree.path("new")), counts);
    ASSERT_GT(want.size(), 50u);
    for (const char* threads : {"-nt1", "-nt3", "-nt8"}) {
      const std::string diff = std::string("diff") + threads;
      run_result r = compare(tree, {threads, "old", "new", diff});
      EXPECT_EQ(r.exitCode, 0) << "seed " << seed << " " << threads;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, report(counts[0], counts[1], counts[2]));
      const snapshot got = snap(tree.path(diff));
      EXPECT_TRUE(got == want) << "seed " << seed << " " << threads << "\n" << show(got) << "want:\n" << show(want);
    }
  }
}

}  // namespace
