// wordscan run as a hostile user runs it: special files in the tree, its own
// output inside the tree, output that cannot be written.
#include <support/platform.h>
#include <support/process.h>
#include <support/temp_tree.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using vorn_test::run_options;
using vorn_test::run_result;
using vorn_test::sortedLines;
using vorn_test::temp_tree;

class WordscanHostile : public testing::TestWithParam<int> {
 protected:
  std::string threads() const { return std::to_string(GetParam()); }
};

#ifndef _WIN32
// wordscan through the shell, for redirections that the runner does not make:
// the script gets wordscan's path as $0.
run_result shell(const temp_tree& tree, const std::string& script) {
  run_options options;
  options.cwd = tree.root();
  return vorn_test::runProgram("/bin/sh", {"-c", script, WORDSCAN_BIN}, options);
}

run_result scan(const temp_tree& tree, const std::vector<std::string>& args) {
  run_options options;
  options.cwd = tree.root();
  return vorn_test::runProgram(WORDSCAN_BIN, args, options);
}

std::string writeFailure(int code, const char* text) {
  return "vorn::FileErrorException [..\\..\\vornlib\\src\\file:216], errorCode=" +
         std::to_string(code) + ":\"" + text +
         "\", fileName=\"(attached to 1)\", message: Can't write to file\n";
}

#endif

// Win32 listings show no FIFOs or devices.
#ifndef _WIN32
TEST_P(WordscanHostile, SkipsFifosAndDevicesWithoutAWord) {
  temp_tree tree;
  tree.file("a.txt", "hello\n");
  tree.file("sub/b.txt", "say hello\n");
  ASSERT_EQ(::mkfifo(tree.path("f.txt").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(tree.path("sub/g.txt").c_str(), 0644), 0);
  // A device that reads without end.
  tree.link("zero.txt", "/dev/zero");
  run_options options;
  options.cwd = tree.root();
  options.timeoutSeconds = 20;
  run_result r = vorn_test::runProgram(WORDSCAN_BIN, {threads(), "hello", "*.txt"}, options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sortedLines(r.out), (std::vector<std::string>{"a.txt:1:hello", "sub/b.txt:1:say hello"}));
}

#endif

#ifdef _WIN32
TEST_P(WordscanHostile, NeverReadsItsOwnOutputFile) {
  temp_tree tree;
  tree.file("a.txt", "hello\n");
  tree.dir("sub");
  const std::string skipped =
      vorn_test::textMode("sub\\out.txt: not read, it is the file standard output writes to\n");
  run_options options;
  options.cwd = tree.root();
  options.outFile = tree.path("sub/out.txt");
  options.timeoutSeconds = 30;  // should the output feed itself
  run_result r = vorn_test::runProgram(WORDSCAN_BIN, {threads(), "hello", "*"}, options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, skipped);
  // Appending to a file that already holds hits: still skipped, never fed back.
  r = vorn_test::runProgram(WORDSCAN_BIN, {threads(), "hello", "*"}, options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, skipped);
  std::ifstream in(tree.path("sub/out.txt"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            vorn_test::textMode("a.txt:1:hello\na.txt:1:hello\n"));
}
#else
// The shell makes the redirections of these runs.
TEST_P(WordscanHostile, NeverReadsItsOwnOutputFile) {
  temp_tree tree;
  tree.file("a.txt", "hello\n");
  tree.dir("sub");
  const std::string skipped = "sub/out.txt: not read, it is the file standard output writes to\n";
  // Should the output feed itself, the size limit ends the run at once.
  run_result r = shell(tree, "ulimit -f 2048; exec \"$0\" " + threads() + " hello '*' >sub/out.txt");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, skipped);
  run_result out = shell(tree, "cat sub/out.txt");
  EXPECT_EQ(out.out, "a.txt:1:hello\n");

  // Appending to a file that already holds hits: still skipped, never fed back.
  r = shell(tree, "ulimit -f 2048; exec \"$0\" " + threads() + " hello '*' >>sub/out.txt");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, skipped);
  out = shell(tree, "cat sub/out.txt");
  EXPECT_EQ(out.out, "a.txt:1:hello\na.txt:1:hello\n");
}

TEST_P(WordscanHostile, OutputThatCannotBeWrittenGivesExitCodeTwoAndOneLine) {
  temp_tree tree;
  // Many hits, so that many writes fail.
  for (int i = 0; i < 40; ++i) tree.file("f" + std::to_string(i) + ".txt", "hello\nhello again\n");
  struct Case {
    const char* before;    // shell commands before wordscan starts
    const char* redirect;  // of its standard output
    std::string err;
  };
  const Case cases[] = {
      {"", ">/dev/full", writeFailure(52, "No space left on device")},
      {"", ">&-", writeFailure(8, "Bad file descriptor")},
      // A file-size limit is a failed write, not a kill.
      {"ulimit -f 1;", ">out.log", writeFailure(22, "File too large")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirect);
    run_result r = shell(tree, std::string(c.before) + " exec \"$0\" " + threads() +
                                   " hello '*.txt' " + c.redirect);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(WordscanHostile, FailureReportsNeverLandInsideAHitLine) {
  // Long hit lines, far beyond what one write to a pipe keeps whole, beside
  // many failure reports, with standard error on the same pipe as the output.
  temp_tree tree;
  std::vector<std::string> want;
  for (int i = 0; i < 8; ++i) {
    const std::string dir = "d" + std::to_string(i) + "/";
    const std::string line = std::string(1 << 18, static_cast<char>('a' + i)) + "word";
    std::string content;
    for (int n = 1; n <= 4; ++n) {
      content += line + "\n";
      want.push_back(dir + "f.txt:" + std::to_string(n) + ":" + line);
    }
    tree.file(dir + "f.txt", content);
    for (int j = 0; j < 50; ++j) {
      const std::string name = dir + "gone" + std::to_string(j) + ".txt";
      tree.link(name, "nowhere");
      want.push_back("vorn::FileErrorException [..\\..\\vornlib\\src\\file:159], errorCode=45:"
                     "\"No such file or directory\", fileName=\"" + name + "\", message: Can't open file");
    }
  }
  std::sort(want.begin(), want.end());
  // A reader that comes late keeps the writers waiting on a full pipe.
  run_result r = shell(tree, "\"$0\" 8 word '*.txt' 2>&1 | (sleep 0.3; cat)");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(sortedLines(r.out) == want) << "a report broke a hit line";
}

TEST_P(WordscanHostile, ReadsTheFilesOfADirectoryWhoseNameEndsInABackslash) {
  temp_tree tree;
  // On POSIX a backslash is a byte of a name: "d\" is a directory beside the
  // file "d\a.txt", and each is read once.
  tree.file("d\\/a.txt", "hello inside\n");
  tree.file("d\\a.txt", "hello beside\n");
  tree.file("e\\f/g\\h.txt", "hello deeper\n");
  run_result r = scan(tree, {threads(), "hello", "*.txt"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sortedLines(r.out), (std::vector<std::string>{"d\\/a.txt:1:hello inside",
                                                          "d\\a.txt:1:hello beside",
                                                          "e\\f/g\\h.txt:1:hello deeper"}));
}

#ifdef VORN_LARGE_FILE_RUN
void appendTo(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}
#endif

// (POSIX only too: a 32-bit process runs out of memory before the largest text.)
TEST(WordscanHostile, AHugeLineTakesMemoryOnlyWhenItHoldsTheWord) {
#ifndef VORN_LARGE_FILE_RUN
  GTEST_SKIP() << "runs in the release build only";
#else
  // 3 GiB of holes: one line far past the largest text. Without the word it
  // is searched in passing, in little memory (a limit of 1 GiB here).
  temp_tree tree;
  tree.file("a.txt", "hello\n");
  for (const char* name : {"f.txt", "g.txt"}) {
    tree.file(name, "hello\n");
    ASSERT_EQ(::truncate(tree.path(name).c_str(), (3LL << 30) + 6), 0);
    appendTo(tree.path(name), "\nhello\n");
  }
  run_options options;
  options.cwd = tree.root();
  options.timeoutSeconds = 240;
  run_result r = vorn_test::runProgram(
      "/bin/sh", {"-c", "ulimit -v 1048576 && exec \"$0\" 4 hello '*.txt'", WORDSCAN_BIN}, options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sortedLines(r.out), (std::vector<std::string>{"a.txt:1:hello", "f.txt:1:hello", "f.txt:3:hello",
                                                          "g.txt:1:hello", "g.txt:3:hello"}));

  // The word at the end of such a line: the line cannot be held, which fails
  // that file, and the run goes on.
  temp_tree hit;
  hit.file("a.txt", "hello\n");
  hit.file("f.txt", "");
  ASSERT_EQ(::truncate(hit.path("f.txt").c_str(), 3LL << 30), 0);
  appendTo(hit.path("f.txt"), "hello\n");
  options.cwd = hit.root();
  r = vorn_test::runProgram(WORDSCAN_BIN, {"1", "hello", "*.txt"}, options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "a.txt:1:hello\n");
  EXPECT_EQ(r.err,
            "vorn::StdExternException [..\\wordscan:110], typeName=\"std::length_error\", "
            "message: vorn::text longer than 2147483646 bytes\n");
#endif
}
#endif

INSTANTIATE_TEST_SUITE_P(Threads, WordscanHostile, testing::Values(1, 4));

}  // namespace
