// The frame of main: the -ntN option, the catch and its exit codes.
#include <program/cmdline>
#include <program/frame>

#include <support/capture.h>
#include <support/platform.h>
#include <support/texts.h>

#include <vorn/exception>
#include <vorn/mt_thread_pool>
#include <vorn/thread_pool>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vorn_test::str;

const program::usage_site site{"..\\linefix", "linefix [-nt2] [d|u][e] mask[,mask2...]"};
// In order, the lines reported when no argument is given (92), when the count is out of range (98)
// and when nothing follows the option (104). The first and last carry the same usage text, so only
// the line tells which check threw.
const program::thread_option_lines lines{92, 98, 104};
const char* const rangeText = "-ntN must be between -nt1 and -nt100";

struct option_case {
  std::vector<const char*> args;  // after argv[0]
  int threads;                    // after parsing; 0 when it throws
  int firstPositional;            // index into argv of the result
  int line;                       // line of the usage error, 0 for none
  const char* message;
};

class ThreadOption : public testing::TestWithParam<option_case> {};

TEST_P(ThreadOption, ParsesOrThrowsTheUsageError) {
  const option_case& c = GetParam();
  vorn::mem_pool pool(2048, 4);
  // The parser is given no argument count, so the null entry added last is the only mark of the
  // end.
  std::vector<char*> argv{const_cast<char*>("prog")};
  for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  // Cases without the option expect this value back unchanged: {"d", "-nt4"} still gives 2.
  int threads = 2;
  try {
    char** rest = program::parseThreadOption(pool, argv.data(), site, lines, threads);
    EXPECT_EQ(c.line, 0) << "expected a usage error";
    EXPECT_EQ(threads, c.threads);
    // The distance from argv[0] is the index of the first argument left: after "-nt5x" it is 2,
    // without the option 1.
    EXPECT_EQ(rest - argv.data(), c.firstPositional);
  } catch (vorn::sh_ptr<vorn::Exception> e) {
    // Must end the test here, not just record a failure: a case that should parse has a null
    // message, which the comparison below could not take.
    ASSERT_NE(c.line, 0) << "unexpected usage error";
    auto* exit = dynamic_cast<vorn::ExitMsgException*>(e.get());
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->exitCode, 1);
    EXPECT_STREQ(exit->file, "..\\linefix");
    EXPECT_EQ(exit->line, c.line);
    EXPECT_EQ(str(exit->message), c.message);
    EXPECT_EQ(&e.pool(), &pool);
  }
}

// Text after the digits is ignored, and a space or plus sign may come before them. 4294967297 is
// 2^32 + 1: cut to 32 bits it would become 1 and pass the range check.
INSTANTIATE_TEST_SUITE_P(
    Table, ThreadOption,
    testing::Values(
        option_case{{}, 0, 0, 92, site.usage},
        option_case{{"-nt4"}, 0, 0, 104, site.usage},
        option_case{{"-nt0", "d", "x"}, 0, 0, 98, rangeText},
        option_case{{"-nt101", "d", "x"}, 0, 0, 98, rangeText},
        option_case{{"-nt", "d", "x"}, 0, 0, 98, rangeText},
        option_case{{"-ntx", "d", "x"}, 0, 0, 98, rangeText},
        option_case{{"-nt-3", "d", "x"}, 0, 0, 98, rangeText},
        // Counts beyond int never wrap into the range.
        option_case{{"-nt4294967297", "d"}, 0, 0, 98, rangeText},
        option_case{{"-nt99999999999999999999", "d"}, 0, 0, 98, rangeText},
        option_case{{"-nt5x", "d"}, 5, 2, 0, nullptr},
        option_case{{"-nt 3", "d"}, 3, 2, 0, nullptr},
        option_case{{"-nt+7", "d"}, 7, 2, 0, nullptr},
        option_case{{"-nt1", "d"}, 1, 2, 0, nullptr},
        option_case{{"-nt100", "d"}, 100, 2, 0, nullptr},
        // Not the option: the positional arguments start at argv[1].
        option_case{{"-NT4", "d"}, 2, 1, 0, nullptr},
        option_case{{"d", "-nt4"}, 2, 1, 0, nullptr},
        option_case{{"-n", "x"}, 2, 1, 0, nullptr},
        option_case{{"", "x"}, 2, 1, 0, nullptr}));

// The body is a plain function pointer, so the table's lambdas can capture nothing and get the
// frame's pool as their argument. The name becomes part of the test's name, so it must be unique
// and without spaces.
struct catch_case {
  const char* name;
  int (*body)(vorn::mem_pool&);
  int exitCode;
  const char* out;
  const char* err;
};

class FrameCatch : public testing::TestWithParam<catch_case> {};

TEST_P(FrameCatch, WritesWhatReachesMainAndGivesItsExitCode) {
  const catch_case& c = GetParam();
  int code = -1;
  vorn_test::std_capture capture;
  {
    // The frame lives inside the capture, so whatever its destructor writes is checked too.
    program::frame frame;
    code = frame.run(vorn::FileLine{"..\\prog", 192}, [&] { return c.body(frame.pool()); });
  }
  capture.stop();
  EXPECT_EQ(code, c.exitCode);
  EXPECT_EQ(capture.out(), vorn_test::textMode(c.out));
  EXPECT_EQ(capture.err(), vorn_test::textMode(c.err));
}

// Never returns; the int result lets a lambda return the call and still match the type of body.
int exitWith(vorn::mem_pool& pool, const char* message, int code) {
  throw vorn::newExitMsgException(pool, vorn::FileLine{"..\\prog", 113}, message, code);
}

// Code 0 sends the message to standard output, other codes to standard error. A newline follows
// any message that is not empty, even one that already ends in a newline. Lambdas that only throw
// must spell out int, or their result would be void.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameCatch,
    testing::Values(
        catch_case{"NormalReturn", [](vorn::mem_pool&) { return 0; }, 0, "", ""},
        catch_case{"NormalReturnOfTwo", [](vorn::mem_pool&) { return 2; }, 2, "", ""},
        catch_case{"ExitZeroGoesToOutput",
                   [](vorn::mem_pool& p) { return exitWith(p, "all done", 0); }, 0, "all done\n", ""},
        catch_case{"UsageGoesToError",
                   [](vorn::mem_pool& p) { return exitWith(p, "prog [-nt2] x", 1); }, 1, "",
                   "prog [-nt2] x\n"},
        catch_case{"EmptyMessageWritesNothing",
                   [](vorn::mem_pool& p) { return exitWith(p, "", 2); }, 2, "", ""},
        catch_case{"CollectedErrorsKeepTheirNewlines",
                   [](vorn::mem_pool& p) { return exitWith(p, "\nfirst\n\nsecond\n", 2); }, 2, "",
                   "\nfirst\n\nsecond\n\n"},
        catch_case{"LibraryFailureWritesItsChain",
                   [](vorn::mem_pool& p) -> int {
                     // The chain is written from the outside in, one line for each exception, so
                     // this cause comes last.
                     vorn::sh_ptr<vorn::Exception> cause =
                         vorn::newException(p, vorn::FileLine{"..\\cause", 3}, "deep");
                     throw vorn::newFileErrorException(vorn::FileLine{"..\\..\\vornlib\\src\\file", 159},
                                                       "Can't open file", 45, "a.txt", cause);
                   },
                   2, "",
                   "vorn::FileErrorException [..\\..\\vornlib\\src\\file:159], errorCode=45:"
                   "\"No such file or directory\", fileName=\"a.txt\", message: Can't open file\n"
                   "vorn::Exception [..\\cause:3], message: deep\n"},
        catch_case{"StandardExceptionNamesTheCatchAll",
                   [](vorn::mem_pool&) -> int { throw std::runtime_error("boom"); }, 2, "",
                   "vorn::StdExternException [..\\prog:192], typeName=\"std::runtime_error\", "
                   "message: boom\n"},
        catch_case{"AnythingElse", [](vorn::mem_pool&) -> int { throw 5; }, 2, "",
                   "vorn::UnknExternException [..\\prog:192], typeName=\"unknown\", "
                   "message: Unknown exception\n"}),
    [](const testing::TestParamInfo<catch_case>& info) { return std::string(info.param.name); });

TEST(Frame, AttachesTheStandardDescriptorsItsProgramUses) {
  program::frame usual;
  EXPECT_EQ(usual.err().fd, 2);
  EXPECT_EQ(usual.out().fd, 1);
  // Descriptor 0 is checked only on a frame that asked for it.
  program::frame reading(program::std_files::inOutErr);
  EXPECT_EQ(reading.in().fd, 0);
  EXPECT_EQ(reading.out().fd, 1);
  EXPECT_EQ(reading.err().fd, 2);
}

// The pool's concrete type shows the choice: a count of 1 gives st_thrpl, 3 gives mt_thrpl. A cast
// to the wrong type yields null.
TEST(Frame, OneThreadRunsOnTheCallingThreadOnly) {
  vorn::mem_pool pool(2048, 4);
  EXPECT_NE(dynamic_cast<unique::st_thrpl*>(program::makeThreadPool(pool, 1).get()), nullptr);
  EXPECT_NE(dynamic_cast<unique::mt_thrpl*>(program::makeThreadPool(pool, 3).get()), nullptr);
}

}  // namespace
