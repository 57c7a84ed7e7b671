// wordscan run as a user runs it: a real process in a temporary tree, with
// the exact bytes of its output and errors and its exit code.
#include <support/platform.h>
#include <support/process.h>
#include <support/temp_tree.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>
#ifndef _WIN32
#include <dirent.h>
#include <unistd.h>
#endif

namespace {

using vorn_test::run_options;
using vorn_test::run_result;
using vorn_test::nativePath;
using vorn_test::sortedLines;
using vorn_test::temp_tree;
using vorn_test::textMode;

run_result scan(const temp_tree& tree, const std::vector<std::string>& args, run_options options = {}) {
  options.cwd = tree.root();
  return vorn_test::runProgram(WORDSCAN_BIN, args, options);
}

std::string openFailure(const std::string& path) {
  return textMode("vorn::FileErrorException [..\\..\\vornlib\\src\\file:159], errorCode=" +
                  std::string(temp_tree::unopenableError()) +
                  ", fileName=\"" + nativePath(path) + "\", message: Can't open file\n");
}

class WordscanThreads : public testing::TestWithParam<int> {
 protected:
  std::string threads() const { return std::to_string(GetParam()); }
};

TEST_P(WordscanThreads, PrintsPathNumberAndLineOfEveryHit) {
  temp_tree tree;
  tree.file("notes.txt", std::string("alpha word\r\n\r\n\nthird word\nno\rword cr inside\n\n"
                                     "WORD caps\nword word twice\r\r\nlast word"));
  run_result r = scan(tree, {threads(), "word", "*.txt"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  // Empty lines count; one CR before LF goes, any other CR stays; a line is
  // written once however often it holds the word; a last line without LF counts.
  EXPECT_EQ(r.out, textMode("notes.txt:1:alpha word\n"
                            "notes.txt:4:third word\n"
                            "notes.txt:5:no\rword cr inside\n"
                            "notes.txt:8:word word twice\r\n"
                            "notes.txt:9:last word\n"));
}

TEST_P(WordscanThreads, FindsFilesByNameAtAnyDepthAndPrintsTheirRelativePaths) {
  temp_tree tree;
  tree.file("a.txt", "hit\n");
  tree.file("skip.log", "hit\n");
  tree.file("sub/b.txt", "miss\nhit\n");
  tree.file("sub/deep/c.txt", "x\ny\nhit here\n");
  tree.file("with blank/d e.txt", "a hit\n");
  tree.file("m.txt/inner.txt", "hit\n");  // a directory that matches is listed, never scanned
  tree.file("empty.txt", "");
  run_result r = scan(tree, {threads(), "hit", "*.txt"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sortedLines(r.out),
            vorn_test::pathLines({"a.txt:1:hit", "m.txt/inner.txt:1:hit", "sub/b.txt:2:hit",
                                  "sub/deep/c.txt:3:hit here", "with blank/d e.txt:1:a hit"}));
}

struct select_case {
  std::string word, mask;
  std::vector<std::string> lines;
};

class WordscanSelects : public testing::TestWithParam<select_case> {};

TEST_P(WordscanSelects, MatchesTheWordAndTheMaskByteForByte) {
  const select_case& c = GetParam();
  temp_tree tree;
  tree.file("a.txt", "hit it\n");
  tree.file("bb.txt", "no HIT\n");
  tree.file("sub/c.TXT", "hit -s word\n");
  std::vector<std::string> lines = c.lines;
  if (vorn_test::win32) {
    // Windows forbids '*' in names: the rows of the two star files find nothing there.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.find("*:") != std::string::npos; }),
                lines.end());
  } else {
    tree.file("*", "hit star\n");
    tree.file("x*", "hit x star\n");
  }
  for (const char* threads : {"1", "3"}) {
    run_result r = scan(tree, {threads, c.word, c.mask});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sortedLines(r.out), vorn_test::pathLines(lines)) << "word '" << c.word << "' mask '" << c.mask << "'";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WordscanSelects,
    testing::Values(
        // An empty mask selects every file.
        select_case{"hit", "", {"*:1:hit star", "a.txt:1:hit it", "sub/c.TXT:1:hit -s word", "x*:1:hit x star"}},
        select_case{"hit", "*.txt", {"a.txt:1:hit it"}},
        select_case{"hit", "*.TXT", {"sub/c.TXT:1:hit -s word"}},
        select_case{"hit", "?.txt", {"a.txt:1:hit it"}},
        // A backslash takes the byte after it literally.
        select_case{"hit", "\\*", {"*:1:hit star"}},
        select_case{"hit", "*\\*", {"*:1:hit star", "x*:1:hit x star"}},
        select_case{"HIT", "*", {"bb.txt:1:no HIT"}},
        select_case{"hit it", "*", {"a.txt:1:hit it"}},
        select_case{"-s", "*", {"sub/c.TXT:1:hit -s word"}},
        // An empty word matches no line, not even an empty one.
        select_case{"", "*", {}}));

TEST_P(WordscanThreads, WritesALongHitLineWhole) {
  temp_tree tree;
  std::string line(5 << 20, 'x');
  line.replace(3 << 20, 4, "word");
  tree.file("big.txt", "short\n" + line + "\nafter word\n");
  run_result r = scan(tree, {threads(), "word", "big.txt"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, textMode("big.txt:2:" + line + "\nbig.txt:3:after word\n"));
}

TEST(Wordscan, KeepsLongHitLinesOfSeveralThreadsApartOnAPipe) {
  // Each line is far beyond what one write to a pipe keeps in one piece.
  temp_tree tree;
  std::vector<std::string> want;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    const std::string line = std::string(1 << 18, static_cast<char>('a' + i)) + "word";
    std::string content;
    for (int n = 1; n <= 4; ++n) {
      content += line + "\n";
      want.push_back(name + ":" + std::to_string(n) + ":" + line);
    }
    tree.file(name, content);
  }
  run_result r = scan(tree, {"8", "word", "*.txt"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(sortedLines(r.out) == vorn_test::pathLines(want)) << "the hit lines were broken up";
}

TEST_P(WordscanThreads, ReportsAFileThatCannotBeOpenedAndGoesOn) {
  temp_tree tree;
  tree.file("sub/ok.txt", "word\n");
  tree.unopenable("sub/gone.txt");
  run_result r = scan(tree, {threads(), "word", "*.txt"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, textMode(nativePath("sub/ok.txt") + ":1:word\n"));
  EXPECT_EQ(r.err, openFailure("sub/gone.txt"));

  // An empty word still opens every selected file.
  r = scan(tree, {threads(), "", "*.txt"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, openFailure("sub/gone.txt"));

  r = scan(tree, {"-s", threads(), "word", "*.txt"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, openFailure("sub/gone.txt"));
}

// The shell puts both streams on one pipe here: POSIX only.
#ifndef _WIN32
TEST(Wordscan, HitLinesOfEarlierFilesLeaveBeforeALaterFailureIsReported) {
  // One thread takes the work in the order it was queued: a.txt and the
  // directory sub, then sub's entries, then sub/z's. Output and errors share
  // one pipe here, so the order in which they left shows.
  temp_tree tree;
  tree.file("a.txt", "word one\nno\nword two\n");
  tree.link("sub/gone.txt", "nowhere");
  tree.file("sub/z/c.txt", "last word\n");
  run_options options;
  options.cwd = tree.root();
  run_result r = vorn_test::runProgram("/bin/sh", {"-c", std::string("exec \"$0\" 1 word '*.txt' 2>&1"), WORDSCAN_BIN},
                                       options);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "a.txt:1:word one\na.txt:3:word two\n" + openFailure("sub/gone.txt") +
                       "sub/z/c.txt:1:last word\n");
}
#endif

TEST(Wordscan, StopOnErrorDropsTheWorkStillQueued) {
  temp_tree tree;
  tree.unopenable("gone.txt");
  tree.file("d1/d2/x.txt", "word\n");
  // On one thread the failure comes before d2 is ever listed, whatever the
  // order in which the current directory lists its two entries.
  run_result r = scan(tree, {"-s", "1", "word", "*.txt"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, openFailure("gone.txt"));

  r = scan(tree, {"1", "word", "*.txt"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, textMode(nativePath("d1/d2/x.txt") + ":1:word\n"));
  EXPECT_EQ(r.err, openFailure("gone.txt"));
}

// Win32 has no mode bits; a locked file is its unreadable case (above).
#ifndef _WIN32
TEST_P(WordscanThreads, ReportsWhatItMayNotReadAndGoesOn) {
  temp_tree tree;
  tree.file("open.txt", "word\n");
  tree.file("closed.txt", "word\n");
  tree.file("locked/secret.txt", "word\n");
  run_options options;
  if (::geteuid() == 0) {
    // Root reads anything: run as an unprivileged user instead.
    tree.openToAll();
    options.asUser = true;
    options.uid = 65534;
    options.gid = 65534;
  }
  tree.mode("locked", 0);
  tree.mode("closed.txt", 0);
  if (!options.asUser) {
    if (DIR* d = ::opendir(tree.path("locked").c_str())) {
      ::closedir(d);
      GTEST_SKIP() << "a directory of mode 000 can still be listed here";
    }
  }
  run_result r = scan(tree, {threads(), "word", "*"}, options);
  if (r.exitCode >= 125) GTEST_SKIP() << "the program cannot be run as an unprivileged user here";
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "open.txt:1:word\n");
  const std::string listing =
      "vorn::FileErrorException [..\\..\\vornlib\\src\\win32\\dirimpl:317], errorCode=2:"
      "\"Permission denied\", fileName=\"locked/*\", message: Can't find first file\n"
      "vorn::Exception [..\\..\\vornlib\\src\\win32\\dirimpl:318], message: 5: ";
  const std::string opening =
      "vorn::FileErrorException [..\\..\\vornlib\\src\\file:159], errorCode=2:"
      "\"Permission denied\", fileName=\"closed.txt\", message: Can't open file\n";
  // Each failure is one write: the two lines of the listing's chain stay
  // together, whichever failure comes first.
  const std::size_t at = r.err.find(listing);
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::size_t chainEnd = r.err.find('\n', at + listing.size()) + 1;
  std::string rest = r.err;
  rest.erase(at, chainEnd - at);
  EXPECT_EQ(rest, opening);

  r = scan(tree, {"-s", threads(), "word", "*"}, options);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_FALSE(r.err.empty());
}

#endif

// Win32 trees hold no symbolic links.
#ifndef _WIN32
TEST_P(WordscanThreads, NeverFollowsALinkIntoADirectory) {
  temp_tree outside;
  outside.file("far.txt", "word\n");
  temp_tree tree;
  tree.file("near.txt", "word\n");
  tree.link("alias.txt", "near.txt");  // a link to a file is read through
  tree.link("ext", outside.root());
  tree.link("up", ".");
  tree.link("cycle/back", "..");
  tree.link("loop", "loop");
  run_options options;
  options.timeoutSeconds = 30;
  run_result r = scan(tree, {threads(), "word", "*.txt"}, options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sortedLines(r.out), (std::vector<std::string>{"alias.txt:1:word", "near.txt:1:word"}));

  // With every name selected the links are opened as the files they name:
  // a link to a directory reads as an empty input, the loop cannot be opened.
  r = scan(tree, {threads(), "word", ""}, options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(sortedLines(r.out), (std::vector<std::string>{"alias.txt:1:word", "near.txt:1:word"}));
  EXPECT_NE(r.err.find("fileName=\"loop\", message: Can't open file\n"), std::string::npos) << r.err;
  EXPECT_EQ(sortedLines(r.err).size(), 1u) << r.err;
}

#endif

INSTANTIATE_TEST_SUITE_P(Threads, WordscanThreads, testing::Values(1, 4));

// grep, the reference, is a POSIX program.
#ifndef _WIN32

// A tree of awkward files: CR LF and mixed line ends, no final newline, empty
// files, long lines, bytes 0x80 to 0xFF and NUL, blanks in names, nesting.
void makeAwkwardTree(temp_tree& tree) {
  std::mt19937 random(20261221);
  auto pick = [&](int n) { return static_cast<int>(random() % n); };
  const std::vector<std::string> dirs{"", "d0/", "d0/d1/", "d0/d1/d2 deep/", "sp ace/", "sp ace/in ner/"};
  const std::vector<std::string> pieces{"needle", "need", "le", " ", "\t", "a b", "\xff\x80", "\xe9t\xe9",
                                        std::string(1, '\0'), "x", "NEEDLE", "\r", "haystack", "\xfe"};
  for (int i = 0; i < 80; ++i) {
    std::string name = dirs[pick(dirs.size())] + (i % 3 == 0 ? "f " : "g") + std::to_string(i) +
                       (i % 4 == 0 ? ".log" : ".txt");
    std::string content;
    const int lines = i % 9 == 0 ? 0 : pick(40);
    const int ending = pick(3);  // LF, CR LF, or mixed
    for (int l = 0; l < lines; ++l) {
      const bool longLine = pick(50) == 0;
      const int count = longLine ? 20000 : pick(12);
      for (int p = 0; p < count; ++p) content += pieces[pick(pieces.size())];
      if (l + 1 == lines && pick(2) == 0) {
        // No final newline. A last line ending in CR keeps it in the output,
        // and grep prints it the same; only CR LF differs, so none is made.
        while (!content.empty() && content.back() == '\r') content.pop_back();
        break;
      }
      content += ending == 1 || (ending == 2 && pick(2) == 0) ? "\r\n" : "\n";
    }
    tree.file(name, content);
  }
}

// grep prints the CR of a CR LF line end; wordscan drops it. Each grep line
// loses one CR at its end so that the two compare.
std::vector<std::string> withoutCrOfCrLf(std::vector<std::string> lines) {
  for (auto& l : lines) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The lines that only one of two sorted sets holds, shortened for a report.
std::string differences(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  std::vector<std::string> extra, missing;
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
  std::string report;
  auto list = [&](const char* title, const std::vector<std::string>& lines) {
    report += std::string(title) + " " + std::to_string(lines.size()) + "\n";
    for (std::size_t i = 0; i < lines.size() && i < 5; ++i) {
      report += "  " + testing::PrintToString(lines[i].substr(0, 160)) + "\n";
    }
  };
  list("only in wordscan:", extra);
  list("only in the reference:", missing);
  return report;
}

TEST(Wordscan, PrintsWhatAFixedStringSearchOfTheSameFilesPrints) {
  const std::string grep = vorn_test::findOnPath("grep");
  if (grep.empty()) GTEST_SKIP() << "grep is not installed";
  temp_tree tree;
  makeAwkwardTree(tree);
  struct { std::string word, mask, include; } cases[] = {
      {"needle", "", ""}, {"needle", "*.txt", "--include=*.txt"}, {"a b", "*.log", "--include=*.log"},
      {"\xff\x80", "", ""}, {"NEEDLE", "g*", "--include=g*"}};
  run_options options;
  options.cwd = tree.root();
  options.env = {"LC_ALL=C"};
  for (const auto& c : cases) {
    std::vector<std::string> args{"-rnaF"};
    if (!c.include.empty()) args.push_back(c.include);
    args.insert(args.end(), {"--", c.word});
    run_result expected = vorn_test::runProgram(grep, args, options);
    ASSERT_LE(expected.exitCode, 1) << expected.err;
    const std::vector<std::string> want = withoutCrOfCrLf(sortedLines(expected.out));
    ASSERT_FALSE(want.empty()) << c.word;
    for (const char* threads : {"1", "4", "8"}) {
      run_result r = scan(tree, {threads, c.word, c.mask});
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(r.err, "");
      const std::vector<std::string> got = sortedLines(r.out);
      EXPECT_TRUE(got == want) << "word '" << c.word << "' mask '" << c.mask << "' threads " << threads
                               << "\n" << differences(got, want);
    }
  }
}

#endif

}  // namespace
