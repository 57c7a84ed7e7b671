// The command line of linefix: the record it fills and the line of each
// usage error.
#include <linefix/cmdline>
#include <linefix/convert>

#include <support/texts.h>

#include <vorn/exception>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using vorn_test::str;
using linefix::line_ends;
constexpr line_ends keep = line_ends::keep, toCrLf = line_ends::toCrLf, toLf = line_ends::toLf;

struct cmd_case {
  std::vector<const char*> args;
  // For a usage error, the source line the thrown exception must carry, which tells the errors
  // apart: "du" expects 125, "ud" 113.
  int line;  // 0: parses
  int threads;
  linefix::line_ends mode;
  bool strip;
  const char* masks;
};

// The fields after line are fillers: a row that expects an error never gets as far as comparing
// them.
cmd_case fails(std::vector<const char*> args, int line) { return {std::move(args), line, 0, keep, false, ""}; }

class LinefixCmdLine : public testing::TestWithParam<cmd_case> {};

TEST_P(LinefixCmdLine, FillsTheRecordOrThrowsTheUsageError) {
  const cmd_case& c = GetParam();
  vorn::mem_pool pool(2048, 4);
  // The casts only fit the element type; the arguments are string literals, so parse must not
  // write through them.
  std::vector<char*> argv{const_cast<char*>("linefix")};
  for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  linefix::CmdLine cmd(pool);
  try {
    cmd.parse(0, argv.data());
    ASSERT_EQ(c.line, 0) << "expected a usage error";
    EXPECT_EQ(cmd.threads, c.threads);
    EXPECT_EQ(cmd.mode(), c.mode);
    EXPECT_EQ(cmd.stripBlanks, c.strip);
    EXPECT_EQ(str(cmd.masks), c.masks);
    // Compares addresses: the masks must belong to the very pool given to the constructor.
    EXPECT_EQ(&cmd.masks.pool(), &pool);
  } catch (vorn::sh_ptr<vorn::Exception> e) {
    ASSERT_NE(c.line, 0) << "unexpected usage error";
    // The cast gives null for another exception type, and the ASSERT then returns before exit is
    // dereferenced.
    auto* exit = dynamic_cast<vorn::ExitMsgException*>(e.get());
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->exitCode, 1);
    EXPECT_STREQ(exit->file, "..\\linefix");
    EXPECT_EQ(exit->line, c.line);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinefixCmdLine,
    testing::Values(fails({}, 92), fails({"-nt0", "d", "x"}, 98), fails({"-nt4"}, 104),
                    fails({"du", "x"}, 125), fails({"ud", "x"}, 113), fails({"ee", "x"}, 119),
                    fails({"*.txt"}, 130), fails({"d"}, 137), fails({"-nt4", "d"}, 137),
                    fails({"d", "x", "y"}, 140),
                    cmd_case{{"d", "*.txt"}, 0, 2, toCrLf, false, "*.txt"},
                    cmd_case{{"-nt1", "u", "a,b"}, 0, 1, toLf, false, "a,b"},
                    cmd_case{{"-nt7x", "ed", ""}, 0, 7, toCrLf, true, ""},
                    cmd_case{{"eu", "x"}, 0, 2, toLf, true, "x"},
                    cmd_case{{"e", "x"}, 0, 2, keep, true, "x"},
                    cmd_case{{"", "x"}, 0, 2, keep, false, "x"}));

}  // namespace
