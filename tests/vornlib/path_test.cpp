#include <vorn/path>

#include <vorn/error>
#include <vorn/exception>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_tree.h"
#include "support/texts.h"

namespace {

using vorn::path_part;

using vorn_test::str;

// Expected paths are written with '|' where the joining separator goes.
std::string joined(std::string s) {
  for (char& c : s)
    if (c == '|') c = static_cast<char>(vorn::pathSeparator);
  return s;
}

std::string describe(const std::vector<path_part>& parts) {
  static const char* const kinds[] = {"drive", "name", "root", "unc"};
  std::string out;
  for (const path_part& p : parts) {
    if (!out.empty()) out += ", ";
    out += kinds[p.kind];
    out += ' ';
    out += str(p.text);
  }
  return out;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class Paths : public testing::Test {
 protected:
  vorn::mem_pool pool{2048, 4};
};

TEST_F(Paths, SplitNormalizeParentAndBaseName) {
  struct Case {
    const char* path;
    const char* parts;
    const char* normalized;
    const char* parent;
    const char* base;
  };
  const Case cases[] = {
      {"/dir/file", "root /, name dir, name file", "|dir|file", "|dir", "file"},
      {"/", "root /", "|", "|", ""},
      {"", "", "", "", ""},
      {"a/b", "name a, name b", "a|b", "a", "b"},
      {"//srv", "root /, name srv", "|srv", "|", "srv"},
      {"///srv/shr/x", "root /, name srv, name shr, name x", "|srv|shr|x", "|srv|shr", "x"},
      {"..//./x", "name .., name ., name x", "..|.|x", "..|.", "x"},
#ifdef _WIN32
      {"C:/src/a.txt", "drive C:, root /, name src, name a.txt", "C:|src|a.txt", "C:|src", "a.txt"},
      {"c:/x//y/", "drive c:, root /, name x, name y", "c:|x|y", "c:|x", "y"},
      {"c:", "drive c:", "c:", "c:", ""},
      {"c:foo", "drive c:, name foo", "c:foo", "c:", "foo"},
      {"C://", "drive C:, root /", "C:|", "C:|", ""},
      {"//server/share/dir/f", "unc //server/share, name dir, name f", "//server/share|dir|f",
       "//server/share|dir", "f"},
      {"//srv/shr", "unc //srv/shr", "//srv/shr", "//srv/shr", ""},
      {"ab:c", "name ab:c", "ab:c", "", "ab:c"},
      // The shortest prefix, and one separator short of it.
      {"//a/b", "unc //a/b", "//a/b", "//a/b", ""},
      {"//a/", "root /, name a", "|a", "|", "a"},
      {"1:y", "drive 1:, name y", "1:y", "1:", "y"},
      // A prefix keeps its own bytes; any separator after it is rewritten.
      {"\\\\srv\\shr\\\\x/", "unc \\\\srv\\shr, name x", "\\\\srv\\shr|x", "\\\\srv\\shr", "x"},
      {"a\\b/c", "name a, name b, name c", "a|b|c", "a|b", "c"},
#else
      // Only '/' separates: a backslash is a byte of a name, and there are no
      // drives and no UNC prefixes; a leading "//" is the root.
      {"C:/src/a.txt", "name C:, name src, name a.txt", "C:/src/a.txt", "C:/src", "a.txt"},
      {"c:/x//y/", "name c:, name x, name y", "c:/x/y", "c:/x", "y"},
      {"c:", "name c:", "c:", "", "c:"},
      {"C://", "name C:", "C:", "", "C:"},
      {"//server/share/dir/f", "root /, name server, name share, name dir, name f",
       "/server/share/dir/f", "/server/share/dir", "f"},
      {"//a/b", "root /, name a, name b", "/a/b", "/a", "b"},
      {"a\\b/c", "name a\\b, name c", "a\\b/c", "a\\b", "c"},
      {"d\\", "name d\\", "d\\", "", "d\\"},
      {"\\\\srv\\shr\\\\x/", "name \\\\srv\\shr\\\\x", "\\\\srv\\shr\\\\x", "", "\\\\srv\\shr\\\\x"},
      {"\\", "name \\", "\\", "", "\\"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string path = c.path;
    std::vector<path_part> parts{path_part{path_part::name, vorn::ch_range("stale")}};
    vorn::splitPath(pool, path.c_str(), parts);
    EXPECT_EQ(describe(parts), c.parts);
    for (const path_part& p : parts) {
      // Parts point into the bytes that were split.
      EXPECT_GE(p.text.begin, path.data());
      EXPECT_LE(p.text.end, path.data() + path.size());
    }
    EXPECT_EQ(str(vorn::normalizePath(pool, path.c_str())), joined(c.normalized));
    EXPECT_EQ(str(vorn::parentPath(pool, path.c_str())), joined(c.parent));
    EXPECT_EQ(str(vorn::baseName(pool, path.c_str())), c.base);
  }
}

TEST_F(Paths, JoinWritesRootsAsTheSeparatorAndSeparatesOnlyNames) {
  struct Case {
    size_t first;
    size_t last;
    char separator;
    const char* joined;
  };
#ifdef _WIN32
  const std::string path = "C:/x\\y";
  const Case cases[] = {
      {0, 4, '\\', "C:\\x\\y"}, {0, 4, '#', "C:#x#y"}, {1, 4, '/', "/x/y"},
      {2, 4, '/', "x/y"},       {3, 4, '/', "y"},      {2, 2, '/', ""},
  };
  const size_t count = 4;
#else
  const std::string path = "//x/y\\z";
  const Case cases[] = {
      {0, 3, '\\', "\\x\\y\\z"}, {0, 3, '#', "#x#y\\z"}, {1, 3, '/', "x/y\\z"},
      {2, 3, '/', "y\\z"},       {1, 1, '/', ""},
  };
  const size_t count = 3;
#endif
  std::vector<path_part> parts;
  vorn::splitPath(pool, path.c_str(), parts);
  ASSERT_EQ(parts.size(), count);
  for (const Case& c : cases) {
    const auto t = vorn::joinPath(pool, parts.data() + c.first, parts.data() + c.last, c.separator);
    EXPECT_EQ(str(t), c.joined) << c.first << ".." << c.last;
  }
}

struct join_case {
  const char* dir;  // as typed, before normalising
  const char* rel;
  const char* joined;
};

class JoinName : public testing::TestWithParam<join_case> {};

TEST_P(JoinName, PutsOneSeparatorBetweenADirectoryAndAPathBelowIt) {
  const join_case& c = GetParam();
  vorn::mem_pool pool(2048, 4);
  vorn::sh_ptr<vorn::text> dir = vorn::normalizePath(pool, c.dir);
  EXPECT_EQ(str(vorn::joinName(pool, dir->range(), c.rel)), c.joined);
  // Appending gives the same path.
  vorn::appendName(*dir, c.rel);
  EXPECT_EQ(str(dir), c.joined);
}

#ifdef _WIN32
// Both bytes separate on Win32, and drives and UNC prefixes are roots.
INSTANTIATE_TEST_SUITE_P(Table, JoinName,
                         testing::Values(join_case{"d", "x", "d\\x"}, join_case{"d/", "x", "d\\x"},
                                         join_case{"a\\\\b\\", "s\\x", "a\\b\\s\\x"},
                                         join_case{"a//b/", "s\\x", "a\\b\\s\\x"},
                                         // The names the listing gives below these roots.
                                         join_case{"", "x", "x"}, join_case{"\\", "x", "\\x"},
                                         join_case{"C:", "x", "C:x"}, join_case{"C:\\", "x", "C:\\x"},
                                         join_case{"\\", "s\\x", "\\s\\x"}));
#else
INSTANTIATE_TEST_SUITE_P(Table, JoinName,
                         testing::Values(join_case{"d", "x", "d/x"}, join_case{"d/", "x", "d/x"},
                                         join_case{"a//b/", "s/x", "a/b/s/x"},
                                         // The names the listing gives below these roots.
                                         join_case{"", "x", "x"}, join_case{"/", "x", "/x"},
                                         join_case{"//", "add", "/add"},
                                         join_case{"/", "s/x", "/s/x"},
                                         // '\\' is a byte of a name here.
                                         join_case{"a\\", "x", "a\\/x"},
                                         join_case{"c:", "x", "c:/x"}));
#endif

TEST(PathEnds, OnlyTheJoiningSeparatorEndsAPathButEverySeparatorEndsADirectory) {
  struct Case {
    const char* path;
    bool endsInSeparator;
    const char* lastName;
  };
  const Case cases[] = {
      {"", false, ""},
      {"a", false, "a"},
#ifdef _WIN32
      {"d\\", true, ""},    {"C:", true, ""},          {"C:x", false, "x"},
      // '/' separates names, yet the listing still joins it with a backslash.
      {"d/", false, ""},     {"d/x", false, "x"},       {"\\s\\d\\x", false, "x"},
#else
      {"d/", true, ""},      {"/", true, ""},           {"d/x", false, "x"},
      // A backslash and a colon are bytes of a name.
      {"d\\", false, "d\\"}, {"a\\b", false, "a\\b"}, {"c:", false, "c:"},
#endif
  };
  for (const Case& c : cases) {
    const vorn::ch_range path(c.path);
    EXPECT_EQ(vorn::endsInSeparator(path), c.endsInSeparator) << c.path;
    EXPECT_EQ(str(vorn::ch_range(vorn::lastNameBegin(path), path.end)), c.lastName) << c.path;
  }
}

TEST(SameName, FoldsTheCaseOfLettersOnlyWhereTheSystemDoes) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
#ifdef _WIN32
  const Case cases[] = {{"abc", "abc", true}, {"Dir", "dIR", true}, {"a", "ab", false},
                        {"[", "{", false},    {"@", "`", false}};
#else
  const Case cases[] = {{"abc", "abc", true}, {"Dir", "dIR", false}, {"a", "ab", false}};
#endif
  for (const Case& c : cases) EXPECT_EQ(vorn::sameName(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST_F(Paths, SpansStopAtTheOtherKindOfByte) {
#ifdef _WIN32
  const std::string s = "ab\\/c";
  const char* b = s.data();
  const char* e = b + s.size();
  EXPECT_EQ(str(vorn::nameSpan(b, e)), "ab");
  EXPECT_EQ(str(vorn::separatorSpan(b, e)), "");
  EXPECT_EQ(str(vorn::separatorSpan(b + 2, e)), "\\/");
  EXPECT_EQ(str(vorn::nameSpan(b + 4, e)), "c");
#else
  const std::string s = "a\\b//c";
  const char* b = s.data();
  const char* e = b + s.size();
  EXPECT_EQ(str(vorn::nameSpan(b, e)), "a\\b");
  EXPECT_EQ(str(vorn::separatorSpan(b, e)), "");
  EXPECT_EQ(str(vorn::separatorSpan(b + 1, e)), "");
  EXPECT_EQ(str(vorn::separatorSpan(b + 3, e)), "//");
  EXPECT_EQ(str(vorn::nameSpan(b + 5, e)), "c");
#endif
  EXPECT_EQ(str(vorn::nameSpan(e, e)), "");
}

class MakeDirs : public Paths {
 protected:
  vorn_test::temp_tree tmp;
};

TEST_F(MakeDirs, CreatesEveryMissingLevelThenReportsExisting) {
  const std::string target = tmp.root() + "/x\\y//z/";
  EXPECT_EQ(vorn::makeDirs(pool, target.c_str()), 0);
#ifdef _WIN32
  EXPECT_TRUE(isDirectory(tmp.path("x/y/z")));
#else
  // A backslash is a byte of the name "x\y".
  EXPECT_TRUE(isDirectory(tmp.path("x\\y/z")));
  EXPECT_FALSE(isDirectory(tmp.path("x")));
  EXPECT_EQ(vorn::makeDirs(pool, (tmp.path("c:/d")).c_str()), 0);
  EXPECT_TRUE(isDirectory(tmp.path("c:/d")));
  ASSERT_EQ(vorn::makeDirs(pool, (tmp.path("x/y/z")).c_str()), 0);
#endif
  // Every level exists now.
  EXPECT_EQ(vorn::makeDirs(pool, target.c_str()), vorn::errorFileExists);
  // Only the last level is new.
  EXPECT_EQ(vorn::makeDirs(pool, (tmp.path("x/y/w")).c_str()), 0);
  EXPECT_TRUE(isDirectory(tmp.path("x/y/w")));
}

TEST_F(MakeDirs, PathsWithoutANameTouchNothing) {
#ifdef _WIN32
  for (const char* path : {"", "/", "//", "C:/", "c:"}) {
#else
  // "C:" is a name here, so only paths of separators are without one.
  for (const char* path : {"", "/", "//", "///"}) {
#endif
    EXPECT_EQ(vorn::makeDirs(pool, path), vorn::errorInvalidArgument) << path;
  }
}

TEST_F(MakeDirs, RelativePathsStartAtTheCurrentDirectory) {
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  ASSERT_EQ(::chdir(tmp.root().c_str()), 0);
  const int made = vorn::makeDirs(pool, "a/b/c");
  const int again = vorn::makeDir(pool, "a");
  EXPECT_EQ(::chdir(cwd), 0);
  ::free(cwd);
  EXPECT_EQ(made, 0);
  EXPECT_EQ(again, vorn::errorFileExists);
  EXPECT_TRUE(isDirectory(tmp.path("a/b/c")));
}

TEST_F(MakeDirs, StopsAtTheFirstFailureAndKeepsWhatItMade) {
  std::ofstream(tmp.path("file")) << "x";
  // An existing file counts as existing; the level below it cannot be made.
  EXPECT_EQ(vorn::makeDirs(pool, (tmp.path("file/sub/deeper")).c_str()), vorn::errorNoSuchFile);
  EXPECT_FALSE(isDirectory(tmp.path("file")));

  const std::string tooLong(300, 'n');
  EXPECT_EQ(vorn::makeDirs(pool, (tmp.path("made/") + tooLong + "/after").c_str()),
            vorn::errorNoSuchFile);
  EXPECT_TRUE(isDirectory(tmp.path("made")));
}

TEST_F(MakeDirs, MakeDirCreatesOneLevelWithTheUmaskApplied) {
#ifndef _WIN32
  const mode_t old = ::umask(027);
#endif
  const int code = vorn::makeDir(pool, (tmp.path("one")).c_str());
  const int missingParent = vorn::makeDir(pool, (tmp.path("no/such")).c_str());
#ifndef _WIN32
  ::umask(old);
#endif
  EXPECT_EQ(code, 0);
  EXPECT_EQ(missingParent, vorn::errorNoSuchFile);
#ifndef _WIN32  // Win32 has no umask and no mode bits
  struct stat st;
  ASSERT_EQ(::stat((tmp.path("one")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
#endif
  EXPECT_EQ(vorn::makeDir(pool, (tmp.path("one")).c_str()), vorn::errorFileExists);
}

TEST_F(MakeDirs, ThrowingFormsNameTheSiteTheCodeAndThePath) {
  std::ofstream(tmp.path("file")) << "x";
  struct Case {
    void (*call)(vorn::mem_pool&, const vorn::ch_range&);
    std::string path;
    int line;
    const char* message;
    int code;
  };
  const Case cases[] = {
      {vorn::makeDirOrThrow, tmp.path("no/such"), 47, "Can't make directory", vorn::errorNoSuchFile},
      {vorn::makeDirOrThrow, tmp.root(), 47, "Can't make directory", vorn::errorFileExists},
      {vorn::makeDirsOrThrow, tmp.path("file/sub"), 56, "Can't make directories",
       vorn::errorNoSuchFile},
      // An existing last level throws too.
      {vorn::makeDirsOrThrow, tmp.root(), 56, "Can't make directories", vorn::errorFileExists},
      {vorn::makeDirsOrThrow, "", 56, "Can't make directories", vorn::errorInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      c.call(pool, c.path.c_str());
      ADD_FAILURE() << "no exception";
    } catch (const vorn::sh_ptr<vorn::Exception>& e) {
      auto* fe = dynamic_cast<vorn::FileErrorException*>(e.get());
      ASSERT_NE(fe, nullptr);
      EXPECT_STREQ(fe->file, "..\\..\\vornlib\\src\\dir");
      EXPECT_EQ(fe->line, c.line);
      EXPECT_EQ(str(fe->message), c.message);
      EXPECT_EQ(fe->errorCode, c.code);
      EXPECT_EQ(str(fe->fileName), c.path);
      EXPECT_EQ(fe->next.get(), nullptr);
    }
  }
  EXPECT_NO_THROW(vorn::makeDirsOrThrow(pool, (tmp.path("new/level")).c_str()));
  EXPECT_NO_THROW(vorn::makeDirOrThrow(pool, (tmp.path("new/level/one")).c_str()));
  EXPECT_TRUE(isDirectory(tmp.path("new/level/one")));
}

}  // namespace
