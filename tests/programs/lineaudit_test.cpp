// lineaudit run as a user runs it: a real process in a temporary tree, with
// the exact bytes of its findings and errors and its exit code; and its line
// check fed in pieces of every size.
#include <lineaudit/check>

#include <support/platform.h>
#include <support/process.h>
#include <support/temp_tree.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

namespace {

using vorn_test::run_options;
using vorn_test::run_result;
using vorn_test::sortedLines;
using vorn_test::nativePath;
using vorn_test::temp_tree;
using vorn_test::textMode;

run_result audit(const temp_tree& tree, const std::vector<std::string>& args, run_options options = {}) {
  options.cwd = tree.root();
  return vorn_test::runProgram(LINEAUDIT_BIN, args, options);
}

// Every line shape, numbered from 1.
const std::string shapes =
    "crlf\r\n"                                    // 1
    "lf\n"                                        // 2
    + std::string(80, 'e') + "\n"                 // 3: 80 bytes, not long
    + std::string(81, 'f') + "\r\n"               // 4: 81 bytes
    "a\tb\n"                                      // 5
    "ends in tab\t\n"                             // 6: a tab, no trailing blank
    "blank \r\n"                                  // 7: a blank before CR LF
    "\n"                                          // 8
    "\r\n"                                        // 9
    "lone\rcrs\rinside\n"                         // 10: lone CRs are bytes of the line
    " \t \n"                                      // 11
    + std::string(90, '\t') + "x \r\n"            // 12: all four
    "\r\r\n"                                      // 13: a CR stays before the CR LF
    "last \r";                                    // 14: no LF, so the CR is its last byte

std::string findings(const std::string& path, bool dos) {
  auto at = [&](int n, const std::string& what) { return path + ":" + std::to_string(n) + ":" + what + "\n"; };
  const std::string crlf = dos ? "" : "dos", lf = dos ? "unix" : "";
  auto end = [&](int n, const std::string& what) { return what.empty() ? std::string() : at(n, what); };
  return end(1, crlf) + end(2, lf) + end(3, lf) + end(4, crlf) + at(4, "long 81") + end(5, lf) + at(5, "tab") +
         end(6, lf) + at(6, "tab") + end(7, crlf) + at(7, "ending space") + end(8, lf) + end(9, crlf) +
         end(10, lf) + end(11, lf) + at(11, "tab") + at(11, "ending space") + end(12, crlf) + at(12, "tab") +
         at(12, "long 92") + at(12, "ending space") + end(13, crlf);
}

class LineauditThreads : public testing::TestWithParam<int> {
 protected:
  std::string threads() const { return "-nt" + std::to_string(GetParam()); }
};

TEST_P(LineauditThreads, ReportsEveryLineShapeInBothModes) {
  temp_tree tree;
  tree.file("sub/shapes.txt", shapes);
  for (bool dos : {false, true}) {
    run_result r = audit(tree, {threads(), dos ? "d" : "u", "*.txt"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, textMode(findings(nativePath("sub/shapes.txt"), dos))) << (dos ? "d" : "u");
  }
}

TEST_P(LineauditThreads, WritesNothingForCleanEmptyOrUnchosenFiles) {
  temp_tree tree;
  tree.file("clean.txt", "one\ntwo\n" + std::string(80, 'x') + "\nno end");
  tree.file("empty.txt", "");
  tree.file("lone crs.txt", "a\rb\rc\r");  // one line of 6 bytes, ending in CR
  tree.file("skip.c", "\t \r\n");
  tree.file("dir.txt/inner.c", "\t\n");  // a directory that a mask matches is only listed
  run_result r = audit(tree, {threads(), "u", "*.txt"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  // An empty mask list chooses nothing.
  r = audit(tree, {threads(), "d", ""});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
}

TEST_P(LineauditThreads, ChoosesByTheTailOfThePath) {
  temp_tree tree;
  tree.file("a.c", "\t\n");
  tree.file("src/b.c", "\t\n");
  tree.file("x/src/c.c", "\t\n");
  tree.file("src/deep/d.c", "\t\n");
  tree.file("e.h", "\t\n");
  // One separator: the last two components; the first matching mask acts once.
  run_result r = audit(tree, {threads(), "u", nativePath("src/*.c,*.h,*.c")});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sortedLines(r.out), vorn_test::pathLines({"a.c:1:tab", "e.h:1:tab", "src/b.c:1:tab",
                                                      "src/deep/d.c:1:tab", "x/src/c.c:1:tab"}));
  r = audit(tree, {threads(), "u", nativePath("src/*.c")});
  EXPECT_EQ(sortedLines(r.out), vorn_test::pathLines({"src/b.c:1:tab", "x/src/c.c:1:tab"}));
}

TEST_P(LineauditThreads, CountsALineOfAnyLengthWithoutHoldingIt) {
  temp_tree tree;
  // Lines across many buffers; the first read of 65536 bytes ends between
  // a CR and its LF.
  std::string big = "short\n" + std::string(65529, 'a') + "\r\n" + std::string(3 << 20, 'b') + " \n\tend";
  tree.file("big.txt", big);
  run_result r = audit(tree, {threads(), "u", "big.txt"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, textMode("big.txt:2:dos\nbig.txt:2:long 65529\nbig.txt:3:long " +
                            std::to_string((3 << 20) + 1) + "\nbig.txt:3:ending space\nbig.txt:4:tab\n"));
}

INSTANTIATE_TEST_SUITE_P(Threads, LineauditThreads, testing::Values(1, 4));

// Whether the lines of one file's report stand together, in order, in out.
bool reportWhole(const std::string& out, const std::string& path, int lines) {
  const std::string first = path + ":1:";
  std::size_t at = out.find(first);
  if (at == std::string::npos || (at > 0 && out[at - 1] != '\n')) return false;
  for (int n = 1; n <= lines; ++n) {
    const std::string line = path + ":" + std::to_string(n) + textMode(":dos\n");
    if (out.compare(at, line.size(), line) != 0) return false;
    at += line.size();
  }
  return true;
}

TEST(Lineaudit, KeepsTheReportsOfSeveralThreadsApartOnAPipe) {
  // Each report is far beyond what one write to a pipe keeps in one piece,
  // and one is too big to be held whole.
  temp_tree tree;
  std::vector<std::pair<std::string, int>> files;
  for (int i = 0; i < 6; ++i) files.emplace_back("f" + std::to_string(i) + ".txt", 20000);
  files.emplace_back("huge.txt", 400000);
  for (const auto& [name, lines] : files) {
    std::string content;
    for (int n = 0; n < lines; ++n) content += "\r\n";
    tree.file(name, content);
  }
  run_result r = audit(tree, {"-nt8", "u", "*.txt"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  std::size_t total = 0;
  for (const auto& [name, lines] : files) {
    EXPECT_TRUE(reportWhole(r.out, name, lines)) << name << "'s report was broken up";
    for (int n = 1; n <= lines; ++n) total += name.size() + std::to_string(n).size() + textMode("::dos\n").size();
  }
  EXPECT_EQ(r.out.size(), total);
}

TEST(Lineaudit, StopsAtAFileItMayNotReadAfterTheReportsBeforeIt) {
  temp_tree tree;
  tree.file("a.txt", "x \n");
  tree.file("sub/closed.txt", "\t\n");
  tree.file("sub/deeper/later.txt", "\t\n");
#ifdef _WIN32
  // No mode bits on Win32: a file another process holds locked.
  run_options options;
  tree.lock("sub/closed.txt");
#else
  run_options options = vorn_test::unprivileged();
  if (options.asUser) tree.openToAll();
  tree.mode("sub/closed.txt", 0);
#endif
  const std::string failure =
      textMode("vorn::FileErrorException [..\\..\\vornlib\\src\\file:159], errorCode=2:\"Permission denied\", "
               "fileName=\"" + nativePath("sub/closed.txt") + "\", message: Can't open file\n");
  // On one thread the walk is breadth-first: a.txt is checked before
  // sub/closed.txt, and the failure ends the run before sub/deeper is listed.
  run_result r = audit(tree, {"-nt1", "u", "*.txt"}, options);
  if (r.exitCode >= 125) GTEST_SKIP() << "the program cannot be run as an unprivileged user here";
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, textMode("a.txt:1:ending space\n"));
  EXPECT_EQ(r.err, failure);

  r = audit(tree, {"-nt4", "u", "*.txt"}, options);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, failure);
}

// Win32 has no mode bits to refuse a listing with.
#ifndef _WIN32
TEST(Lineaudit, StopsAtADirectoryItMayNotList) {
  temp_tree tree;
  tree.file("locked/a.txt", "\t\n");
  run_options options = vorn_test::unprivileged();
  if (options.asUser) tree.openToAll();
  tree.mode("locked", 0);
  run_result r = audit(tree, {"-nt2", "d", "*"}, options);
  if (r.exitCode >= 125) GTEST_SKIP() << "the program cannot be run as an unprivileged user here";
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("vorn::FileErrorException [..\\..\\vornlib\\src\\win32\\dirimpl:317], errorCode=2:"
                        "\"Permission denied\", fileName=\"locked/*\", message: Can't find first file\n", 0),
            0u)
      << r.err;
}
#endif

// The report of input fed to the check in pieces of the given size.
std::string checkInPieces(const std::string& input, bool dos, std::size_t piece) {
  vorn::mem_pool pool(2048, 4);
  vorn::sh_ptr<vorn::text> report = vorn::newText(pool, "");
  lineaudit::line_check check(dos, vorn::newText(pool, "p"), report);
  for (std::size_t at = 0; at < input.size(); at += piece) {
    const std::size_t n = std::min(piece, input.size() - at);
    check.feed(input.data() + at, input.data() + at + n, INT_MAX);
  }
  check.finish();
  return std::string(report->buf, report->length);
}

TEST(LineauditCheck, GivesTheSameFindingsWhereverTheInputIsCut) {
  for (bool dos : {false, true}) {
    const std::string want = findings("p", dos);
    for (std::size_t piece = 1; piece <= 100; ++piece) {
      ASSERT_EQ(checkInPieces(shapes, dos, piece), want) << "pieces of " << piece;
    }
  }
}

TEST(LineauditCheck, StopsAfterTheLineThatFillsTheReportAndGoesOnFromThere) {
  for (bool dos : {false, true}) {
    const std::string want = findings("p", dos);
    for (int limit : {1, 20, 60}) {
      vorn::mem_pool pool(2048, 4);
      vorn::sh_ptr<vorn::text> report = vorn::newText(pool, "");
      lineaudit::line_check check(dos, vorn::newText(pool, "p"), report);
      std::string got;
      const char* p = shapes.data();
      const char* end = p + shapes.size();
      while (p < end) {
        p = check.feed(p, end, limit);
        // At most the findings of one line beyond the limit.
        EXPECT_LT(report->length, limit + 4 * 20);
        got.append(report->buf, report->length);
        report->resize(0);
      }
      check.finish();
      got.append(report->buf, report->length);
      EXPECT_EQ(got, want) << "limit " << limit;
    }
  }
}

}  // namespace
