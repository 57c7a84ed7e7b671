#include <vorn/dir>

#include <vorn/error>
#include <vorn/exception>
#include <vorn/path>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/platform.h"
#include "support/temp_tree.h"
#include "support/texts.h"

namespace {

using vorn::sh_ptr;

const std::string sep(1, static_cast<char>(vorn::pathSeparator));

using vorn_test::str;

// Holds plain copies, because the same dir_entry is handed to next again and again and the listing
// is gone when listAll returns.
struct Listed {
  std::string name;
  bool isDir;
  std::uint64_t size;
  std::string fullName;
};

// Every entry of one listing, in the order given.
std::vector<Listed> listAll(vorn::mem_pool& pool, const std::string& path,
                            vorn::dir_fields fields = vorn::dir_fields::all) {
  sh_ptr<vorn::dir> d = vorn::newDir(pool, path.c_str(), fields);
  // The entry needs a text of its own before next can fill it.
  vorn::dir_entry e{vorn::newText(pool, ""), false, 0};
  std::vector<Listed> out;
  while (d->next(e)) out.push_back({str(e.name), e.isDir, e.size, str(d->fullName(e))});
  return out;
}

// Makes lookups independent of the system's order. A repeated name replaces the earlier one, so
// the map's size counts distinct names.
std::map<std::string, Listed> byName(const std::vector<Listed>& entries) {
  std::map<std::string, Listed> out;
  for (const Listed& l : entries) out[l.name] = l;
  return out;
}

#ifndef _WIN32
// The iterator's own descriptor is counted too. That cancels out as long as two results of this
// function are compared with each other.
int openDescriptors() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}
#endif

class Listing : public testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    tmp.openToAll();  // a test looks at it as another user
#endif
    // Later tests rely on these sizes, 3, 0 and 5 bytes, and on the directory sub holding nothing
    // but inner.
    tmp.file("a.txt", "abc");
    tmp.file("empty", "");
    tmp.file("sub/inner", "12345");
  }

  vorn::mem_pool pool{2048, 4};
  vorn_test::temp_tree tmp;
};

TEST_F(Listing, GivesEveryEntryWithDotsSizesAndFullNames) {
  // With or without a trailing separator the full names are the same.
  for (const std::string& path : {tmp.root(), tmp.root() + sep}) {
    SCOPED_TRACE(path);
    const auto entries = byName(listAll(pool, path));
    struct Expected {
      const char* name;
      bool isDir;
      std::uint64_t size;
    };
    // The dot entries belong to the listing, and directories have size 0 here whatever the system
    // stores for them.
    const Expected expected[] = {
        {".", true, 0}, {"..", true, 0}, {"a.txt", false, 3}, {"empty", false, 0}, {"sub", true, 0},
    };
    ASSERT_EQ(entries.size(), std::size(expected));
    for (const Expected& x : expected) {
      // Checked before at(), which would throw for a missing name and hide which one it was.
      ASSERT_EQ(entries.count(x.name), 1u) << x.name;
      const Listed& l = entries.at(x.name);
      EXPECT_EQ(l.isDir, x.isDir) << x.name;
      EXPECT_EQ(l.size, x.size) << x.name;
      // The expected name is the same for both paths, so a separator already at the end must not
      // be doubled.
      EXPECT_EQ(l.fullName, tmp.root() + sep + x.name);
    }
  }
}

// On Win32 the listing is the system's own search: there is no other order to compare with.
#ifndef _WIN32
TEST_F(Listing, ComesInTheSystemsOrder) {
  std::vector<std::string> system;
  DIR* d = ::opendir(tmp.root().c_str());
  ASSERT_NE(d, nullptr);
  while (const dirent* e = ::readdir(d)) system.push_back(e->d_name);
  ::closedir(d);

  // Nothing changes the tree between the two passes, so both must see the same sequence, dot
  // entries included.
  std::vector<std::string> listed;
  for (const Listed& l : listAll(pool, tmp.root())) listed.push_back(l.name);
  EXPECT_EQ(listed, system);
}
#endif

TEST_F(Listing, EmptyPathListsTheCurrentDirectoryWithBareNames) {
  // The current directory belongs to the whole process. It is put back right after the listing and
  // before any ASSERT, which could leave the test early.
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path("sub"));
  const auto entries = listAll(pool, "");
  std::filesystem::current_path(cwd);

  const auto named = byName(entries);
  ASSERT_EQ(named.size(), 3u);
  EXPECT_TRUE(named.at(".").isDir);
  EXPECT_EQ(named.at(".").fullName, ".");
  EXPECT_TRUE(named.at("..").isDir);
  EXPECT_EQ(named.at("..").fullName, "..");
  EXPECT_FALSE(named.at("inner").isDir);
  EXPECT_EQ(named.at("inner").size, 5u);
  EXPECT_EQ(named.at("inner").fullName, "inner");
}

TEST_F(Listing, WithoutSizesGivesTheSameEntriesWithSizeZero) {
#ifndef _WIN32  // no links or FIFOs on Win32
  // A link to a directory and a FIFO are neither plain files nor directories, so they show whether
  // types stay right when sizes are not asked for.
  ASSERT_EQ(::symlink(tmp.path("sub").c_str(), tmp.path("to_dir").c_str()), 0);
  ASSERT_EQ(::mkfifo(tmp.path("fifo").c_str(), 0600), 0);
#endif
  const std::vector<Listed> full = listAll(pool, tmp.root());
  const std::vector<Listed> basic = listAll(pool, tmp.root(), vorn::dir_fields::namesAndTypes);
  ASSERT_EQ(basic.size(), full.size());
  // Comparing by index works because both listings read the same unchanged directory.
  for (size_t i = 0; i < full.size(); ++i) {
    EXPECT_EQ(basic[i].name, full[i].name);
    EXPECT_EQ(basic[i].isDir, full[i].isDir) << full[i].name;
    EXPECT_EQ(basic[i].fullName, full[i].fullName);
    EXPECT_EQ(basic[i].size, 0u) << full[i].name;
  }
#ifndef _WIN32
  EXPECT_FALSE(byName(basic).at("to_dir").isDir);
#endif
  EXPECT_TRUE(byName(basic).at("sub").isDir);
}

TEST_F(Listing, StaysFinishedOnceItEnded) {
  sh_ptr<vorn::dir> d = vorn::newDir(pool, (tmp.path("sub")).c_str());
  vorn::dir_entry e{vorn::newText(pool, ""), false, 0};
  int count = 0;
  while (d->next(e)) ++count;
  EXPECT_EQ(count, 3);
  // A finished listing does not begin a new search, unlike one whose start failed, which the next
  // call tries again.
  EXPECT_FALSE(d->next(e));
  EXPECT_FALSE(d->next(e));
}

// Win32 trees hold no symbolic links.
#ifndef _WIN32
TEST_F(Listing, SymbolicLinksAreNeverDirectories) {
  const std::string target = tmp.path("sub");
  const std::string fileTarget = tmp.path("a.txt");
  ASSERT_EQ(::symlink(target.c_str(), (tmp.path("to_dir")).c_str()), 0);
  ASSERT_EQ(::symlink(fileTarget.c_str(), (tmp.path("to_file")).c_str()), 0);
  // A link to nothing must still be listed. Its size is the length of the stored target, 7 for
  // "nowhere".
  ASSERT_EQ(::symlink("nowhere", (tmp.path("dangling")).c_str()), 0);

  const auto entries = byName(listAll(pool, tmp.root()));
  struct Case {
    const char* name;
    size_t linkSize;
  };
  const Case cases[] = {{"to_dir", target.size()}, {"to_file", fileTarget.size()}, {"dangling", 7}};
  for (const Case& c : cases) {
    ASSERT_EQ(entries.count(c.name), 1u) << c.name;
    EXPECT_FALSE(entries.at(c.name).isDir) << c.name;
    // The link's own size, not its target's.
    EXPECT_EQ(entries.at(c.name).size, c.linkSize) << c.name;
  }
}
#endif

TEST_F(Listing, SizesOfFourGibibytesAndMoreAreKeptWhole) {
  struct Case {
    const char* name;
    std::uint64_t size;
  };
  // The first is 2^32 and the second 2^32 + 5, so a size cut to 32 bits would show up as 0 or 5.
  const Case cases[] = {{"exactly4g", 4294967296ull}, {"over4g", 4294967301ull}};
  for (const Case& c : cases) {
    tmp.file(c.name, "");
    std::error_code failed;
    // Growing the file this way writes no data. The error_code form turns a refusal into a skipped
    // test instead of an exception.
    std::filesystem::resize_file(tmp.path(c.name), c.size, failed);
    if (failed) GTEST_SKIP() << "this file system has no sparse file of " << c.size << " bytes";
  }
  const auto entries = byName(listAll(pool, tmp.root()));
  for (const Case& c : cases) EXPECT_EQ(entries.at(c.name).size, c.size) << c.name;
}

// A first-file failure: the file error naming the pattern, caused by the
// plain exception that carries the system's code and text.
void expectFirstFileFailure(const sh_ptr<vorn::Exception>& e, const std::string& pattern,
                            int code) {
  const char* const site = "..\\..\\vornlib\\src\\win32\\dirimpl";
  auto* fe = dynamic_cast<vorn::FileErrorException*>(e.get());
  // A failed ASSERT leaves only this function; the calling test goes on with its next case.
  ASSERT_NE(fe, nullptr);
  EXPECT_STREQ(fe->file, site);
  EXPECT_EQ(fe->line, 317);
  EXPECT_EQ(str(fe->message), "Can't find first file");
  EXPECT_EQ(fe->errorCode, code);
  EXPECT_EQ(str(fe->fileName), pattern);

  vorn::Exception* cause = fe->next.get();
  ASSERT_NE(cause, nullptr);
  // Compared by name because a cast would also accept a derived class.
  EXPECT_EQ(str(cause->className()), "vorn::Exception");
  EXPECT_STREQ(cause->file, site);
  EXPECT_EQ(cause->line, 318);
  EXPECT_EQ(cause->next.get(), nullptr);
  // "<Win32 code>: <system text>", the code being the one errorCode came from.
  const std::string message = str(cause->message);
  const size_t colon = message.find(": ");
  ASSERT_NE(colon, std::string::npos) << message;
  ASSERT_GT(colon, 0u) << message;
  // The first character that is not a digit must be the colon, so the message starts with a bare
  // decimal number.
  ASSERT_EQ(message.find_first_not_of("0123456789"), colon) << message;
  // strtoul stops at the colon. The Win32 code itself is left open, since several share one
  // library code: 2 and 3 both give 45.
  EXPECT_EQ(unique::winErrorToError(std::strtoul(message.c_str(), nullptr, 10)), code) << message;
}

#ifndef _WIN32
TEST_F(Listing, ADirectoryWhoseNameEndsInABackslashListsItsOwnEntries) {
  // "d\" holds "x"; beside it lies the file "d\x", which a backslash taken
  // for a separator would read instead.
  ASSERT_EQ(::mkdir((tmp.path("d\\")).c_str(), 0755), 0);
  std::ofstream(tmp.path("d\\/x")) << "inside";
  std::ofstream(tmp.path("d\\x")) << "beside";
  const auto named = byName(listAll(pool, tmp.path("d\\")));
  ASSERT_EQ(named.size(), 3u);
  ASSERT_EQ(named.count("x"), 1u);
  EXPECT_EQ(named.at("x").fullName, tmp.path("d\\/x"));
  EXPECT_EQ(named.at("x").size, 6u);
  // Both files hold 6 bytes, so the size cannot tell them apart; reading through the full name
  // does.
  std::ifstream in(named.at("x").fullName);
  std::string bytes;
  in >> bytes;
  EXPECT_EQ(bytes, "inside");
}
#endif

TEST_F(Listing, FirstNextFailsForAMissingDirectoryOrAFile) {
  // The pattern is what fileName must show: the path, a separator if it does not end in one, then
  // "*". So "missing" and "missing" plus separator give the same pattern.
  struct Case {
    std::string path;
    std::string pattern;
  };
  // A trailing '/' separates on POSIX; on Win32 only a backslash (or a drive's ':') does.
  const Case cases[] = {
      {tmp.path("missing"), tmp.path("missing") + sep + "*"},
      {tmp.path("missing") + sep, tmp.path("missing") + sep + "*"},
      {tmp.path("missing") + "/", tmp.path("missing") + "/" + (vorn_test::win32 ? "\\*" : "*")},
      {tmp.path("a.txt"), tmp.path("a.txt") + sep + "*"},
#ifndef _WIN32
      {tmp.path("missing\\"), tmp.path("missing\\/*")},  // a backslash is a byte of the name
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Nothing is searched until the first next.
    sh_ptr<vorn::dir> d = vorn::newDir(pool, c.path.c_str());
    vorn::dir_entry e{vorn::newText(pool, ""), false, 0};
    try {
      d->next(e);
      ADD_FAILURE() << "no exception";
    } catch (const sh_ptr<vorn::Exception>& ex) {
      expectFirstFileFailure(ex, c.pattern, vorn::errorNoSuchFile);
      // The chain starts with the outer exception's own line, so the first line break sits exactly
      // at that line's length.
      EXPECT_EQ(str(vorn::exceptionChainText(ex)).find("\n"), str(ex->toText()).size());
    }
  }
}

TEST_F(Listing, AFailedStartIsTriedAgainByTheNextCall) {
  sh_ptr<vorn::dir> d = vorn::newDir(pool, (tmp.path("later")).c_str());
  vorn::dir_entry e{vorn::newText(pool, ""), false, 0};
  EXPECT_THROW(d->next(e), sh_ptr<vorn::Exception>);
  tmp.dir("later");
  int count = 0;
  while (d->next(e)) ++count;
  EXPECT_EQ(count, 2);
}

// Win32 has no permission bits to refuse a listing with.
#ifndef _WIN32
TEST_F(Listing, RefusedDirectoryFailsWithPermissionDenied) {
  const std::string locked = tmp.path("locked");
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);

  // Root reads any directory, so the listing runs in a child that gives up
  // root first; the child reports through a pipe.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      report = "skip: cannot give up root";
    } else if (::access(locked.c_str(), R_OK) == 0) {
      report = "skip: the directory is still readable";
    } else {
      vorn::mem_pool childPool(2048, 4);
      try {
        sh_ptr<vorn::dir> d = vorn::newDir(childPool, locked.c_str());
        vorn::dir_entry e{vorn::newText(childPool, ""), false, 0};
        d->next(e);
        report = "listed";
      } catch (const sh_ptr<vorn::Exception>& ex) {
        auto* fe = dynamic_cast<vorn::FileErrorException*>(ex.get());
        report = "code " + std::to_string(fe ? fe->errorCode : -1) + "\n" +
                 str(vorn::exceptionChainText(ex));
      }
    }
    const ssize_t written = ::write(fds[1], report.data(), report.size());
    ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
  if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report.substr(6);

  // The refusal is Win32 code 5, library code 2.
  const std::string expected =
      "code 2\n"
      "vorn::FileErrorException [..\\..\\vornlib\\src\\win32\\dirimpl:317], errorCode=2:"
      "\"Permission denied\", fileName=\"" +
      locked +
      "/*\", message: Can't find first file\n"
      "vorn::Exception [..\\..\\vornlib\\src\\win32\\dirimpl:318], message: 5: ";
  EXPECT_EQ(report.substr(0, expected.size()), expected);
  EXPECT_GT(report.size(), expected.size()) << "the system's text is missing";
}
#endif

// Win32 gives no count of open handles to compare (Wine reports none).
#ifndef _WIN32
TEST_F(Listing, DroppingAListingClosesItsSearch) {
  const int before = openDescriptors();
  {
    sh_ptr<vorn::dir> d = vorn::newDir(pool, tmp.root().c_str());
    vorn::dir_entry e{vorn::newText(pool, ""), false, 0};
    ASSERT_TRUE(d->next(e));
    EXPECT_EQ(openDescriptors(), before + 1);
  }
  EXPECT_EQ(openDescriptors(), before);
  {
    // A listing whose start failed holds nothing to close.
    sh_ptr<vorn::dir> d = vorn::newDir(pool, (tmp.path("missing")).c_str());
    vorn::dir_entry e{vorn::newText(pool, ""), false, 0};
    EXPECT_THROW(d->next(e), sh_ptr<vorn::Exception>);
    EXPECT_EQ(openDescriptors(), before);
  }
  EXPECT_EQ(openDescriptors(), before);
}
#endif

#ifndef _WIN32
// What the listing gives of each entry's type: from the directory read where
// it tells the type, from the entry's own status where sizes are asked.
TEST_F(Listing, TellsLinksAndSpecialFilesByTheirOwnType) {
  ASSERT_EQ(::mkfifo(tmp.path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("fifo", tmp.path("to_fifo").c_str()), 0);
  ASSERT_EQ(::symlink("sub", tmp.path("to_dir").c_str()), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sockPath = tmp.path("sock");
  ASSERT_LT(sockPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(sock);
  struct Expected {
    bool isDir, isLink, special;
  };
  const std::map<std::string, Expected> expected{
      {".", {true, false, false}},       {"..", {true, false, false}},     {"a.txt", {false, false, false}},
      {"empty", {false, false, false}},  {"sub", {true, false, false}},    {"fifo", {false, false, true}},
      {"sock", {false, false, true}},    {"to_fifo", {false, true, false}}, {"to_dir", {false, true, false}},
  };
  vorn::tree_dir root(pool);
  ASSERT_EQ(root.openRoot(vorn::ch_range(tmp.root().c_str())), 0);
  const int before = openDescriptors();
  for (const bool tree : {false, true}) {
    for (const vorn::dir_fields fields : {vorn::dir_fields::all, vorn::dir_fields::namesAndTypes}) {
      SCOPED_TRACE(std::string(tree ? "tree" : "path") + (fields == vorn::dir_fields::all ? ", all" : ", names"));
      {
        sh_ptr<vorn::tree_listing> below(pool);
        sh_ptr<vorn::dir> plain(pool);
        if (tree) {
          below = vorn::newDirBelow(pool, root, "", fields);
        } else {
          plain = vorn::newDir(pool, tmp.root().c_str(), fields);
        }
        vorn::dir* const d = tree ? static_cast<vorn::dir*>(below.get()) : plain.get();
        vorn::dir_entry e{vorn::newText(pool, ""), false, 0};
        std::map<std::string, Expected> got;
        while (d->next(e)) {
          got[str(e.name)] = {e.isDir, e.isLink, e.special};
          // A tree's listing with sizes gives each entry's identity.
          if (tree && fields == vorn::dir_fields::all && str(e.name) != "..") {
            struct stat st;
            ASSERT_EQ(::lstat(tmp.path(str(e.name)).c_str(), &st), 0);
            EXPECT_EQ(e.inode, static_cast<std::uint64_t>(st.st_ino)) << str(e.name);
            EXPECT_EQ(e.device, static_cast<std::uint64_t>(st.st_dev)) << str(e.name);
          }
        }
        ASSERT_EQ(got.size(), expected.size());
        for (const auto& [name, x] : expected) {
          ASSERT_EQ(got.count(name), 1u) << name;
          EXPECT_EQ(got[name].isDir, x.isDir) << name;
          EXPECT_EQ(got[name].isLink, x.isLink) << name;
          EXPECT_EQ(got[name].special, x.special) << name;
        }
      }
      // The tree's listing holds the one descriptor of its directory, and
      // nothing once it goes.
      EXPECT_EQ(openDescriptors(), before);
    }
  }
}
#endif

TEST_F(Listing, MakingAListingLeavesTheCallersTextAlone) {
  sh_ptr<vorn::text> path = vorn::newText(pool, tmp.root().c_str());
  // The listing gets only a range of the caller's text. Whatever separator or "*" it adds must go
  // into a copy, which is why the text is compared both before and after next.
  sh_ptr<vorn::dir> d = vorn::newDir(pool, path->range());
  EXPECT_EQ(str(path), tmp.root());
  vorn::dir_entry e{vorn::newText(pool, ""), false, 0};
  ASSERT_TRUE(d->next(e));
  EXPECT_EQ(str(d->fullName(e)), tmp.root() + sep + str(e.name));
  EXPECT_EQ(str(path), tmp.root());
}

}  // namespace
