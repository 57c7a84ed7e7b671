/*
 * Exercises replacing a file's content as a whole: new bytes are written through out(),
 * commitOrThrow() puts them in the target's place, and destruction without a commit leaves the
 * target as it was. Many tests go through the fixture's replace(), which turns a thrown exception
 * into its text, and then look at the result with get(), entries() and statOf(). The umask,
 * file-size limit and effective user belong to the whole process, so tests change them only around
 * the replacement itself. The ownership tests must start as root, because chown and seteuid to
 * another user need it.
 */
#include <vorn/file>
#include <vorn/file_replacement>

#include <vorn/exception>
#include <vorn/mem_pool>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <sys/stat.h>
#ifdef _WIN32
#include <process.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "support/temp_tree.h"

namespace {

namespace fs = std::filesystem;
using vorn::file_replacement;
using vorn::sh_ptr;

// Stops just before the line number, so a test appends the rest, such as "159], errorCode=2:...".
// The backslashes are literal text on POSIX too.
const std::string site = "vorn::FileErrorException [..\\..\\vornlib\\src\\file:";

#ifdef _WIN32
int processId() { return ::_getpid(); }
#else
int processId() { return static_cast<int>(::getpid()); }
#endif

class Replacement : public testing::Test {
 protected:
  vorn::mem_pool pool{2048, 4};
  vorn_test::temp_tree tmp;
  // Initialised from tmp, so it must stay declared after it.
  const std::string dir = tmp.root();

  std::string path(const std::string& name) const { return tmp.path(name); }
  // Binary mode keeps "\n" one byte on Win32. The stream is a temporary, so the bytes are flushed
  // and the file closed before the next statement.
  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  // A file that cannot be opened also gives "", so an empty result does not prove that the file
  // exists; entries() does.
  std::string get(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Every entry of the directory tree, so that a stray file shows.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      // Relative names with forward slashes let one expected set, such as "sub/rel", hold on each
      // platform. The walk lists a link to a directory but does not enter it.
      names.insert(e.path().lexically_relative(dir).generic_string());
    }
    return names;
  }
#ifndef _WIN32
  struct stat statOf(const std::string& name) const {
    struct stat st{};
    // An ASSERT cannot be used in a function that returns a value, so a failure is only recorded
    // here.
    EXPECT_EQ(::stat(path(name).c_str(), &st), 0) << name;
    return st;
  }
#endif

  // Replaces target with bytes; "" on success, else the chain text thrown.
  std::string replace(const std::string& target, const std::string& bytes, bool keepOld) {
    try {
      // Declared inside the try, so the replacement is already destroyed when this function
      // returns and callers see the directory in its final state.
      file_replacement r(pool, vorn::ch_range(target.c_str()), keepOld);
      r.out().writeOrThrow(bytes.data(), static_cast<int>(bytes.size()));
      r.commitOrThrow();
    } catch (const sh_ptr<vorn::Exception>& e) {
      auto t = vorn::exceptionChainText(e);
      return std::string(t->buf, t->length);
    }
    return "";
  }
};

#ifndef _WIN32
// Effective user 65534 while it lives, for the checks root would pass.
class as_nobody {
 public:
  // Only the effective id changes. The real id stays root's, which is what lets the destructor
  // switch back.
  as_nobody() { EXPECT_EQ(::seteuid(65534), 0); }
  ~as_nobody() { EXPECT_EQ(::seteuid(0), 0); }
};
#endif

TEST_F(Replacement, ACommitReplacesTheWholeContentAndLeavesNothingElse) {
  put("a.txt", "old old old\n");
  EXPECT_EQ(replace(path("a.txt"), "new\n", true), "");
  EXPECT_EQ(get("a.txt"), "new\n");
  // A commit of zero bytes still counts: the target becomes empty instead of keeping "new\n".
  EXPECT_EQ(replace(path("a.txt"), "", false), "");
  EXPECT_EQ(get("a.txt"), "");
  EXPECT_EQ(entries(), (std::set<std::string>{"a.txt"}));

  // Several writes make one file; a plain replacement may create its target.
  {
    file_replacement r(pool, vorn::ch_range(path("made").c_str()), false);
    r.out().writeOrThrow("ab", 2);
    r.out().writeOrThrow("cd", 2);
    r.commitOrThrow();
  }
  EXPECT_EQ(get("made"), "abcd");
}

// Win32 has no umask and no mode bits.
#ifndef _WIN32
TEST_F(Replacement, APlainNewFileTakesTheUmasksModeWhateverTheOldFileHad) {
  put("m", "x");
  ASSERT_EQ(::chmod(path("m").c_str(), 0700), 0);
  // 0666 & ~027 is 0640, the mode expected below. Had the old 0700 been carried over, the owner's
  // execute bit would show.
  const mode_t old = ::umask(027);
  const std::string error = replace(path("m"), "y", false);
  ::umask(old);
  EXPECT_EQ(error, "");
  EXPECT_EQ(statOf("m").st_mode & 07777, 0640u);
}
#endif

TEST_F(Replacement, WithoutACommitTheTargetStaysAndTheNewFileGoes) {
  put("a.txt", "keep me\n");
  {
    // Lives only in this block, so its destructor, with no commit before it, has run when the last
    // two checks look.
    file_replacement r(pool, vorn::ch_range(path("a.txt").c_str()), true);
    r.out().writeOrThrow("partial", 7);
#ifdef _WIN32
    // The new file sits beside the target, under a name walks can recognise.
    std::set<std::string> names = entries();
    // Must stop the test on failure: with no second name left, *names.begin() below would be
    // undefined.
    ASSERT_EQ(names.size(), 2u);
    names.erase("a.txt");
    const std::string newName = *names.begin();
    EXPECT_TRUE(file_replacement::isNewFileName(vorn::ch_range(newName.c_str()))) << newName;
#else
    // The new file has no name until it is whole: a kill now leaves nothing.
    EXPECT_EQ(entries(), (std::set<std::string>{"a.txt"}));
#endif
  }
  EXPECT_EQ(get("a.txt"), "keep me\n");
  EXPECT_EQ(entries(), (std::set<std::string>{"a.txt"}));
}

TEST_F(Replacement, OnlyThisProcesssNewFileNamesAreRecognised) {
  const std::string pid = std::to_string(processId());
  // Has the same shape as this process's id, so only comparing the number itself can refuse it.
  const std::string other = std::to_string(processId() + 1);
  struct Case {
    std::string name;
    bool recognised;
  };
  // The accepted shape is a dot, a part that may be empty, ".~", this process's id, "-" and eight
  // characters such as 0123abcd. The first six refused names each break one part: another id, no
  // leading dot, seven characters, capitals, no dot before the tilde, no id.
  const Case cases[] = {
      {".a.txt.~" + pid + "-0123abcd", true},
      {"..~" + pid + "-0123abcd", true},
      {".a.txt.~" + other + "-0123abcd", false},
      {"a.txt.~" + pid + "-0123abcd", false},
      {".a.txt.~" + pid + "-0123abc", false},
      {".a.txt.~" + pid + "-0123ABCD", false},
      {".a.txt~" + pid + "-0123abcd", false},
      {".a.txt.~-0123abcd", false},
      {"a.txt", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_replacement::isNewFileName(vorn::ch_range(c.name.c_str())), c.recognised) << c.name;
  }
}

#ifdef _WIN32
// Win32 has no owner, mode or file-size limit to test; its read-only
// attribute is what refuses a rewrite, and nobody may override it.
TEST_F(Replacement, AReadOnlyFileIsRefusedAndStaysAsItWas) {
  put("ro", "read only");
  tmp.readOnly("ro", true);
  put("other", "x");
  EXPECT_EQ(replace(path("ro"), "changed", true),
            site + "159], errorCode=2:\"Permission denied\", fileName=\"" + path("ro") +
                "\", message: Can't open file");
  // keepOld needs an old file.
  EXPECT_EQ(replace(path("none"), "x", true),
            site + "159], errorCode=45:\"No such file or directory\", fileName=\"" + path("none") +
                "\", message: Can't open file");
  EXPECT_EQ(get("ro"), "read only");
  EXPECT_EQ(entries(), (std::set<std::string>{"ro", "other"}));
}
#else
TEST_F(Replacement, AFailedWriteLeavesTheTargetByteForByteAndNoStrayFile) {
  // Larger than the limit set below, and of another letter and length than the new bytes, so even
  // a partial overwrite would show.
  const std::string original(100000, 'o');
  put("big", original);
  // A file-size limit below the new content: the write stops part-way.
  struct sigaction ignore{}, before{};
  // By default this signal ends the process when a write passes the limit. Ignored, the write
  // fails with an error instead.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit low = saved;
  // Only the soft limit is lowered; the hard one stays, so the saved value can be put back.
  low.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  std::string writeError, commitError;
  {
    file_replacement r(pool, vorn::ch_range(path("big").c_str()), true);
    const std::string bytes(200000, 'n');
    try {
      r.out().writeOrThrow(bytes.data(), static_cast<int>(bytes.size()));
    } catch (const sh_ptr<vorn::Exception>& e) {
      auto t = vorn::exceptionChainText(e);
      writeError.assign(t->buf, t->length);
    }
    // A caller that went on regardless still cannot commit.
    try {
      r.commitOrThrow();
    } catch (const sh_ptr<vorn::Exception>& e) {
      auto t = vorn::exceptionChainText(e);
      commitError.assign(t->buf, t->length);
    }
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &before, nullptr);
  const std::string expected = site + "216], errorCode=22:\"File too large\", fileName=\"" + path("big") +
                               "\", message: Can't write to file";
  EXPECT_EQ(writeError, expected);
  // The commit reports the failed write again, with the same line number and message, and not an
  // error of its own.
  EXPECT_EQ(commitError, expected);
  // Compared inside EXPECT_TRUE so that a failure does not print 100000 bytes.
  EXPECT_TRUE(get("big") == original);
  EXPECT_EQ(entries(), (std::set<std::string>{"big"}));
}

TEST_F(Replacement, TheOldFilesModeOwnerAndGroupAreKept) {
  put("s", "old");
  // Comes before the chmod because a change of owner can clear the set-id bits.
  ASSERT_EQ(::chown(path("s").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(path("s").c_str(), 04751), 0);
  EXPECT_EQ(replace(path("s"), "new", true), "");
  const struct stat st = statOf("s");
  EXPECT_EQ(st.st_mode & 07777, 04751u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(get("s"), "new");
}

TEST_F(Replacement, SetIdBitsGoWhenTheOwnerCannotBeKept) {
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  put("tool", "old");
  // Writable by all, so the check of the right to write passes for the other user and only the
  // change of owner fails.
  ASSERT_EQ(::chmod(path("tool").c_str(), 06777), 0);  // root's, writable by all
  {
    as_nobody nobody;
    EXPECT_EQ(replace(path("tool"), "new", true), "");
  }
  const struct stat st = statOf("tool");
  EXPECT_EQ(st.st_uid, 65534u) << "the writer could not give the file to root";
  EXPECT_EQ(st.st_mode & 07777, 0777u) << "no set-id program of the writer's is made";
  EXPECT_EQ(get("tool"), "new");
}

TEST_F(Replacement, TheRightToWriteTheOldFileIsCheckedFirst) {
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  put("ro", "read only");
  // The directory is open to all, so the file's own mode is what refuses the write.
  ASSERT_EQ(::chmod(path("ro").c_str(), 0444), 0);
  put("other", "x");
  {
    as_nobody nobody;
    EXPECT_EQ(replace(path("ro"), "changed", true),
              site + "159], errorCode=2:\"Permission denied\", fileName=\"" + path("ro") +
                  "\", message: Can't open file");
    // keepOld needs an old file.
    EXPECT_EQ(replace(path("none"), "x", true),
              site + "159], errorCode=45:\"No such file or directory\", fileName=\"" + path("none") +
                  "\", message: Can't open file");
  }
  EXPECT_EQ(get("ro"), "read only");
  EXPECT_EQ(entries(), (std::set<std::string>{"ro", "other"}));
  // Root may write a read-only file; it stays read-only.
  EXPECT_EQ(replace(path("ro"), "changed", true), "");
  EXPECT_EQ(get("ro"), "changed");
  // The replaced file takes 0444 from the old one, although its content was just written.
  EXPECT_EQ(statOf("ro").st_mode & 07777, 0444u);
}

TEST_F(Replacement, AFileInADirectoryTheUserMayNotWriteStaysAsItWas) {
  fs::create_directory(path("locked"));
  put("locked/w", "writable file");
  // The file itself may be written by all, so the refusal below can only come from its directory,
  // where 0555 allows no new entry.
  ASSERT_EQ(::chmod(path("locked/w").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(path("locked").c_str(), 0555), 0);
  // Lets the other user pass through the root of the tree to reach "locked".
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  {
    as_nobody nobody;
    EXPECT_EQ(replace(path("locked/w"), "changed", true),
              site + "159], errorCode=2:\"Permission denied\", fileName=\"" + path("locked/w") +
                  "\", message: Can't open file");
  }
  EXPECT_EQ(get("locked/w"), "writable file");
  EXPECT_EQ(entries(), (std::set<std::string>{"locked", "locked/w"}));
}

TEST_F(Replacement, ALinkIsReplacedThroughAndStaysALink) {
  fs::create_directories(path("sub/deep"));
  put("sub/deep/real", "old");
  // A relative link in another directory, a chain, and an absolute link.
  fs::create_symlink("deep/real", path("sub/rel"));
  // Two steps: "chain" gives "sub/rel", whose "deep/real" counts from "sub", so the end is
  // "sub/deep/real".
  fs::create_symlink("sub/rel", path("chain"));
  fs::create_symlink(path("sub/deep/real"), path("abs"));
  const std::string links[] = {"sub/rel", "chain", "abs"};
  for (const std::string& link : links) {
    // Differs for each link, so a pass cannot succeed on bytes left by the one before.
    const std::string bytes = "via " + link;
    EXPECT_EQ(replace(path(link), bytes, true), "") << link;
    EXPECT_TRUE(fs::is_symlink(path(link))) << link;
    EXPECT_EQ(get("sub/deep/real"), bytes);
  }
  EXPECT_EQ(fs::read_symlink(path("sub/rel")), "deep/real");
  EXPECT_EQ(entries(), (std::set<std::string>{"sub", "sub/deep", "sub/deep/real", "sub/rel", "chain", "abs"}));

  // A plain new file takes the place of a link itself: what the link names,
  // here or elsewhere, is never written.
  fs::create_symlink("made", path("dangling"));
  EXPECT_EQ(replace(path("dangling"), "in its place", false), "");
  EXPECT_FALSE(fs::is_symlink(path("dangling")));
  EXPECT_EQ(get("dangling"), "in its place");
  EXPECT_FALSE(fs::exists(path("made")));
  fs::create_symlink("sub/deep/real", path("planted"));
  EXPECT_EQ(replace(path("planted"), "copy", false), "");
  EXPECT_FALSE(fs::is_symlink(path("planted")));
  EXPECT_EQ(get("planted"), "copy");
  // The loop's last write, through "abs", is still there: replacing "planted" did not reach the
  // file it named.
  EXPECT_EQ(get("sub/deep/real"), "via abs");

  // A loop of links names no file to rewrite.
  fs::create_symlink("loop2", path("loop1"));
  fs::create_symlink("loop1", path("loop2"));
  EXPECT_NE(replace(path("loop1"), "x", true).find("Can't open file"), std::string::npos);
}

#endif

TEST_F(Replacement, AnOldFileHeldOpenIsReadToItsEndAfterTheCommit) {
  put("held", "old bytes");
  // Opened before the replacement, so this descriptor belongs to the old file and not to whatever
  // later bears the name.
  vorn::file in(pool, vorn::ch_range(path("held").c_str()), vorn::file::readOnly, 0);
  {
    file_replacement r(pool, vorn::ch_range(path("held").c_str()), true);
    r.out().writeOrThrow("new", 3);
    r.commitOrThrow(&in);
  }
#ifdef _WIN32
  // An open file cannot be renamed over on Win32: the commit closes it first.
  EXPECT_EQ(in.fd, -1);
#else
  char b[16];
  // Nine is the full length of "old bytes": the commit neither cut the old file short nor moved
  // the read position.
  EXPECT_EQ(in.read(b, sizeof b), 9);
  EXPECT_EQ(std::string(b, 9), "old bytes");
#endif
  EXPECT_EQ(get("held"), "new");
}

TEST_F(Replacement, OtherHardLinksKeepTheOldContent) {
  put("one", "old");
  fs::create_hard_link(path("one"), path("two"));
  EXPECT_EQ(replace(path("one"), "new", true), "");
  EXPECT_EQ(get("one"), "new");
  EXPECT_EQ(get("two"), "old");
  // "one" now names a new file, so the count falls from 2 to 1. A rewrite in place would have left
  // 2 and shown "new" under both names.
  EXPECT_EQ(fs::hard_link_count(path("two")), 1u);
}

}  // namespace
