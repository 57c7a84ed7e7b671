// The command line of wordscan: the record it fills and the line and message
// of each usage error.
#include <wordscan/cmdline>

#include <support/texts.h>

#include <vorn/exception>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using vorn_test::str;

// No newline here: the text is compared with the message inside the exception, not with printed
// output.
const char* const usage = "wordscan [-s] num_threads word mask";
const char* const range = "num_threads must be in [1, 100]";

// The line tells apart errors that share a text: no arguments and a lone -s both give the usage
// message, but with 62 and 67.
struct cmd_case {
  std::vector<const char*> args;
  int line;  // 0: parses
  const char* message;
  bool stopOnError;
  int threads;
  const char* word;
  const char* mask;
};

// The last four values are fillers; the test does not compare them when an error is expected.
cmd_case fails(std::vector<const char*> args, int line, const char* message) {
  return {std::move(args), line, message, false, 0, "", ""};
}

cmd_case parses(std::vector<const char*> args, bool stopOnError, int threads, const char* word,
                const char* mask) {
  return {std::move(args), 0, nullptr, stopOnError, threads, word, mask};
}

class WordscanCmdLine : public testing::TestWithParam<cmd_case> {};

// One body serves both outcomes: the checks after parse run only if it returns, those in the
// handler only if it throws.
TEST_P(WordscanCmdLine, FillsTheRecordOrThrowsTheUsageError) {
  const cmd_case& c = GetParam();
  vorn::mem_pool pool(2048, 4);
  std::vector<char*> argv{const_cast<char*>("wordscan")};
  for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  wordscan::CmdLine cmd(pool);
  try {
    // argc is not consulted: the null entry ends the arguments.
    cmd.parse(0, argv.data());
    // Stops a row that should have failed before its filler values are compared.
    ASSERT_EQ(c.line, 0) << "expected a usage error";
    EXPECT_EQ(cmd.stopOnError, c.stopOnError);
    EXPECT_EQ(cmd.threads, c.threads);
    EXPECT_EQ(str(cmd.word), c.word);
    EXPECT_EQ(str(cmd.mask), c.mask);
    EXPECT_EQ(&cmd.word.pool(), &pool);
  } catch (vorn::sh_ptr<vorn::Exception> e) {
    ASSERT_NE(c.line, 0) << "unexpected usage error";
    // The handler catches the base type, so the cast checks that this is the exception carrying an
    // exit code; the null test must precede the accesses below.
    auto* exit = dynamic_cast<vorn::ExitMsgException*>(e.get());
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->exitCode, 1);
    EXPECT_STREQ(exit->file, "..\\wordscan");
    EXPECT_EQ(exit->line, c.line);
    EXPECT_EQ(str(exit->message), c.message);
  }
}

// Blanks before the count and text after its digits are accepted, so " \t7" gives 7 and "4x" gives
// 4, while "x4" is a range error. The option counts once and only in front: a second -s is read as
// the count, and one after the count is the word.
INSTANTIATE_TEST_SUITE_P(
    Table, WordscanCmdLine,
    testing::Values(
        fails({}, 62, usage),
        fails({"-s"}, 67, usage),
        fails({"0", "w", "m"}, 72, range),
        fails({"101", "w", "m"}, 72, range),
        fails({"x4", "w", "m"}, 72, range),
        fails({"-sx", "w", "m"}, 72, range),
        fails({"-s", "-s", "w", "m"}, 72, range),
        // The count is tested before the word and the mask are looked for.
        fails({"0"}, 72, range),
        fails({"4"}, 76, usage),
        fails({"4", "w"}, 79, usage),
        fails({"-s", "4", "w"}, 79, usage),
        fails({"4", "w", "m", "extra"}, 82, usage),
        parses({"4", "w", "m"}, false, 4, "w", "m"),
        parses({"-s", "100", "a b", "*.txt"}, true, 100, "a b", "*.txt"),
        parses({"4x", "", ""}, false, 4, "", ""),
        parses({" \t7", "w", "m"}, false, 7, "w", "m"),
        parses({"1", "-s", "\\*"}, false, 1, "-s", "\\*")));

}  // namespace
