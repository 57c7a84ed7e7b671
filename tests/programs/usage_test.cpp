// The usage errors of the five programs, run as a user runs them: a real
// process in a tree that each program would change or report on if it ran,
// the exact message on standard error, exit code 1, nothing on standard
// output and the tree left as it was.
#include <support/platform.h>
#include <support/process.h>
#include <support/temp_tree.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vorn_test::run_options;
using vorn_test::run_result;
using vorn_test::temp_tree;
using vorn_test::textMode;

// The test compares standard error as a whole string, so each text carries its final newline and
// has to match exactly.
const std::string treecompareUsage = textMode("treecompare [-nt2] old_dir new_dir diff_dir\n");
const std::string linefixUsage = textMode("linefix [-nt2] [d|u][e] mask[,mask2...]\n");
const std::string lineauditUsage = textMode("lineaudit [-nt2] d|u mask[,mask2...]\n");
const std::string maskpurgeUsage = textMode("maskpurge [-nt2] mask[,mask2...]\n");
const std::string wordscanUsage = textMode("wordscan [-s] num_threads word mask\n");
// Four of the programs share this text because they take the thread count as an option; wordscan
// takes it as a positional argument and has its own message below.
const std::string rangeError = textMode("-ntN must be between -nt1 and -nt100\n");
const std::string wordscanRangeError = textMode("num_threads must be in [1, 100]\n");

// One row of the table, filled by position: program, arguments, standard input, expected standard
// error. Exit code and standard output have no field because they are the same for each row.
struct usage_case {
  const char* program;
  std::vector<std::string> args;
  std::string input;  // standard input: maskpurge would take "y" for a yes
  std::string err;
};

// A name outside the map makes at() throw std::out_of_range, so a misspelt program in the table
// fails its case instead of starting something else. The paths are macros that must be defined
// when this is compiled.
std::string binaryOf(const std::string& program) {
  const std::map<std::string, std::string> binaries{{"treecompare", TREECOMPARE_BIN},
                                                    {"linefix", LINEFIX_BIN},
                                                    {"lineaudit", LINEAUDIT_BIN},
                                                    {"maskpurge", MASKPURGE_BIN},
                                                    {"wordscan", WORDSCAN_BIN}};
  return binaries.at(program);
}

// Every entry below root with its kind and, for files, its bytes.
std::map<std::string, std::string> snapshot(const temp_tree& tree) {
  // The map sorts by path, so two snapshots compare equal whatever order the directory iterator
  // lists the entries in.
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(tree.root())) {
    // Keys are relative to the root and use forward slashes on each platform, as in "old/a".
    const std::string name = e.path().lexically_relative(tree.root()).generic_string();
    if (e.is_directory()) {
      entries[name] = "dir";
    } else {
      // Binary mode keeps carriage returns visible on Windows, where text mode would read CR LF as
      // LF and hide a change of line endings.
      std::ifstream in(e.path(), std::ios::binary);
      // The prefix keeps a file apart from a directory even if its content is the word dir: "file
      // dir" against "dir". An empty file gives "file " with nothing after it.
      entries[name] = "file " + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return entries;
}

class Usage : public testing::TestWithParam<usage_case> {};

// Each row gets its own fresh tree, so no case depends on what an earlier one left behind. The
// tree holds something for each program to act on, since an empty one would look unchanged even if
// the arguments were wrongly accepted.
TEST_P(Usage, WritesTheMessageToStandardErrorWithExitCodeOneAndChangesNothing) {
  const usage_case& c = GetParam();
  temp_tree tree;
  tree.file("old/a", "a");  // treecompare: a tree to compare with new
  tree.dir("new");
  tree.file("a.txt", "word\n");  // linefix would convert it, wordscan find it
  tree.file("a.c", "x\t\n");     // lineaudit would report it
  tree.file("a", "x");           // maskpurge would delete these
  tree.file("b", "x");
  // Taken once the last file is in place and before the process starts; a file added to the tree
  // after this point would count as a change. The directory diff named in the table is not
  // created, so a program that made it would add a key.
  const auto before = snapshot(tree);
  run_options options;
  // The relative names and masks in the table, such as old or *.txt, resolve against this
  // directory.
  options.cwd = tree.root();
  options.input = c.input;
  run_result r = vorn_test::runProgram(binaryOf(c.program), c.args, options);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, c.err);
  // Comparing whole maps catches entries that were added, removed, altered or turned from file to
  // directory. Times are not recorded, so a file rewritten with the same bytes still compares
  // equal.
  EXPECT_EQ(snapshot(tree), before);
}

// The counts 0 and 101 sit just outside the range 1 to 100. Some rows hold two errors at once and
// so fix which is reported: maskpurge with only -ntx and wordscan with only 101 lack later
// arguments, yet expect the range message.
INSTANTIATE_TEST_SUITE_P(
    Table, Usage,
    testing::Values(
        usage_case{"treecompare", {}, "", treecompareUsage},
        usage_case{"treecompare", {"-nt4"}, "", treecompareUsage},
        usage_case{"treecompare", {"old"}, "", treecompareUsage},
        usage_case{"treecompare", {"old", "new"}, "", treecompareUsage},
        usage_case{"treecompare", {"-nt2", "old", "new"}, "", treecompareUsage},
        usage_case{"treecompare", {"old", "new", "diff", "more"}, "", treecompareUsage},
        usage_case{"treecompare", {"-nt0", "old", "new", "diff"}, "", rangeError},
        usage_case{"treecompare", {"-nt101", "old", "new", "diff"}, "", rangeError},
        usage_case{"treecompare", {"-nt", "old", "new", "diff"}, "", rangeError},

        usage_case{"linefix", {}, "", linefixUsage},
        usage_case{"linefix", {"d"}, "", linefixUsage},
        usage_case{"linefix", {"*.txt"}, "", linefixUsage},
        usage_case{"linefix", {"du", "*.txt"}, "", linefixUsage},
        usage_case{"linefix", {"ud", "*.txt"}, "", linefixUsage},
        usage_case{"linefix", {"ee", "*.txt"}, "", linefixUsage},
        usage_case{"linefix", {"dE", "*.txt"}, "", linefixUsage},
        usage_case{"linefix", {"-nt4"}, "", linefixUsage},
        usage_case{"linefix", {"-nt4", "d"}, "", linefixUsage},
        usage_case{"linefix", {"d", "x", "y"}, "", linefixUsage},
        usage_case{"linefix", {"-nt0", "d", "x"}, "", rangeError},
        usage_case{"linefix", {"-nt101", "d", "x"}, "", rangeError},
        usage_case{"linefix", {"-ntx", "d", "x"}, "", rangeError},
        // The option counts only first; elsewhere it is a mode.
        usage_case{"linefix", {"d", "-nt4", "x"}, "", linefixUsage},

        usage_case{"lineaudit", {}, "", lineauditUsage},
        usage_case{"lineaudit", {"d"}, "", lineauditUsage},
        usage_case{"lineaudit", {"D", "*.c"}, "", lineauditUsage},
        usage_case{"lineaudit", {"du", "*.c"}, "", lineauditUsage},
        usage_case{"lineaudit", {"", "*.c"}, "", lineauditUsage},
        usage_case{"lineaudit", {"d", "-nt4", "*.c"}, "", lineauditUsage},
        usage_case{"lineaudit", {"-nt4"}, "", lineauditUsage},
        usage_case{"lineaudit", {"-nt0", "d", "*.c"}, "", rangeError},
        usage_case{"lineaudit", {"-nt101", "d", "*.c"}, "", rangeError},

        // A yes waits on standard input: no usage error may ask for it.
        usage_case{"maskpurge", {}, "y", maskpurgeUsage},
        usage_case{"maskpurge", {"-nt3"}, "y", maskpurgeUsage},
        usage_case{"maskpurge", {"a", "b"}, "y", maskpurgeUsage},
        usage_case{"maskpurge", {"-nt2", "a", "b"}, "y", maskpurgeUsage},
        usage_case{"maskpurge", {"-nt0", "a"}, "y", rangeError},
        usage_case{"maskpurge", {"-nt101", "a"}, "y", rangeError},
        usage_case{"maskpurge", {"-ntx"}, "y", rangeError},

        usage_case{"wordscan", {}, "", wordscanUsage},
        usage_case{"wordscan", {"-s"}, "", wordscanUsage},
        usage_case{"wordscan", {"4", "word"}, "", wordscanUsage},
        usage_case{"wordscan", {"4", "word", "*", "more"}, "", wordscanUsage},
        usage_case{"wordscan", {"0", "word", "*"}, "", wordscanRangeError},
        usage_case{"wordscan", {"101"}, "", wordscanRangeError},
        usage_case{"wordscan", {"-sx", "word", "*"}, "", wordscanRangeError}),
    [](const testing::TestParamInfo<usage_case>& info) {
      // The index runs over the whole table and keeps the names unique where a program repeats:
      // after nine treecompare rows, 0 to 8, the first linefix case is linefix_9. Inserting a row
      // renames the ones after it.
      return std::string(info.param.program) + "_" + std::to_string(info.index);
    });

}  // namespace
