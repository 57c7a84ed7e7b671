// The command line of wordscan: the record it fills and the line and message
// of each usage error.
#include <wordscan/cmdline>

#include <vorn/exception>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char* const usage = "wordscan [-s] num_threads word mask";
const char* const range = "num_threads must be in [1, 100]";

struct cmd_case {
  std::vector<const char*> args;
  int line;  // 0: parses
  const char* message;
  bool stopOnError;
  int threads;
  const char* word;
  const char* mask;
};

class WordscanCmdLine : public testing::TestWithParam<cmd_case> {};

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
    ASSERT_EQ(c.line, 0) << "expected a usage error";
    EXPECT_EQ(cmd.stopOnError, c.stopOnError);
    EXPECT_EQ(cmd.threads, c.threads);
    EXPECT_EQ(std::string(cmd.word->buf, cmd.word->length), c.word);
    EXPECT_EQ(std::string(cmd.mask->buf, cmd.mask->length), c.mask);
    EXPECT_EQ(&cmd.word.pool(), &pool);
  } catch (vorn::sh_ptr<vorn::Exception> e) {
    ASSERT_NE(c.line, 0) << "unexpected usage error";
    auto* exit = dynamic_cast<vorn::ExitMsgException*>(e.get());
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->exitCode, 1);
    EXPECT_STREQ(exit->file, "..\\wordscan");
    EXPECT_EQ(exit->line, c.line);
    EXPECT_EQ(std::string(exit->message->buf, exit->message->length), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WordscanCmdLine,
    testing::Values(
        cmd_case{{}, 62, usage},
        cmd_case{{"-s"}, 67, usage},
        cmd_case{{"0", "w", "m"}, 72, range},
        cmd_case{{"101", "w", "m"}, 72, range},
        cmd_case{{"x4", "w", "m"}, 72, range},
        cmd_case{{"-sx", "w", "m"}, 72, range},
        cmd_case{{"-s", "-s", "w", "m"}, 72, range},
        // The count is tested before the word and the mask are looked for.
        cmd_case{{"0"}, 72, range},
        cmd_case{{"4"}, 76, usage},
        cmd_case{{"4", "w"}, 79, usage},
        cmd_case{{"-s", "4", "w"}, 79, usage},
        cmd_case{{"4", "w", "m", "extra"}, 82, usage},
        cmd_case{{"4", "w", "m"}, 0, nullptr, false, 4, "w", "m"},
        cmd_case{{"-s", "100", "a b", "*.txt"}, 0, nullptr, true, 100, "a b", "*.txt"},
        cmd_case{{"4x", "", ""}, 0, nullptr, false, 4, "", ""},
        cmd_case{{" \t7", "w", "m"}, 0, nullptr, false, 7, "w", "m"},
        cmd_case{{"1", "-s", "\\*"}, 0, nullptr, false, 1, "-s", "\\*"}));

}  // namespace
