// linefix run as a user runs it: a real process in a temporary tree, with the
// exact bytes of its output, its errors, the files it leaves and its exit code.
#include "linefix_reference.h"

#include <support/platform.h>
#include <support/process.h>
#include <support/temp_tree.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#endif

namespace {

namespace fs = std::filesystem;
using linefix_test::reference;
using vorn_test::run_options;
using vorn_test::run_result;
using vorn_test::nativePath;
using vorn_test::temp_tree;
using vorn_test::textMode;

const std::string fileSite = "vorn::FileErrorException [..\\..\\vornlib\\src\\file:";

run_result fix(const temp_tree& tree, const std::vector<std::string>& args, run_options options = {}) {
  options.cwd = tree.root();
  return vorn_test::runProgram(LINEFIX_BIN, args, options);
}

std::string report(int count) { return textMode("\nProcessed: " + std::to_string(count) + "\n"); }

// What main writes for the failures of a pass: each chain between newlines,
// and the newline of main's catch.
std::string failures(const std::string& chain) { return textMode("\n" + chain + "\n\n"); }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below root with its kind and, for files, its bytes: a stray
// new file or a link turned into a file shows as a difference.
std::map<std::string, std::string> snapshot(const temp_tree& tree) {
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(tree.root())) {
    const std::string name = e.path().lexically_relative(tree.root()).generic_string();
    if (e.is_symlink()) {
      entries[name] = "link to " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      entries[name] = "dir";
    } else {
      entries[name] = "file " + readFile(e.path().string());
    }
  }
  return entries;
}

#ifndef _WIN32
// For runs as user 65534: every directory may be entered and written and
// every file read and written, unless a test takes a right away again.
void openToNobody(const temp_tree& tree) {
  ::chmod(tree.root().c_str(), 0777);
  for (const auto& e : fs::recursive_directory_iterator(tree.root())) {
    if (e.is_symlink()) continue;
    ::chmod(e.path().c_str(), e.is_directory() ? 0777 : 0666);
  }
}

struct stat statOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

run_options asNobody() {
  run_options options;
  options.asUser = true;
  options.uid = 65534;
  options.gid = 65534;
  return options;
}
#endif

// The usage errors are in usage_test.cpp.

// ---- conversions ----

// Every line shape, and what each mode makes of it.
struct shape {
  std::string in, d, u, e, de, ue;
};

const std::vector<shape> shapes = {
    {"a\n", "a\r\n", "a\n", "a\n", "a\r\n", "a\n"},
    {"b\r\n", "b\r\n", "b\n", "b\r\n", "b\r\n", "b\n"},
    {"c\r\r\n", "c\r\r\n", "c\r\n", "c\r\r\n", "c\r\r\n", "c\r\n"},
    {"d\re\n", "d\re\r\n", "d\re\n", "d\re\n", "d\re\r\n", "d\re\n"},      // a lone CR is content
    {"f \t\n", "f \t\r\n", "f \t\n", "f\n", "f\r\n", "f\n"},              // blanks before LF
    {"g \r\n", "g \r\n", "g \n", "g\r\n", "g\r\n", "g\n"},                // blanks before CR LF
    {" \t \n", " \t \r\n", " \t \n", "\n", "\r\n", "\n"},                 // blanks only
    {"h\r \n", "h\r \r\n", "h\r \n", "h\r\n", "h\r\r\n", "h\r\n"},        // CR, blank, LF
    {"i j\t\n", "i j\t\r\n", "i j\t\n", "i j\n", "i j\r\n", "i j\n"},     // inner blanks stay
    {"\f\v\n", "\f\v\r\n", "\f\v\n", "\f\v\n", "\f\v\r\n", "\f\v\n"},     // not blanks
    {"\n", "\r\n", "\n", "\n", "\r\n", "\n"},
    {"\r\n", "\r\n", "\n", "\r\n", "\r\n", "\n"},
};

// Last lines without LF: no line end is ever added or taken.
const std::vector<shape> lastLines = {
    {"k", "k", "k", "k", "k", "k"},
    {"l\r", "l\r", "l\r", "l\r", "l\r", "l\r"},
    {"m \t", "m \t", "m \t", "m", "m", "m"},
    {"n \r", "n \r", "n \r", "n\r", "n\r", "n\r"},
    {" \t", " \t", " \t", "", "", ""},  // blanks only: the line goes
};

std::string join(const std::vector<shape>& lines, std::string shape::*field) {
  std::string s;
  for (const shape& l : lines) s += l.*field;
  return s;
}

struct mode_case {
  std::string mode;
  std::string shape::*field;
  int code;  // the mode as the reference takes it
  bool strip;
};

class LinefixModes : public testing::TestWithParam<std::tuple<mode_case, int>> {};

TEST_P(LinefixModes, ConvertsEveryLineShapeAndCountsTheFilesRewritten) {
  const mode_case& m = std::get<0>(GetParam());
  const std::string threads = "-nt" + std::to_string(std::get<1>(GetParam()));
  temp_tree tree;
  std::map<std::string, std::string> expected;
  tree.file("shapes.txt", join(shapes, &shape::in));
  expected["shapes.txt"] = join(shapes, m.field);
  for (std::size_t i = 0; i < lastLines.size(); ++i) {
    const std::string name = "sub/last" + std::to_string(i) + ".txt";
    tree.file(name, join(shapes, &shape::in) + lastLines[i].in);
    expected[name] = join(shapes, m.field) + lastLines[i].*m.field;
  }
  tree.file("sub/empty.txt", "");
  expected["sub/empty.txt"] = "";
  int changed = 0;
  for (const auto& [name, bytes] : expected) {
    if (readFile(tree.path(name)) != bytes) ++changed;
  }
  ASSERT_GT(changed, 0);

  run_result r = fix(tree, {threads, m.mode, "*.txt"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, report(changed));
  for (const auto& [name, bytes] : expected) {
    EXPECT_EQ(readFile(tree.path(name)), bytes) << name << " in mode '" << m.mode << "'";
  }
  // Nothing beside the files: every new file was renamed into place.
  EXPECT_EQ(snapshot(tree).size(), expected.size() + 1);

  // What is in its form is read and left alone: a second run rewrites only
  // what the first left to do (to LF, CR CR LF loses one CR a run).
  int again = 0;
  for (const auto& [name, bytes] : expected) {
    if (reference(bytes, m.code, m.strip) != bytes) ++again;
  }
  if (m.code != 2) {
    EXPECT_EQ(again, 0);
  }
  r = fix(tree, {threads, m.mode, "*.txt"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, report(again));
#ifdef _WIN32
  // No inode to compare: the file is the same while its write time is.
  const auto before = fs::last_write_time(tree.path("shapes.txt"));
  r = fix(tree, {threads, m.mode, "*.txt"});
  EXPECT_EQ(r.out, report(0));
  EXPECT_TRUE(fs::last_write_time(tree.path("shapes.txt")) == before);
#else
  struct stat before;
  ASSERT_EQ(::stat(tree.path("shapes.txt").c_str(), &before), 0);
  r = fix(tree, {threads, m.mode, "*.txt"});
  EXPECT_EQ(r.out, report(0));
  struct stat after;
  ASSERT_EQ(::stat(tree.path("shapes.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
#endif
}

INSTANTIATE_TEST_SUITE_P(Table, LinefixModes,
                         testing::Combine(testing::Values(mode_case{"d", &shape::d, 1, false}, mode_case{"u", &shape::u, 2, false},
                                                          mode_case{"e", &shape::e, 0, true}, mode_case{"de", &shape::de, 1, true},
                                                          mode_case{"ed", &shape::de, 1, true}, mode_case{"ue", &shape::ue, 2, true},
                                                          mode_case{"eu", &shape::ue, 2, true}),
                                          testing::Values(1, 4)));

TEST(Linefix, AnEmptyModeRewritesNothingButStillRefusesOversizedFiles) {
  temp_tree tree;
  tree.file("a.txt", join(shapes, &shape::in));
  run_result r = fix(tree, {"", "*.txt"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, report(0));
  EXPECT_EQ(readFile(tree.path("a.txt")), join(shapes, &shape::in));

  tree.file("big.txt", std::string(1048577, 'x'));
  r = fix(tree, {"-nt1", "", "*.txt"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, report(0));
  EXPECT_EQ(r.err, failures("vorn::FileErrorException [..\\linefix:249], errorCode=22:\"File too large\", "
                            "fileName=\"big.txt\", message: Can't convert: 1048577>1048576"));
}

TEST(Linefix, OnlyTheFilesThatAMaskChoosesAreConverted) {
  temp_tree tree;
  for (const char* name : {"a.txt", "a.log", "sub/b.txt", "sub/deep/c.txt", "other/d.txt", "txt/e.c"}) {
    tree.file(name, "x\r\n");
  }
  run_result r = fix(tree, {"-nt3", "u", nativePath("a.*,sub/*.txt,*.c")});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, report(4));
  const std::map<std::string, std::string> expected = {
      {"a.txt", "x\n"},       {"a.log", "x\n"},          {"sub/b.txt", "x\n"},
      {"sub/deep/c.txt", "x\r\n"}, {"other/d.txt", "x\r\n"}, {"txt/e.c", "x\n"}};
  for (const auto& [name, bytes] : expected) EXPECT_EQ(readFile(tree.path(name)), bytes) << name;
}

// ---- sizes ----

TEST(Linefix, SizesAreCheckedInFullBeforeAndAfterTheConversion) {
  temp_tree tree;
  // Exactly the limit passes the walk; LF to CR LF makes it longer.
  tree.file("limit.txt", std::string(1048575, 'x') + "\n");
  run_result r = fix(tree, {"-nt1", "d", "*.txt"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, report(0));
  EXPECT_EQ(r.err, failures("vorn::FileErrorException [..\\linefix:316], errorCode=22:\"File too large\", "
                            "fileName=\"limit.txt\", message: Converted file exceeds 1048576 bytes"));
  EXPECT_EQ(readFile(tree.path("limit.txt")).size(), 1048576u);
  // To LF it stays as it is: nothing to rewrite.
  r = fix(tree, {"-nt1", "u", "*.txt"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, report(0));

  // A sparse file of 4 GiB and 10 bytes is not taken for a file of 10.
  temp_tree sparse;
  {
    std::ofstream f(sparse.path("huge.txt"), std::ios::binary);
    f.seekp(4294967296LL);
    f.write("0123456789", 10);
  }
  r = fix(sparse, {"-nt1", "u", "*.txt"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, report(0));
  EXPECT_EQ(r.err, failures("vorn::FileErrorException [..\\linefix:249], errorCode=22:\"File too large\", "
                            "fileName=\"huge.txt\", message: Can't convert: 4294967306>1048576"));
  EXPECT_EQ(fs::file_size(sparse.path("huge.txt")), 4294967306u);

#ifndef _WIN32  // no links on Win32
  // A link gives the size of the link in the listing: the file it names is
  // measured when it is opened.
  temp_tree linked;
  linked.file("big.dat", std::string(1048577, 'y'));
  linked.link("alias.txt", "big.dat");
  r = fix(linked, {"-nt1", "u", "*.txt"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, failures("vorn::FileErrorException [..\\linefix:249], errorCode=22:\"File too large\", "
                            "fileName=\"alias.txt\", message: Can't convert: 1048577>1048576"));
#endif
}

// ---- failures ----

TEST(Linefix, AFailureIsReportedAfterTheCountAndStopsTheRun) {
  temp_tree tree;
  tree.unopenable("gone.txt");
  run_result r = fix(tree, {"-nt1", "u", "*.txt"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, report(0));
  EXPECT_EQ(r.err, failures(fileSite + "159], errorCode=" + temp_tree::unopenableError() +
                            ", fileName=\"gone.txt\", message: Can't open file"));
}

// One thread converts the files of a directory in the order of its listing,
// whether the files go out one by one or in runs: exactly those listed before
// the failing one are rewritten, over several runs' worth of files.
TEST(Linefix, OneThreadConvertsInTheListingOrderUpToTheFirstFailure) {
  for (int failing : {0, 63, 64, 130, 199}) {
    temp_tree tree;
    const std::string bad = "f" + std::to_string(failing) + ".txt";
    for (int i = 0; i < 200; ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      if (name == bad) {
        tree.unopenable(name);
      } else {
        tree.file(name, "x\r\n");
      }
    }
    std::vector<std::string> listed;
    for (const auto& e : fs::directory_iterator(tree.root())) listed.push_back(e.path().filename().string());
    run_result r = fix(tree, {"-nt1", "u", "*.txt"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, failures(fileSite + "159], errorCode=" + temp_tree::unopenableError() + ", fileName=\"" +
                              bad + "\", message: Can't open file"));
    bool before = true;
    int converted = 0;
    for (const std::string& name : listed) {
      if (name == bad) {
        before = false;
        continue;
      }
      EXPECT_EQ(readFile(tree.path(name)), before ? "x\n" : "x\r\n") << name << ", failing " << bad;
      if (before) ++converted;
    }
    EXPECT_EQ(r.out, report(converted)) << bad;
  }
}

#ifdef _WIN32
// Win32 has no mode bits or other users: its read-only attribute is what
// refuses a rewrite.
TEST(Linefix, AReadOnlyFileStaysAsItWas) {
  temp_tree tree;
  tree.file("readonly/a.txt", "to convert\r\n");
  tree.readOnly("readonly/a.txt", true);
  const auto before = snapshot(tree);
  for (const char* threads : {"-nt1", "-nt4"}) {
    run_result r = fix(tree, {threads, "u", "*.txt"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, report(0));
    EXPECT_EQ(r.err, failures(fileSite + "159], errorCode=2:\"Permission denied\", "
                                         "fileName=\"readonly\\a.txt\", message: Can't open file"));
    EXPECT_EQ(snapshot(tree), before);
  }
  // A read-only file already in its form is never opened for writing.
  temp_tree done;
  done.file("done.txt", "fine\n");
  done.readOnly("done.txt", true);
  run_result r = fix(done, {"u", "*.txt"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, report(0));
}

TEST(Linefix, SkipsItsOwnOutput) {
  temp_tree tree;
  tree.file("a.txt", "a\r\n");
  tree.file("out.txt", "");
  run_options options;
  options.cwd = tree.root();
  options.outFile = tree.path("out.txt");
  run_result r = vorn_test::runProgram(LINEFIX_BIN, {"u", "*.txt"}, options);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, textMode("out.txt: not read, it is the file standard output writes to\n"));
  EXPECT_EQ(readFile(tree.path("out.txt")), report(1));
  EXPECT_EQ(readFile(tree.path("a.txt")), "a\n");
}
#else
TEST(Linefix, WhatTheUserMayNotReadOrWriteStaysAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  struct failure_case {
    std::string name;
    std::string chain;
  };
  const std::string listing =
      "vorn::FileErrorException [..\\..\\vornlib\\src\\win32\\dirimpl:317], errorCode=2:"
      "\"Permission denied\", fileName=\"locked/*\", message: Can't find first file\n"
      "vorn::Exception [..\\..\\vornlib\\src\\win32\\dirimpl:318], message: 5: ";
  const failure_case cases[] = {
      {"unreadable", fileSite + "159], errorCode=2:\"Permission denied\", fileName=\"unreadable/a.txt\", "
                                "message: Can't open file"},
      {"readonly", fileSite + "159], errorCode=2:\"Permission denied\", fileName=\"readonly/a.txt\", "
                              "message: Can't open file"},
      {"locked", listing},
  };
  for (const failure_case& c : cases) {
    temp_tree tree;
    tree.file(c.name + "/a.txt", "to convert\r\n");
    openToNobody(tree);
    if (c.name == "unreadable") tree.mode("unreadable/a.txt", 0);
    if (c.name == "readonly") tree.mode("readonly/a.txt", 0444);
    if (c.name == "locked") tree.mode("locked", 0333);
    const auto before = snapshot(tree);
    for (const char* threads : {"-nt1", "-nt4"}) {
      run_result r = fix(tree, {threads, "u", "*.txt"}, asNobody());
      if (r.exitCode >= 125) GTEST_SKIP() << "the program cannot be run as an unprivileged user here";
      EXPECT_EQ(r.exitCode, 2) << c.name;
      EXPECT_EQ(r.out, report(0)) << c.name;
      EXPECT_EQ(r.err.substr(0, c.chain.size() + 1), "\n" + c.chain) << c.name;
      EXPECT_EQ(snapshot(tree), before) << c.name;
    }
  }

  // A read-only file already in its form is never opened for writing.
  temp_tree tree;
  tree.file("done.txt", "fine\n");
  openToNobody(tree);
  tree.mode("done.txt", 0444);
  run_result r = fix(tree, {"u", "*.txt"}, asNobody());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, report(0));

  // The user's own rewrite keeps the file's mode.
  tree.file("mine.txt", "x\r\n");
  ASSERT_EQ(::chown(tree.path("mine.txt").c_str(), 65534, 65534), 0);
  tree.mode("mine.txt", 0640);
  r = fix(tree, {"u", "*.txt"}, asNobody());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, report(1));
  struct stat st;
  ASSERT_EQ(::stat(tree.path("mine.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(readFile(tree.path("mine.txt")), "x\n");

  // A group the user may not give back: the file is rewritten in place and
  // keeps its group and mode.
  for (const mode_t before : {0660, 0664, 0670}) {
    tree.file("theirs.txt", "x\r\n");
    ASSERT_EQ(::chown(tree.path("theirs.txt").c_str(), 65534, 0), 0);
    tree.mode("theirs.txt", before);
    const ino_t inode = statOf(tree.path("theirs.txt")).st_ino;
    r = fix(tree, {"u", "theirs.txt"}, asNobody());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, report(1));
    ASSERT_EQ(::stat(tree.path("theirs.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, before) << std::oct << before;
    EXPECT_EQ(readFile(tree.path("theirs.txt")), "x\n");
  }
}

// A failure part-way, reading or writing: the file keeps every byte and no
// new file is left beside it.
TEST(Linefix, AFileThatCannotBeReadOrWrittenWholeStaysAsItWas) {
  struct failure_case {
    std::string file;
    std::string command;  // for /bin/sh -c, the program and its arguments following
    std::vector<std::string> env;
    std::string chain;
    bool preload;
  };
  const failure_case cases[] = {
      // read() fails with EIO once the file has been read in part.
      {"disk.readfault", "exec \"$0\" \"$@\"", {std::string("LD_PRELOAD=") + READ_FAULT_LIB},
       fileSite + "194], errorCode=29:\"I/O error\", fileName=\"disk.readfault\", message: Can't read from file",
       true},
      // A file-size limit of 100 blocks, far below the converted file.
      {"big.txt", "ulimit -f 100 && exec \"$0\" \"$@\"", {},
       fileSite + "216], errorCode=22:\"File too large\", fileName=\"big.txt\", message: Can't write to file",
       false},
  };
  for (const failure_case& c : cases) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's own read() comes before a preloaded one.
    if (c.preload) continue;
#endif
    temp_tree tree;
    std::string original;
    while (original.size() < 200000) original += "a line that d changes\n";
    tree.file(c.file, original);
    const auto before = snapshot(tree);
    run_options options;
    options.cwd = tree.root();
    options.env = c.env;
    run_result r = vorn_test::runProgram("/bin/sh", {"-c", c.command, LINEFIX_BIN, "-nt1", "d", "*"}, options);
    EXPECT_EQ(r.signal, 0) << c.file;
    EXPECT_EQ(r.exitCode, 2) << c.file;
    EXPECT_EQ(r.out, report(0)) << c.file;
    EXPECT_EQ(r.err, failures(c.chain));
    EXPECT_TRUE(snapshot(tree) == before) << c.file;
  }
}

TEST(Linefix, SkipsSpecialFilesAndItsOwnOutput) {
  temp_tree tree;
  tree.file("a.txt", "a\r\n");
  ASSERT_EQ(::mkfifo(tree.path("pipe.txt").c_str(), 0666), 0);
  tree.file("out.txt", "");
  tree.link("null.txt", "/dev/null");
  run_options options;
  options.cwd = tree.root();
  run_result r = vorn_test::runProgram("/bin/sh", {"-c", "exec \"$0\" \"$@\" > out.txt", LINEFIX_BIN, "u", "*.txt"},
                                       options);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "out.txt: not read, it is the file standard output writes to\n");
  EXPECT_EQ(readFile(tree.path("out.txt")), report(1));
  EXPECT_EQ(readFile(tree.path("a.txt")), "a\n");
}

// ---- what a rewrite keeps ----

void own(const temp_tree& tree, const std::string& name, uid_t uid, gid_t gid, mode_t mode) {
  ASSERT_EQ(::chown(tree.path(name).c_str(), uid, gid), 0) << name;
  ASSERT_EQ(::chmod(tree.path(name).c_str(), mode), 0) << name;
}

// linefix as user 1002, a member of group 2000 who owns none of its files
// (no such user or group need exist).
run_result fixAsMember(const temp_tree& tree, const std::vector<std::string>& args) {
  std::vector<std::string> all{"--reuid=1002", "--regid=1002", "--groups=2000", LINEFIX_BIN};
  all.insert(all.end(), args.begin(), args.end());
  run_options options;
  options.cwd = tree.root();
  return vorn_test::runProgram(vorn_test::findOnPath("setpriv"), all, options);
}

// A file system mounted on a directory while it lives.
class mounted {
 public:
  mounted(const std::string& type, const std::string& dir, const std::string& data) : dir_(dir) {
    ok_ = ::mount(type.c_str(), dir.c_str(), type.c_str(), 0, data.c_str()) == 0;
  }
  ~mounted() {
    if (ok_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  mounted(const mounted&) = delete;
  mounted& operator=(const mounted&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

const std::string busy = fileSite + "216], errorCode=10:\"Device or resource busy\", fileName=\"logs/log.txt\", "
                                    "message: File changed while it was read";

// A logger holds the file open for appending: where the system shows it, the
// file is refused; elsewhere it is rewritten in place, and the logger's next
// line lands in it.
TEST(LinefixKeeps, WhatAWriterThatHoldsTheFileWritesNext) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as other users";
  if (vorn_test::findOnPath("setpriv").empty()) GTEST_SKIP() << "needs setpriv";
  struct writer_case {
    std::string name;
    bool member;  // else root
    bool ramfs;   // a file system without the guard
    std::string err;
  };
  const writer_case cases[] = {
      {"a group member, not the owner", true, false, ""},
      {"root, where the system grants no guard", false, true, ""},
      {"root, guarded", false, false, failures(busy)},
  };
  for (const writer_case& c : cases) {
    temp_tree tree;
    tree.dir("logs");
    std::unique_ptr<mounted> ramfs;
    if (c.ramfs) ramfs = std::make_unique<mounted>("ramfs", tree.path("logs"), "");
    if (ramfs && !ramfs->ok()) {
      std::printf("skipped '%s': cannot mount ramfs here\n", c.name.c_str());
      continue;
    }
    tree.file("logs/log.txt", "one\ntwo\n");
    ASSERT_EQ(::chmod(tree.root().c_str(), 0755), 0);
    own(tree, "logs", 1001, 2000, 02775);
    own(tree, "logs/log.txt", 1001, 2000, 0664);
    const struct stat before = statOf(tree.path("logs/log.txt"));
    const int logger = ::open(tree.path("logs/log.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_NE(logger, -1);
    const std::vector<std::string> args{"-nt1", "d", "*.txt"};
    run_result r = c.member ? fixAsMember(tree, args) : fix(tree, args);
    const bool refused = !c.err.empty();
    EXPECT_EQ(r.exitCode, refused ? 2 : 0) << c.name;
    EXPECT_EQ(r.out, report(refused ? 0 : 1)) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(::write(logger, "appended\n", 9), 9);
    ::close(logger);
    const std::string kept = refused ? "one\ntwo\n" : "one\r\ntwo\r\n";
    EXPECT_EQ(readFile(tree.path("logs/log.txt")), kept + "appended\n") << c.name;
    const struct stat after = statOf(tree.path("logs/log.txt"));
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_uid, 1001u) << c.name;
    EXPECT_EQ(after.st_gid, 2000u) << c.name;
    EXPECT_EQ(after.st_mode & 07777, 0664u) << c.name;
    EXPECT_EQ(snapshot(tree).size(), 2u) << c.name;
  }
}

// Two trees of the same files (cp -al): each file is converted once, through
// whichever name a thread reaches first, and keeps all its names.
TEST(LinefixKeeps, EveryNameOfAFileAndConvertsItOnce) {
  temp_tree outside;
  temp_tree tree;
  const int files = 300;
  std::vector<ino_t> inodes;
  for (int i = 0; i < files; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    tree.file("a/" + name, "line " + std::to_string(i) + "\n");
    fs::create_directories(tree.path("b"));
    fs::create_hard_link(tree.path("a/" + name), tree.path("b/" + name));
    inodes.push_back(statOf(tree.path("a/" + name)).st_ino);
  }
  fs::create_hard_link(tree.path("a/f0.txt"), outside.path("far.txt"));
  run_result r = fix(tree, {"-nt4", "d", "*.txt"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, report(files));
  for (int i = 0; i < files; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    for (const char* dir : {"a/", "b/"}) {
      const struct stat st = statOf(tree.path(dir + name));
      EXPECT_EQ(st.st_ino, inodes[static_cast<size_t>(i)]) << dir << name;
      EXPECT_EQ(st.st_nlink, i == 0 ? 3u : 2u) << dir << name;
      EXPECT_EQ(readFile(tree.path(dir + name)), "line " + std::to_string(i) + "\r\n") << dir << name;
    }
  }
  EXPECT_EQ(readFile(outside.path("far.txt")), "line 0\r\n");
  EXPECT_EQ(snapshot(tree).size(), 2u * files + 2);
}

// The owner's rewrite keeps set-id bits, by rename or in place; a group
// member who may write the file cannot set them again, and is refused.
TEST(LinefixKeeps, SetIdBitsOrRefusesTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as other users";
  if (vorn_test::findOnPath("setpriv").empty()) GTEST_SKIP() << "needs setpriv";
  struct setid_case {
    std::string name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool linked;  // a second name: rewritten in place
    bool member;  // run by the group member, else by the owner (65534)
    std::string err;
  };
  const std::string denied = fileSite + "159], errorCode=2:\"Permission denied\", fileName=\"tool.txt\", "
                                        "message: Can't open file";
  const setid_case cases[] = {
      {"set-group-id, by its owner, renamed", 65534, 65534, 02755, false, false, ""},
      {"set-group-id, by its owner, in place", 65534, 65534, 02755, true, false, ""},
      {"set-user-id, by its owner, in place", 65534, 65534, 04755, true, false, ""},
      {"set-group-id, by a group member", 1001, 2000, 02775, false, true, failures(denied)},
  };
  for (const setid_case& c : cases) {
    temp_tree tree;
    tree.file("tool.txt", "x\n");
    if (c.linked) fs::create_hard_link(tree.path("tool.txt"), tree.path("tool.bin"));
    openToNobody(tree);
    own(tree, "tool.txt", c.uid, c.gid, c.mode);
    const struct stat before = statOf(tree.path("tool.txt"));
    run_result r = c.member ? fixAsMember(tree, {"d", "*.txt"}) : fix(tree, {"d", "*.txt"}, asNobody());
    const bool refused = !c.err.empty();
    EXPECT_EQ(r.exitCode, refused ? 2 : 0) << c.name;
    EXPECT_EQ(r.out, report(refused ? 0 : 1)) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(readFile(tree.path("tool.txt")), refused ? "x\n" : "x\r\n") << c.name;
    const struct stat after = statOf(tree.path("tool.txt"));
    EXPECT_EQ(after.st_mode & 07777, c.mode) << c.name;
    EXPECT_EQ(after.st_uid, c.uid) << c.name;
    EXPECT_EQ(after.st_gid, c.gid) << c.name;
    if (c.linked || refused) {
      EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    }
  }
}

// No file may be made beside them, but they may be written: both are
// rewritten in place, the user's own and another's that the user may write.
TEST(LinefixKeeps, AFileInADirectoryTheUserMayNotWriteIsRewrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  temp_tree tree;
  tree.file("ro/mine.txt", "a\r\n");
  tree.file("ro/theirs.txt", "b\r\n");
  openToNobody(tree);
  own(tree, "ro/mine.txt", 65534, 65534, 0640);
  own(tree, "ro/theirs.txt", 0, 0, 0666);
  tree.mode("ro", 0555);
  const ino_t mine = statOf(tree.path("ro/mine.txt")).st_ino;
  const ino_t theirs = statOf(tree.path("ro/theirs.txt")).st_ino;
  run_result r = fix(tree, {"-nt1", "u", "*.txt"}, asNobody());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, report(2));
  EXPECT_EQ(snapshot(tree), (std::map<std::string, std::string>{
                                {"ro", "dir"}, {"ro/mine.txt", "file a\n"}, {"ro/theirs.txt", "file b\n"}}));
  struct stat st = statOf(tree.path("ro/mine.txt"));
  EXPECT_EQ(st.st_ino, mine);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 65534u);
  st = statOf(tree.path("ro/theirs.txt"));
  EXPECT_EQ(st.st_ino, theirs);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(st.st_uid, 0u);
}

// Room for the grown file is taken before a byte changes: a size limit or a
// full disk refuses the rewrite in place and leaves every byte.
TEST(LinefixKeeps, EveryByteWhenThereIsNoRoomInPlace) {
  struct room_case {
    std::string name;
    std::string command;  // for /bin/sh -c, the program and its arguments following
    bool tinyDisk;
    std::string chain;
  };
  const room_case cases[] = {
      {"a size limit", "ulimit -f 100 && exec \"$0\" \"$@\"", false,
       fileSite + "216], errorCode=22:\"File too large\", fileName=\"d/big.txt\", message: Can't write to file"},
      {"a full disk", "exec \"$0\" \"$@\"", true,
       fileSite + "216], errorCode=52:\"No space left on device\", fileName=\"d/big.txt\", "
                  "message: Can't write to file"},
  };
  for (const room_case& c : cases) {
    temp_tree tree;
    tree.dir("d");
    std::unique_ptr<mounted> disk;
    if (c.tinyDisk) disk = std::make_unique<mounted>("tmpfs", tree.path("d"), "size=192k");
    if (disk && !disk->ok()) {
      std::printf("skipped '%s': cannot mount tmpfs here\n", c.name.c_str());
      continue;
    }
    std::string original;
    for (int i = 0; i < 80000; ++i) original += "a\n";  // 160,000 bytes, 240,000 converted
    tree.file("d/big.txt", original);
    // A second name: the rewrite is made in place.
    fs::create_hard_link(tree.path("d/big.txt"), tree.path("d/big.lnk"));
    const auto before = snapshot(tree);
    run_options options;
    options.cwd = tree.root();
    run_result r = vorn_test::runProgram("/bin/sh", {"-c", c.command, LINEFIX_BIN, "-nt1", "d", "*.txt"}, options);
    EXPECT_EQ(r.signal, 0) << c.name;
    EXPECT_EQ(r.exitCode, 2) << c.name;
    EXPECT_EQ(r.out, report(0)) << c.name;
    EXPECT_EQ(r.err, failures(c.chain)) << c.name;
    EXPECT_TRUE(snapshot(tree) == before) << c.name;
  }
}

#endif

TEST(Linefix, ANewFileBesideTheFilesOfADirectoryIsNeverTakenForOne) {
  // Many threads rewrite the files of one directory while it is still being
  // listed, and the mask chooses every name.
  temp_tree tree;
  for (int i = 0; i < 3000; ++i) tree.file("many/f" + std::to_string(i), "x\r\n");
  run_result r = fix(tree, {"-nt8", "u", "*"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, report(3000));
  EXPECT_EQ(snapshot(tree).size(), 3001u);
}

// ---- links ----

// Win32 trees hold no symbolic links.
#ifndef _WIN32
TEST(Linefix, ALinkedFileIsConvertedAndTheLinkStaysALink) {
  temp_tree outside;
  outside.file("far.txt", "far\r\n");
  outside.file("dir/in.txt", "in\r\n");
  temp_tree tree;
  tree.file("real.txt", "near\r\n");
  tree.link("alias.txt", "real.txt");
  tree.link("far.txt", outside.path("far.txt"));
  tree.link("ext", outside.path("dir"));  // a link is never walked into
  run_result r = fix(tree, {"-nt1", "u", "*.txt"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  // real.txt is chosen itself and through its link: once it is converted the
  // other finds nothing to change.
  EXPECT_EQ(r.out, report(2));
  EXPECT_EQ(snapshot(tree), (std::map<std::string, std::string>{{"real.txt", "file near\n"},
                                                                 {"alias.txt", "link to real.txt"},
                                                                 {"far.txt", "link to " + outside.path("far.txt")},
                                                                 {"ext", "link to " + outside.path("dir")}}));
  EXPECT_EQ(readFile(outside.path("far.txt")), "far\n");
  EXPECT_EQ(readFile(outside.path("dir/in.txt")), "in\r\n");
}

#endif

#ifdef _WIN32
// Every file takes the rename here: the names come apart.
TEST(Linefix, HardLinksAreConvertedOneByOneAndComeApart) {
  temp_tree outside;
  temp_tree tree;
  tree.file("one.txt", "x\r\n");
  fs::create_hard_link(tree.path("one.txt"), tree.path("two.txt"));
  fs::create_hard_link(tree.path("one.txt"), outside.path("three.txt"));
  // A file that one thread holds open through one name cannot be replaced
  // through another: the names are converted one at a time.
  run_result r = fix(tree, {"-nt1", "u", "*.txt"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, report(2));
  EXPECT_EQ(readFile(tree.path("one.txt")), "x\n");
  EXPECT_EQ(readFile(tree.path("two.txt")), "x\n");
  // The name outside the tree keeps the old file.
  EXPECT_EQ(readFile(outside.path("three.txt")), "x\r\n");
  EXPECT_EQ(fs::hard_link_count(tree.path("one.txt")), 1u);
}
#endif

// ---- a generated tree against a conversion of the test's own ----

TEST(Linefix, ConvertsAGeneratedTreeAsAnIndependentConversionDoes) {
  std::mt19937 random(9);
  auto pick = [&](int n) { return static_cast<int>(random() % n); };
  const std::vector<std::string> pieces{"w", "word", " ", "\t", "\r", "\r\n", "\n", "\r\r\n", " \r\n",
                                        "\t\n", "\xff", std::string(1, '\0'), "\f", "  \n"};
  const std::vector<std::string> dirs{"", "a/", "a/b/", "c d/", "a/b/e/"};
  std::map<std::string, std::string> originals;
  for (int i = 0; i < 120; ++i) {
    std::string content;
    const int count = i % 10 == 0 ? 0 : pick(300);
    for (int p = 0; p < count; ++p) content += pieces[pick(static_cast<int>(pieces.size()))];
    if (i % 17 == 0) content += std::string(70000, 'L') + " \r\n";  // past the reader's buffer
    originals[dirs[pick(static_cast<int>(dirs.size()))] + "f" + std::to_string(i) + ".txt"] = content;
  }
  struct { std::string mode; int code; bool strip; } modes[] = {
      {"d", 1, false}, {"u", 2, false}, {"e", 0, true}, {"de", 1, true}, {"ue", 2, true}};
  for (const auto& m : modes) {
    for (const char* threads : {"-nt1", "-nt8"}) {
      temp_tree tree;
      int changed = 0;
      for (const auto& [name, bytes] : originals) {
        tree.file(name, bytes);
        if (reference(bytes, m.code, m.strip) != bytes) ++changed;
      }
      run_result r = fix(tree, {threads, m.mode, "*.txt"});
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, report(changed)) << m.mode << " " << threads;
      for (const auto& [name, bytes] : originals) {
        EXPECT_TRUE(readFile(tree.path(name)) == reference(bytes, m.code, m.strip))
            << name << " mode " << m.mode << " " << threads;
      }
      for (const auto& [name, kind] : snapshot(tree)) {
        EXPECT_TRUE(kind == "dir" || originals.count(name) == 1) << "stray " << name;
      }
    }
  }
}

}  // namespace
