// lineaudit and maskpurge run as a hostile user runs them: special files in
// the tree, their own output inside the tree, output that cannot be written.
#include <support/platform.h>
#include <support/process.h>
#include <support/temp_tree.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using vorn_test::run_options;
using vorn_test::run_result;
using vorn_test::sortedLines;
using vorn_test::temp_tree;

bool exists(const temp_tree& tree, const std::string& relative) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(tree.path(relative), ec));
}

class AuditPurgeHostile : public testing::TestWithParam<int> {
 protected:
  std::string threads() const { return "-nt" + std::to_string(GetParam()); }
};

#ifdef _WIN32
// Win32 listings show no special files, and the runner itself puts standard
// output on a file of the tree.
std::string contents(const temp_tree& tree, const std::string& relative) {
  std::ifstream in(tree.path(relative), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

run_result toFile(const temp_tree& tree, const char* program, const std::vector<std::string>& args,
                  const std::string& outFile, const std::string& input = "") {
  run_options options;
  options.cwd = tree.root();
  options.input = input;
  options.outFile = tree.path(outFile);
  options.timeoutSeconds = 20;
  return vorn_test::runProgram(program, args, options);
}

TEST_P(AuditPurgeHostile, LineauditSkipsItsOwnOutput) {
  temp_tree tree;
  tree.file("a.txt", "x \n");
  tree.dir("sub");
  run_result r = toFile(tree, LINEAUDIT_BIN, {threads(), "d", "*"}, "sub/out.txt");
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, vorn_test::textMode("sub\\out.txt: not read, it is the file standard output writes to\n"));
  EXPECT_EQ(sortedLines(contents(tree, "sub/out.txt")),
            vorn_test::textLines({"a.txt:1:ending space", "a.txt:1:unix"}));
}

TEST_P(AuditPurgeHostile, MaskpurgeNeverRemovesItsOwnOutput) {
  temp_tree tree;
  tree.file("a.log", "abc");
  tree.file("keep.c", "x");
  tree.file("out.log", "");
  run_result r = toFile(tree, MASKPURGE_BIN, {threads(), "*.log"}, "out.log", "y\n");
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, vorn_test::textMode("out.log: not deleted, it is the file standard output writes to\n"));
  const std::string out = contents(tree, "out.log");
  const std::string prompt = vorn_test::textMode("Delete\n\t*.log\n? (Y/N) \n");
  ASSERT_EQ(out.rfind(prompt, 0), 0u) << out;
  EXPECT_EQ(sortedLines(out.substr(prompt.size())), vorn_test::textLines({"", "Deleted: 1\t3", "a.log\t3"}));
  EXPECT_FALSE(exists(tree, "a.log"));
  EXPECT_TRUE(exists(tree, "keep.c") && exists(tree, "out.log"));
}
#else
// A program through the shell, for redirections that the runner does not
// make: the script gets the program's path as $0.
run_result shell(const temp_tree& tree, const char* program, const std::string& script,
                 const std::string& input = "") {
  run_options options;
  options.cwd = tree.root();
  options.input = input;
  options.timeoutSeconds = 20;
  return vorn_test::runProgram("/bin/sh", {"-c", script, program}, options);
}

std::string contents(const temp_tree& tree, const std::string& relative) {
  return shell(tree, "cat", "exec cat " + relative).out;
}

std::string writeFailure(int code, const char* text) {
  return "vorn::FileErrorException [..\\..\\vornlib\\src\\file:216], errorCode=" + std::to_string(code) +
         ":\"" + text + "\", fileName=\"(attached to 1)\", message: Can't write to file\n";
}

TEST_P(AuditPurgeHostile, LineauditSkipsSpecialFilesAndItsOwnOutput) {
  temp_tree tree;
  tree.file("a.txt", "x \n");
  ASSERT_EQ(::mkfifo(tree.path("fifo.txt").c_str(), 0644), 0);
  tree.link("zero.txt", "/dev/zero");  // a device that reads without end
  tree.dir("sub");
  // Should the output feed itself, the size limit ends the run at once.
  run_result r = shell(tree, LINEAUDIT_BIN, "ulimit -f 2048; exec \"$0\" " + threads() + " d '*' >sub/out.txt");
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "sub/out.txt: not read, it is the file standard output writes to\n");
  EXPECT_EQ(sortedLines(contents(tree, "sub/out.txt")),
            (std::vector<std::string>{"a.txt:1:ending space", "a.txt:1:unix"}));
}

TEST_P(AuditPurgeHostile, MaskpurgeRemovesSpecialFilesButNeverItsOwnOutput) {
  temp_tree tree;
  tree.file("a.log", "abc");
  tree.file("keep.c", "x");
  ASSERT_EQ(::mkfifo(tree.path("fifo.log").c_str(), 0644), 0);
  tree.link("link.log", "out.log");  // a link to the output goes as a link
  tree.file("out.log", "");
  run_result r = shell(tree, MASKPURGE_BIN, "exec \"$0\" " + threads() + " '*.log' >out.log", "y\n");
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "out.log: not deleted, it is the file standard output writes to\n");
  const std::string out = contents(tree, "out.log");
  const std::string prompt = "Delete\n\t*.log\n? (Y/N) \n";
  ASSERT_EQ(out.rfind(prompt, 0), 0u) << out;
  EXPECT_EQ(sortedLines(out.substr(prompt.size())),
            (std::vector<std::string>{"", "Deleted: 3\t10", "a.log\t3", "fifo.log\t0", "link.log\t7"}));
  EXPECT_FALSE(exists(tree, "a.log") || exists(tree, "fifo.log") || exists(tree, "link.log"));
  EXPECT_TRUE(exists(tree, "keep.c"));
}

TEST_P(AuditPurgeHostile, OutputThatCannotBeWrittenGivesExitCodeTwoAndOneLine) {
  temp_tree tree;
  // Far more output than a size limit of one block lets through.
  const std::string name = std::string(100, 'n');
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += "\t\r\n";
  for (int i = 0; i < 40; ++i) tree.file(name + std::to_string(i) + ".log", lines);
  struct Case {
    const char* before;    // shell commands before the program starts
    const char* redirect;  // of its standard output
    std::string err;
    bool asks;             // maskpurge's question gets through
  };
  const Case cases[] = {
      {"", ">/dev/full", writeFailure(52, "No space left on device"), false},
      {"", ">&-", writeFailure(8, "Bad file descriptor"), false},
      {"ulimit -f 1;", ">out.txt", writeFailure(22, "File too large"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirect);
    // Findings that cannot be written: the check goes on, the run fails.
    run_result r = shell(tree, LINEAUDIT_BIN,
                         std::string(c.before) + " exec \"$0\" " + threads() + " u '*.log' " + c.redirect);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, c.err);
  }
  // maskpurge deletes nothing when it cannot ask; once asked, it still
  // deletes and counts what it cannot list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirect);
    for (int i = 0; i < 40; ++i) tree.file(name + std::to_string(i) + ".log", "x");
    run_result r = shell(tree, MASKPURGE_BIN,
                         std::string(c.before) + " exec \"$0\" " + threads() + " '*.log' " + c.redirect, "y");
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, c.err);
    if (c.asks) {
      EXPECT_FALSE(exists(tree, name + "0.log") || exists(tree, name + "39.log"));
    } else {
      EXPECT_TRUE(exists(tree, name + "0.log") && exists(tree, name + "39.log"));
    }
  }
}

TEST(AuditPurgeHostileAnswer, AQuestionThatCannotBeShownWholeIsNotAsked) {
  temp_tree tree;
  tree.file("a.tmp", "x");
  // A question longer than a size limit of one block: its first lines get
  // through, a later one fails.
  std::string masks = "*.tmp", question = "Delete\n\t*.tmp\n";
  for (int i = 0; i < 40; ++i) {
    const std::string m = std::string(60, 'm') + std::to_string(i);
    masks += "," + m;
    question += "\t" + m + "\n";
  }
  question += "? (Y/N) ";
  struct Case {
    std::string run;  // the program's command line, $0 being the program
    std::string err;
  };
  const Case cases[] = {
      {"\"$0\" '*.tmp' >/dev/full", writeFailure(52, "No space left on device")},
      {"\"$0\" '*.tmp' >&-", writeFailure(8, "Bad file descriptor")},
      {"(ulimit -f 1; exec \"$0\" '" + masks + "' >out.txt)", writeFailure(22, "File too large")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run);
    // What the program left unread of its input follows on standard output.
    run_result r = shell(tree, MASKPURGE_BIN, c.run + "; code=$?; cat; exit $code", "y\n");
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "y\n");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(exists(tree, "a.tmp"));
  }
  const std::string shown = contents(tree, "out.txt");
  EXPECT_GT(shown.size(), 100u);
  EXPECT_LT(shown.size(), question.size());
  EXPECT_EQ(question.compare(0, shown.size(), shown), 0) << shown;
}

TEST(AuditPurgeHostileAnswer, AnAnswerThatCannotBeReadDeletesNothingAndFails) {
  temp_tree tree;
  tree.file("a.tmp", "x");
  struct Case {
    const char* redirect;  // of standard input
    std::string err;
  };
  const auto readFailure = [](int code, const char* text) {
    return "vorn::FileErrorException [..\\..\\vornlib\\src\\file:194], errorCode=" + std::to_string(code) +
           ":\"" + text + "\", fileName=\"(attached to 0)\", message: Can't read from file\n";
  };
  // Started without standard input, the program must not take it for an
  // input at its end, which would be a no.
  const Case cases[] = {{"<.", readFailure(31, "Is a directory")},
                        {"<&-", readFailure(8, "Bad file descriptor")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirect);
    run_result r = shell(tree, MASKPURGE_BIN, std::string("exec \"$0\" '*.tmp' ") + c.redirect);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "Delete\n\t*.tmp\n? (Y/N) ");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(exists(tree, "a.tmp"));
  }
}

#endif

INSTANTIATE_TEST_SUITE_P(Threads, AuditPurgeHostile, testing::Values(1, 4));

}  // namespace
