// Pieces of treecompare below the process: the command-line record, the
// bytes of its messages on the queue, the walk of one tree and the paths it
// builds below a directory.
#include <treecompare/maintask>
#include <treecompare/treecompare>

#include <program/frame>

#include <support/platform.h>
#include <support/temp_tree.h>
#include <support/texts.h>

#include <vorn/data_queue>
#include <vorn/exception>
#include <vorn/path>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dirent.h>
#endif

namespace {

using vorn_test::temp_tree;

using vorn_test::str;

const char* const usage = "treecompare [-nt2] old_dir new_dir diff_dir";
const char* const range = "-ntN must be between -nt1 and -nt100";

struct cmd_case {
  std::vector<const char*> args;
  int line;  // 0: parses
  const char* message;
  int threads;
  const char* oldDir;
  const char* newDir;
  const char* diffDir;
};

cmd_case fails(std::vector<const char*> args, int line, const char* message = usage) {
  return {std::move(args), line, message, 0, "", "", ""};
}

cmd_case parses(std::vector<const char*> args, int threads, const char* o, const char* n, const char* d) {
  return {std::move(args), 0, nullptr, threads, o, n, d};
}

class TreecompareCmdLine : public testing::TestWithParam<cmd_case> {};

TEST_P(TreecompareCmdLine, FillsTheRecordOrThrowsTheUsageError) {
  const cmd_case& c = GetParam();
  vorn::mem_pool pool(2048, 4);
  std::vector<char*> argv{const_cast<char*>("treecompare")};
  for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  treecompare::CmdLine cmd(pool);
  try {
    cmd.parse(static_cast<int>(argv.size()) - 1, argv.data());
    ASSERT_EQ(c.line, 0) << "expected a usage error";
    EXPECT_EQ(cmd.threads, c.threads);
    EXPECT_EQ(str(cmd.oldDir), c.oldDir);
    EXPECT_EQ(str(cmd.newDir), c.newDir);
    EXPECT_EQ(str(cmd.diffDir), c.diffDir);
    EXPECT_EQ(&cmd.diffDir.pool(), &pool);
  } catch (vorn::sh_ptr<vorn::Exception> e) {
    ASSERT_NE(c.line, 0) << "unexpected usage error";
    auto* exit = dynamic_cast<vorn::ExitMsgException*>(e.get());
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->exitCode, 1);
    EXPECT_STREQ(exit->file, "..\\treecompare");
    EXPECT_EQ(exit->line, c.line);
    EXPECT_EQ(str(exit->message), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TreecompareCmdLine,
    testing::Values(fails({}, 42), fails({"-nt4"}, 54), fails({"-nt0", "a", "b", "c"}, 48, range),
                    fails({"-nt101", "a", "b", "c"}, 48, range), fails({"-ntx"}, 48, range),
                    fails({"a"}, 59), fails({"-nt3", "a"}, 59), fails({"a", "b"}, 62),
                    fails({"a", "b", "c", "d"}, 65), fails({"-nt1", "a", "b", "c", "-nt2"}, 65),
                    parses({"a", "b", "c"}, 2, "a", "b", "c"),
                    parses({"-nt1", "old/", "new dir", "d"}, 1, "old/", "new dir", "d"),
                    parses({"-nt5x", "", "", ""}, 5, "", "", ""),
                    // Only the first argument can be the option.
                    parses({"-NT4", "-nt4", "x"}, 2, "-NT4", "-nt4", "x")));

// Takes every byte of a queue in one get.
class raw_bytes final : public vorn::object_io {
 public:
  std::string bytes;
  bool read(vorn::data_in& in) override {
    char c;
    while (in.read(c)) bytes.push_back(c);
    return !bytes.empty();
  }
  void write(vorn::data_out&) override {}
  void destroy(vorn::mem_pool& pool) override { vorn::destroySelf(this, pool); }
};

template <class... Ms>
std::string queued(const Ms&... msgs) {
  vorn::mem_pool pool(2048, 4);
  auto queue = program::makeQueue(pool);
  treecompare::MsgIO io(pool, queue.get());
  const bool taken = (io.put(msgs) && ...);
  EXPECT_TRUE(taken);
  raw_bytes raw;
  queue->get(raw, false);
  return raw.bytes;
}

TEST(TreecompareMessages, WriteTheTypeByteThenTheFieldsAtThePlatformsWidths) {
  vorn::mem_pool p(2048, 4);
  treecompare::DirInfo info(p, "x");
  const treecompare::FindFilesMsg find(&info);
  const treecompare::CompareMsg oldSide(true), newSide(false);
  treecompare::FilesMsg run;
  run.add(0x01020304, treecompare::FilesMsg::compare);
  run.add(5, treecompare::FilesMsg::copyDel);
  // The pointer at its full width, least significant byte first.
  std::string pointer;
  for (std::uintptr_t v = reinterpret_cast<std::uintptr_t>(&info), i = 0; i < sizeof(void*); ++i, v >>= 8)
    pointer.push_back(static_cast<char>(v & 0xff));
  EXPECT_EQ(queued(find), std::string(1, '\0') + pointer);
  EXPECT_EQ(queued(find).size(), sizeof(void*) == 8 ? 9u : 5u);
  EXPECT_EQ(queued(oldSide, newSide), std::string("\x01\x01\x01\x00", 4));
  // The count, then each file's index and what is done with it.
  EXPECT_EQ(queued(run), std::string("\x02\x02\x00\x00\x00\x04\x03\x02\x01"
                                     "c\x05\x00\x00\x00"
                                     "d",
                                     15));
}

TEST(TreecompareMessages, ReadBackIntoTheReadersPool) {
  vorn::mem_pool mainPool(2048, 4), threadPool(2048, 4);
  auto queue = program::makeQueue(mainPool);
  treecompare::MsgIO sender(mainPool, queue.get());
  treecompare::DirInfo info(mainPool, "x");
  sender.put(treecompare::FindFilesMsg(&info));
  sender.put(treecompare::CompareMsg(true));
  treecompare::FilesMsg full;
  for (int i = 0; !full.full(); ++i) full.add(-i, treecompare::FilesMsg::copyAdd);
  sender.put(full);
  sender.put(treecompare::FilesMsg());

  treecompare::MsgIO reader(threadPool, queue.get());
  auto m = reader.get();
  ASSERT_EQ(m->type, treecompare::FindFilesMsg::typeId);
  EXPECT_EQ(static_cast<treecompare::FindFilesMsg&>(*m).dirInfo, &info);
  m = reader.get();
  ASSERT_EQ(m->type, treecompare::CompareMsg::typeId);
  EXPECT_TRUE(static_cast<treecompare::CompareMsg&>(*m).oldSide);
  m = reader.get();
  ASSERT_EQ(m->type, treecompare::FilesMsg::typeId);
  auto& run = static_cast<treecompare::FilesMsg&>(*m);
  ASSERT_EQ(run.count, treecompare::FilesMsg::maxFiles);
  for (int i = 0; i < run.count; ++i) {
    EXPECT_EQ(run.index[i], -i);
    EXPECT_EQ(run.action[i], treecompare::FilesMsg::copyAdd);
  }
  EXPECT_EQ(&m.pool(), &threadPool);
  m = reader.get();
  ASSERT_EQ(m->type, treecompare::FilesMsg::typeId);
  EXPECT_EQ(static_cast<treecompare::FilesMsg&>(*m).count, 0);
  EXPECT_EQ(reader.get().get(), nullptr);
}

// The keys of a table in index order.
template <class Table>
std::vector<std::string> keysOf(const Table& t) {
  std::vector<std::string> keys;
  for (int i = 0; i < t.size(); ++i) keys.push_back(str(t.key(i)));
  return keys;
}

// The entries of a directory other than "." and "..", in the order the
// system lists them: each name, and whether it is a directory.
std::vector<std::pair<std::string, bool>> listed(const std::string& path) {
  std::vector<std::pair<std::string, bool>> entries;
  auto add = [&](const char* name, bool isDir) {
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) entries.emplace_back(name, isDir);
  };
#ifdef _WIN32
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((path + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return entries;
  do {
    add(found.cFileName, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
  } while (FindNextFileA(search, &found));
  FindClose(search);
#else
  DIR* d = ::opendir(path.c_str());
  while (const dirent* e = ::readdir(d)) add(e->d_name, e->d_type == DT_DIR);
  ::closedir(d);
#endif
  return entries;
}

TEST(TreecompareWalk, RecordsRelativePathsDepthFirstInListingOrder) {
  temp_tree tree;
  tree.file("t/top", "1234");
  tree.file("t/a/b/c/f", "x");
  tree.file("t/a/b/g", "");
  tree.file("t/a/h", "hh");
  tree.dir("t/a/empty");
  tree.file("t/z/y", "y");
  tree.file("t/z/name with blank", "12345");
#ifndef _WIN32  // no links on Win32, and no two names that differ in case only
  tree.link("t/link", "a");  // a link, even to a directory, is a file of its own size
  tree.file("t/Top", "case");
#endif

  // The order the walk promises: each directory listed whole, then the
  // subdirectory found last in the most recently listed one.
  std::vector<std::string> wantDirs, wantFiles;
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    const std::string dir = stack.back();
    stack.pop_back();
    for (const auto& [name, isDir] : listed(tree.path("t/" + dir))) {
      const std::string rel = dir.empty() ? name : dir + vorn_test::nativePath("/") + name;
      if (isDir) {
        stack.push_back(rel);
        wantDirs.push_back(rel);
      } else {
        wantFiles.push_back(rel);
      }
    }
  }

  const std::string sep = vorn_test::nativePath("/");
  for (const std::string& root : {tree.path("t"), tree.path("t") + sep, tree.path("t") + sep + sep}) {
    vorn::mem_pool mainPool(2048, 4), passPool(2048, 4);
    treecompare::DirInfo info(mainPool, root.c_str());
    EXPECT_EQ(str(info.root), tree.path("t"));
    EXPECT_EQ(&info.root.pool(), &info.pool);
    treecompare::walkTree(passPool, info);
    EXPECT_EQ(keysOf(info.dirs), wantDirs) << root;
    EXPECT_EQ(keysOf(info.files), wantFiles) << root;
    const int top = info.files.find(vorn::newText(passPool, "top"));
    ASSERT_NE(top, -1);
    EXPECT_EQ(info.files.value(top), 4u);
#ifndef _WIN32
    EXPECT_EQ(info.files.value(info.files.find(vorn::newText(passPool, "link"))), 1u);
#endif
    const std::string blank = vorn_test::nativePath("z/name with blank");
    EXPECT_EQ(info.files.value(info.files.find(vorn::newText(passPool, blank.c_str()))), 5u);
    EXPECT_EQ(&info.files.key(0).pool(), &info.pool);
  }
}

TEST(TreecompareWalk, AnEmptyRootIsTheCurrentDirectoryAndItsPathsStayRelative) {
  temp_tree tree;
  tree.file("sub/f", "f");
  tree.file("g", "g");
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(tree.root());
  vorn::mem_pool mainPool(2048, 4), passPool(2048, 4);
  treecompare::DirInfo info(mainPool, "");
  treecompare::walkTree(passPool, info);
  std::filesystem::current_path(saved);
  std::vector<std::string> files = keysOf(info.files);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"g", vorn_test::nativePath("sub/f")}));
  EXPECT_EQ(keysOf(info.dirs), std::vector<std::string>{"sub"});
}

TEST(TreecompareWalk, AMissingRootThrowsTheListingsError) {
  temp_tree tree;
  vorn::mem_pool mainPool(2048, 4), passPool(2048, 4);
  const std::string none = tree.path("none");
  treecompare::DirInfo info(mainPool, none.c_str());
  try {
    treecompare::walkTree(passPool, info);
    FAIL() << "no exception";
  } catch (vorn::sh_ptr<vorn::Exception> e) {
    EXPECT_EQ(str(e->message), "Can't find first file");
  }
}

TEST(TreecompareTask, NamesItsTargetsBelowTheNormalisedDifferenceDirectory) {
  struct { const char* diff; const char* add; const char* del; const char* mod; } cases[] = {
#ifdef _WIN32
      {"out//d/", "out\\d\\add", "out\\d\\del", "out\\d\\mod"},
      {"", "add", "del", "mod"},
      {"\\", "\\add", "\\del", "\\mod"}};
#else
      {"out//d/", "out/d/add", "out/d/del", "out/d/mod"},
      {"", "add", "del", "mod"},
      {"/", "/add", "/del", "/mod"}};
#endif
  for (const auto& c : cases) {
    vorn::mem_pool pool(2048, 4);
    treecompare::MainTask task(vorn::newText(pool, "o/"), vorn::newText(pool, "n"), vorn::newText(pool, c.diff));
    EXPECT_EQ(task.pool, &pool);
    EXPECT_EQ(str(task.oldTree.root), "o");
    EXPECT_EQ(str(task.addPath), c.add);
    EXPECT_EQ(str(task.delPath), c.del);
    EXPECT_EQ(str(task.modPath), c.mod);
    EXPECT_EQ(task.errors->length, 0);
  }
}

}  // namespace
