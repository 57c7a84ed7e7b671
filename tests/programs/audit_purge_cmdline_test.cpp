// The command lines of lineaudit and maskpurge: the record each fills and the
// line and message of each usage error.
#include <lineaudit/cmdline>
#include <maskpurge/cmdline>

#include <vorn/exception>

#include <gtest/gtest.h>

#include <support/texts.h>

#include <string>
#include <vector>

namespace {

using vorn_test::str;

const char* const range = "-ntN must be between -nt1 and -nt100";

struct outcome {
  int line = 0;  // 0: parsed
  std::string file, message;
};

// Parses args (argv[0] added, argv ended by its null entry; argc is not
// consulted) into cmd; the usage error's site and message if one is thrown.
template <class Cmd>
outcome parse(Cmd& cmd, const std::vector<const char*>& args) {
  std::vector<char*> argv{const_cast<char*>("prog")};
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  try {
    cmd.parse(0, argv.data());
    return {};
  } catch (vorn::sh_ptr<vorn::Exception> e) {
    auto* exit = dynamic_cast<vorn::ExitMsgException*>(e.get());
    if (exit == nullptr || exit->exitCode != 1) return {-1, "", "not a usage error"};
    // Usage errors are made in main's pool, the pool of the record's texts.
    EXPECT_EQ(&e.pool(), &cmd.masks.pool());
    return {exit->line, exit->file, str(exit->message)};
  }
}

// Checks o against the case's line (0: it parsed), and a usage error against
// the program's source name and message. True when no fields are left to check.
bool usageChecked(const outcome& o, int line, bool isRange, const char* file, const char* usage) {
  EXPECT_EQ(o.line, line) << o.message;
  if (o.line == 0 && line == 0) return false;
  if (line != 0) {
    EXPECT_EQ(o.file, file);
    EXPECT_EQ(o.message, isRange ? range : usage);
  }
  return true;
}

struct audit_case {
  std::vector<const char*> args;
  int line;  // 0: parses into threads, dos and masks
  bool range;
  int threads;
  bool dos;
  const char* masks;
};

class LineauditCmdLine : public testing::TestWithParam<audit_case> {};

TEST_P(LineauditCmdLine, FillsTheRecordOrThrowsTheUsageError) {
  const audit_case& c = GetParam();
  vorn::mem_pool pool(2048, 4);
  lineaudit::CmdLine cmd(pool);
  if (usageChecked(parse(cmd, c.args), c.line, c.range, "..\\lineaudit", "lineaudit [-nt2] d|u mask[,mask2...]")) {
    return;
  }
  EXPECT_EQ(cmd.threads, c.threads);
  EXPECT_EQ(cmd.dos, c.dos);
  EXPECT_EQ(str(cmd.masks), c.masks);
}

audit_case auditFails(std::vector<const char*> args, int line, bool isRange = false) {
  return {std::move(args), line, isRange, 0, false, ""};
}

INSTANTIATE_TEST_SUITE_P(
    Table, LineauditCmdLine,
    testing::Values(
        auditFails({}, 61),
        auditFails({"-nt0", "d", "*"}, 67, true), auditFails({"-nt101", "d", "*"}, 67, true),
        auditFails({"-nt", "d", "*"}, 67, true), auditFails({"-ntx"}, 67, true),
        auditFails({"-nt4"}, 73),
        auditFails({"D", "*"}, 79), auditFails({"du", "*"}, 79), auditFails({"", "*"}, 79),
        auditFails({"dos", "*"}, 79), auditFails({"-nt4", "-nt4", "d", "*"}, 79),
        auditFails({"d"}, 81), auditFails({"-nt3", "u"}, 81),
        // -nt4 after the mode is the mask list; the real list is then one too many.
        auditFails({"d", "-nt4", "*.c"}, 84), auditFails({"u", "a", "b"}, 84),
        audit_case{{"d", "*.c,*.h"}, 0, false, 2, true, "*.c,*.h"},
        audit_case{{"u", ""}, 0, false, 2, false, ""},
        audit_case{{"-nt1", "u", "-nt4"}, 0, false, 1, false, "-nt4"},
        audit_case{{"-nt100", "d", "a\\b"}, 0, false, 100, true, "a\\b"},
        audit_case{{"-nt5x", "d", "*"}, 0, false, 5, true, "*"},
        audit_case{{"-nt 3", "d", "*"}, 0, false, 3, true, "*"},
        audit_case{{"-NT4", "d"}, 79, false, 0, false, ""}));

struct purge_case {
  std::vector<const char*> args;
  int line;
  bool range;
  int threads;
  const char* masks;
};

class MaskpurgeCmdLine : public testing::TestWithParam<purge_case> {};

TEST_P(MaskpurgeCmdLine, FillsTheRecordOrThrowsTheUsageError) {
  const purge_case& c = GetParam();
  vorn::mem_pool pool(2048, 4);
  maskpurge::CmdLine cmd(pool);
  if (usageChecked(parse(cmd, c.args), c.line, c.range, "..\\maskpurge", "maskpurge [-nt2] mask[,mask2...]")) {
    return;
  }
  EXPECT_EQ(cmd.threads, c.threads);
  EXPECT_EQ(str(cmd.masks), c.masks);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MaskpurgeCmdLine,
    testing::Values(purge_case{{}, 82, false, 0, ""},
                    purge_case{{"-nt0", "x"}, 88, true, 0, ""},
                    purge_case{{"-nt101", "x"}, 88, true, 0, ""},
                    purge_case{{"-ntx"}, 88, true, 0, ""},
                    purge_case{{"-nt3"}, 94, false, 0, ""},
                    purge_case{{"a", "b"}, 99, false, 0, ""},
                    purge_case{{"-nt2", "a", "b"}, 99, false, 0, ""},
                    purge_case{{"*.tmp,obj\\*.o"}, 0, false, 2, "*.tmp,obj\\*.o"},
                    purge_case{{""}, 0, false, 2, ""},
                    // Only a first argument that begins with -nt is the option.
                    purge_case{{"-x"}, 0, false, 2, "-x"},
                    purge_case{{"-NT4"}, 0, false, 2, "-NT4"},
                    purge_case{{"-nt7", "-nt4"}, 0, false, 7, "-nt4"}));

}  // namespace
