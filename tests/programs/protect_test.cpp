// What the programs must never write through or destroy: links planted in
// the difference tree, targets the user may not write, the files standard
// output and standard error write to, and files the user may not remove.
#include <support/process.h>
#include <support/temp_tree.h>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifndef _WIN32
namespace fs = std::filesystem;

using vorn_test::run_options;
using vorn_test::run_result;
using vorn_test::sortedLines;
using vorn_test::temp_tree;

using files = std::vector<std::pair<std::string, std::string>>;

// Builds the whole text treecompare is expected to print on standard output, so report(1, 0, 0)
// gives "add\t1\ndel\t0\nmod\t0\n". The tests compare it for equality, so tabs, order and the last
// newline all count.
std::string report(int added, int deleted, int modified) {
  return "add\t" + std::to_string(added) + "\ndel\t" + std::to_string(deleted) + "\nmod\t" +
         std::to_string(modified) + "\n";
}

// Binary mode keeps every CR, which the line ending cases depend on. A file that cannot be opened
// gives an empty string, just as an empty file does.
std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Everything below root by relative path: "/" for a directory, "->" and the
// target for a link, "=" and the bytes for a file.
std::map<std::string, std::string> snap(const std::string& root) {
  std::map<std::string, std::string> s;
  std::error_code ec;
  // The error code overloads end the walk instead of throwing, so a root that does not exist gives
  // an empty map, as an empty directory does. The iterator does not descend into linked
  // directories by default.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    // The link test has to come first: is_directory follows links, so a link to a directory would
    // otherwise be recorded as "/" and its target lost.
    if (it->is_symlink()) s[rel] = "->" + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) s[rel] = "/";
    else s[rel] = "=" + contentOf(it->path().string());
  }
  return s;
}

// The collected text of one failure as treecompare ends with it, whatever
// its error code.
void expectOneFailure(const std::string& err, const std::string& site, const std::string& fileName,
                      const std::string& message) {
  // The site and everything from the closing quote of the error text onward are fixed; only the
  // code and its text, which can differ with the cause of the failure, are left open between head
  // and tail.
  const std::string head = "\nvorn::FileErrorException [" + site + "], errorCode=";
  const std::string tail = "\", fileName=\"" + fileName + "\", message: " + message + "\n\n";
  // The size is checked first, so that head and tail cannot overlap in a short text and the
  // subtraction in the second compare cannot wrap below zero.
  const bool framed = err.size() >= head.size() + tail.size() && err.compare(0, head.size(), head) == 0 &&
                      err.compare(err.size() - tail.size(), tail.size(), tail) == 0;
  // Between them the code and its text: 2:"Permission denied
  const std::string code = framed ? err.substr(head.size(), err.size() - head.size() - tail.size()) : "";
  // A second failure would still begin with head and could end with tail, but its newlines would
  // then lie in the middle. Refusing a newline there is what limits the text to one failure.
  EXPECT_TRUE(framed && code.find('\n') == std::string::npos && code.find(":\"") != std::string::npos)
      << "got " << testing::PrintToString(err) << "\nwant " << testing::PrintToString(head) << " <code> "
      << testing::PrintToString(tail);
}

// These are compared character by character with what the program prints. The test of the
// read-only target below spells the first one out again in its own literal, so the two must change
// together.
const std::string openSite = "..\\..\\vornlib\\src\\file:159";
const std::string makeDirSite = "..\\maintask:31";

struct link_case {
  const char* what;
  // A relative target is resolved from the directory that holds the link: diff/add reaches outside
  // by "../outside", but diff/add/sub lies one level deeper and needs "../../outside".
  files links;  // path, target
  std::vector<std::string> dirs;
  files made;
  std::string site;
  std::string fileName;
  std::string message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// link_case. A failing case is then shown by its label and not as raw bytes.
void PrintTo(const link_case& c, std::ostream* os) { *os << c.what; }

class ProtectLinks : public testing::TestWithParam<link_case> {};

// A link in the difference tree where a directory is looked for never leads
// a copy, or a directory made, out of that tree.
TEST_P(ProtectLinks, NothingGoesThroughALinkedDirectoryOfTheDifferenceTree) {
  const link_case& c = GetParam();
  for (const char* threads : {"-nt1", "-nt4"}) {
    SCOPED_TRACE(threads);
    // Made inside the loop, so the run with four threads starts from a fresh tree and not from
    // what the first run left.
    temp_tree tree;
    tree.dir("outside");
    for (const auto& d : c.dirs) tree.dir(d);
    for (const auto& [path, bytes] : c.made) tree.file(path, bytes);
    // Links are made last, so that nothing the setup creates before them can pass through one.
    for (const auto& [path, target] : c.links) tree.link(path, target);
    run_options options;
    options.cwd = tree.root();
    run_result r = vorn_test::runProgram(TREECOMPARE_BIN, {threads, "old", "new", "diff"}, options);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, report(0, 0, 0));
    expectOneFailure(r.err, c.site, c.fileName, c.message);
    // The directory was made empty, so any entry found in it now got there through the link.
    EXPECT_TRUE(snap(tree.path("outside")).empty());
  }
}

// The rows differ in what is attempted first. In the first two a file exists only in new, so
// opening its copy is what fails. In the third new/dir is an empty directory, so there is no file
// to copy and making the directory itself fails, with another site and message.
INSTANTIATE_TEST_SUITE_P(
    Table, ProtectLinks,
    testing::Values(link_case{"a copy into a linked add",
                              {{"diff/add", "../outside"}},
                              {"old"},
                              {{"new/x", "x"}},
                              openSite,
                              "diff/add/x",
                              "Can't open file"},
                    link_case{"a copy into a linked subdirectory of add",
                              {{"diff/add/sub", "../../outside"}},
                              {"old/sub", "new/sub"},
                              {{"new/sub/y", "y"}},
                              openSite,
                              "diff/add/sub/y",
                              "Can't open file"},
                    link_case{"a directory made in a linked add",
                              {{"diff/add", "../outside"}},
                              {"old", "new/dir"},
                              {},
                              makeDirSite,
                              "diff/add/dir",
                              "Can't make directory"}));

// Runs as the unprivileged user need root; the tree is then open to that user.
bool canRunUnprivileged() { return ::geteuid() == 0; }

TEST(ProtectTargets, ACopyNeverReplacesAFileTheUserMayNotWrite) {
  if (!canRunUnprivileged()) GTEST_SKIP() << "needs root to run the program as another user";
  temp_tree tree;
  tree.dir("old");
  tree.file("new/x", "new bytes");
  tree.file("diff/add/x", "the old bytes");
  // Comes before the explicit modes, so that those have the last word, above all the 0444 on the
  // target.
  tree.openToAll();
  tree.mode("diff", 0777);
  // With write permission on the directory the user could remove x or rename another file over it,
  // though not open it for writing. The test thus tells a program that respects the file's own
  // mode from one that merely swaps the name.
  tree.mode("diff/add", 0777);
  tree.mode("diff/add/x", 0444);  // root's
  run_options options = vorn_test::unprivileged();
  options.cwd = tree.root();
  // Both runs share one tree, since a refused copy must leave it unchanged for the next run to
  // meet the same target.
  for (const char* threads : {"-nt1", "-nt4"}) {
    SCOPED_TRACE(threads);
    run_result r = vorn_test::runProgram(TREECOMPARE_BIN, {threads, "old", "new", "diff"}, options);
    // Codes from 125 up are taken to mean that the program did not get started as that user
    // (shells use 126 and 127 for this), so the test is skipped and does not fail.
    if (r.exitCode >= 125) GTEST_SKIP() << "the program cannot be run as an unprivileged user here";
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, report(0, 0, 0));
    EXPECT_EQ(r.err,
              "\nvorn::FileErrorException [..\\..\\vornlib\\src\\file:159], errorCode=2:\"Permission denied\", "
              "fileName=\"diff/add/x\", message: Can't open file\n\n");
    // The map is compared whole, so a temporary file left beside the target would fail the test as
    // surely as changed bytes.
    EXPECT_EQ(snap(tree.path("diff")),
              (std::map<std::string, std::string>{{"add", "/"}, {"add/x", "=the old bytes"}}));
  }
}

TEST(ProtectTargets, ACopyNeverTakesThePlaceOfADirectory) {
  if (!canRunUnprivileged()) GTEST_SKIP() << "needs root to run the program as another user";
  temp_tree tree;
  tree.dir("old");
  tree.file("new/x", "new bytes");
  tree.file("diff/add/x/inner", "kept");
  tree.openToAll();
  tree.mode("diff", 0777);
  // Write permission here would let the user move the directory x aside and put a file in its
  // place, so the listing below has to show x still a directory with inner in it.
  tree.mode("diff/add", 0777);
  run_options options = vorn_test::unprivileged();
  options.cwd = tree.root();
  for (const char* threads : {"-nt1", "-nt4"}) {
    SCOPED_TRACE(threads);
    run_result r = vorn_test::runProgram(TREECOMPARE_BIN, {threads, "old", "new", "diff"}, options);
    if (r.exitCode >= 125) GTEST_SKIP() << "the program cannot be run as an unprivileged user here";
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, report(0, 0, 0));
    expectOneFailure(r.err, openSite, "diff/add/x", "Can't open file");
    EXPECT_EQ(snap(tree.path("diff")), (std::map<std::string, std::string>{
                                           {"add", "/"}, {"add/x", "/"}, {"add/x/inner", "=kept"}}));
  }
}

struct stderr_case {
  const char* what;
  const char* program;
  std::vector<std::string> args;
  std::string input;
  files made;
  std::string errFile;  // where standard error goes
  std::string outFile;  // where standard output goes; empty: captured
  std::string out;
  // Includes the lines errFile held before the run: a file made with "word\n" must still have
  // "word" beside the new message, which shows it was neither truncated nor replaced.
  std::vector<std::string> errLines;  // what errFile then holds, in any order
  files after;                        // files that then hold these bytes
  std::vector<std::string> gone;
};

void PrintTo(const stderr_case& c, std::ostream* os) { *os << c.what; }

class ProtectStandardError : public testing::TestWithParam<stderr_case> {};

// The file standard error writes to is never read, replaced or deleted, as
// the one standard output writes to is not: one line on standard error names it.
TEST_P(ProtectStandardError, IsNeverReadReplacedOrDeleted) {
  const stderr_case& c = GetParam();
  temp_tree tree;
  for (const auto& [path, bytes] : c.made) tree.file(path, bytes);
  run_options options;
  options.cwd = tree.root();
  options.input = c.input;
  options.errFile = tree.path(c.errFile);
  if (!c.outFile.empty()) options.outFile = tree.path(c.outFile);
  run_result r = vorn_test::runProgram(c.program, c.args, options);
  EXPECT_FALSE(r.timedOut);
  // Passing over the program's own output file is reported but does not count as a failure, so the
  // exit code stays 0.
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(c.outFile.empty() ? r.out : contentOf(tree.path(c.outFile)), c.out);
  std::vector<std::string> errLines = c.errLines;
  std::sort(errLines.begin(), errLines.end());
  EXPECT_EQ(sortedLines(contentOf(tree.path(c.errFile))), errLines);
  for (const auto& [path, bytes] : c.after) EXPECT_EQ(contentOf(tree.path(path)), bytes) << path;
  // symlink_status does not follow links, so even a dangling link left at the path would count as
  // still there.
  for (const auto& path : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(tree.path(path)))) << path;
}

const std::string notRead = ": not read, it is the file standard error writes to";

// In most rows the error file is seeded with something the program would act on if it read it: an
// ending tab for lineaudit, the searched word for wordscan, a CR LF for linefix. Its absence from
// the output and the counts proves the file was passed over. For maskpurge three names match
// "*.log", but only a.log goes, hence "Deleted: 1\t3" for the three bytes "abc". The treecompare
// rows count only new/b, as the two files named same are equal.
INSTANTIATE_TEST_SUITE_P(
    Table, ProtectStandardError,
    testing::Values(
        stderr_case{"maskpurge",
                    MASKPURGE_BIN,
                    {"*.log"},
                    "y",
                    {{"a.log", "abc"}, {"out.log", ""}, {"err.log", ""}, {"keep.c", "x"}},
                    "err.log",
                    "out.log",
                    "Delete\n\t*.log\n? (Y/N) \na.log\t3\n\nDeleted: 1\t3\n",
                    {"err.log: not deleted, it is the file standard error writes to",
                     "out.log: not deleted, it is the file standard output writes to"},
                    {{"keep.c", "x"}},
                    {"a.log"}},
        stderr_case{"lineaudit",
                    LINEAUDIT_BIN,
                    {"d", "*.log"},
                    "",
                    {{"a.log", "y \n"}, {"err.log", "x\t\n"}},
                    "err.log",
                    "",
                    "a.log:1:unix\na.log:1:ending space\n",
                    {"x\t", "err.log" + notRead},
                    {},
                    {}},
        stderr_case{"wordscan",
                    WORDSCAN_BIN,
                    {"2", "word", "*.log"},
                    "",
                    {{"a.log", "a word\n"}, {"err.log", "word\n"}},
                    "err.log",
                    "",
                    "a.log:1:a word\n",
                    {"word", "err.log" + notRead},
                    {},
                    {}},
        stderr_case{"linefix",
                    LINEFIX_BIN,
                    {"u", "*.log"},
                    "",
                    {{"a.log", "a\r\n"}, {"err.log", "e\r\n"}},
                    "err.log",
                    "",
                    "\nProcessed: 1\n",
                    {"e\r", "err.log" + notRead},
                    {{"a.log", "a\n"}},
                    {}},
        stderr_case{"treecompare reading it",
                    TREECOMPARE_BIN,
                    {"old", "new", "diff"},
                    "",
                    {{"old/same", "s"}, {"new/same", "s"}, {"new/err.log", ""}, {"new/b", "b"}},
                    "new/err.log",
                    "",
                    report(1, 0, 0),
                    {"new/err.log" + notRead},
                    {{"diff/add/b", "b"}},
                    {"diff/add/err.log"}},
        stderr_case{"treecompare replacing it",
                    TREECOMPARE_BIN,
                    {"old", "new", "diff"},
                    "",
                    {{"old/same", "s"}, {"new/same", "s"}, {"new/err.log", "new"}, {"new/b", "b"},
                     {"diff/add/err.log", "kept\n"}},
                    "diff/add/err.log",
                    "",
                    report(1, 0, 0),
                    {"kept", "diff/add/err.log: not replaced, it is the file standard error writes to"},
                    {{"diff/add/b", "b"}},
                    {}}));

TEST(ProtectReadOnly, MaskpurgeRemovesAReadOnlyFileOnlyAsRoot) {
  if (!canRunUnprivileged()) GTEST_SKIP() << "needs root to run the program as another user";
  temp_tree tree;
  tree.file("a.tmp", "ro");
  run_options options = vorn_test::unprivileged();
  options.cwd = tree.root();
  options.input = "y";
  // The user's own file in the user's own directory, but read-only.
  tree.openToAll();
  // On POSIX systems removing a name takes write permission on its directory, not on the file.
  // Owning both, the user could unlink a.tmp despite its mode, so the refusal expected below has
  // to come from the program's regard for the read-only mode.
  ASSERT_EQ(::chown(tree.root().c_str(), options.uid, options.gid), 0);
  ASSERT_EQ(::chown(tree.path("a.tmp").c_str(), options.uid, options.gid), 0);
  tree.mode("a.tmp", 0444);
  const std::string prompt = "Delete\n\t*.tmp\n? (Y/N) \n";
  // The file must survive the first run for the second to find it, and the last run as root needs
  // it too.
  for (const char* threads : {"-nt1", "-nt4"}) {
    SCOPED_TRACE(threads);
    run_result r = vorn_test::runProgram(MASKPURGE_BIN, {threads, "*.tmp"}, options);
    if (r.exitCode >= 125) GTEST_SKIP() << "the program cannot be run as an unprivileged user here";
    EXPECT_EQ(r.exitCode, 2);
    // The totals are printed even when the removal fails, and a file that was not removed is
    // neither listed nor counted.
    EXPECT_EQ(r.out, prompt + "\nDeleted: 0\t0\n");
    EXPECT_EQ(r.err,
              "\nvorn::FileErrorException [..\\..\\vornlib\\src\\file:305], errorCode=2:\"Permission denied\", "
              "fileName=\"a.tmp\", message: Can't remove file\n\n");
    EXPECT_TRUE(fs::exists(tree.path("a.tmp")));
  }
  // Only the user changes; directory and answer stay as set above. Root is not bound by the mode
  // bits, so the same file now goes, listed with the two bytes of "ro".
  options.asUser = false;
  run_result r = vorn_test::runProgram(MASKPURGE_BIN, {"*.tmp"}, options);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, prompt + "a.tmp\t2\n\nDeleted: 1\t2\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(tree.path("a.tmp")));
}
#endif

}  // namespace
