// The mask list as typed, the choice of a path by its tail, and the walk of
// one directory.
#include <program/frame>
#include <program/mask_walk>
#include <program/messages>

#include <support/platform.h>
#include <support/temp_tree.h>
#include <support/texts.h>

#include <vorn/path>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace walkprobe {

// The common base of the two probe messages. It adds nothing to the library's message but its
// constructors.
class Msg : public program::message {
 public:
  using program::message::message;
};

// What the walk puts for a subdirectory: the tests pass this type to walkDirectory. Its last
// template argument must differ from FileMsg's; the two numbers, 0 and 1, follow the order of the
// types in MsgIO's list.
class FindMsg final : public program::path_msg<FindMsg, Msg, 0> {
 public:
  using path_msg::path_msg;
};

// Never put by the walk itself, only by the callback in walkOnce, so that chosen files and
// subdirectories can be told apart when the queue is read back.
class FileMsg final : public program::path_msg<FileMsg, Msg, 1> {
 public:
  using path_msg::path_msg;
};

class MsgIO final : public program::msg_io<MsgIO, Msg, FindMsg, FileMsg> {
 public:
  using msg_io::msg_io;
};

}  // namespace walkprobe

namespace {

using vorn_test::str;

// A mask list built from its typed form, together with the pool that its patterns live in.
struct mask_list {
  // Declared first and so destroyed last: the patterns below are allocated from this pool and must
  // not outlive it.
  vorn::mem_pool pool{2048, 4};
  std::vector<vorn::sh_ptr<vorn::mask>> masks;
  std::vector<int> sepCounts;

  explicit mask_list(const std::string& typed) {
    program::buildMaskList(vorn::newText(pool, vorn::ch_range(typed.data(), typed.data() + typed.size())),
                           masks, sepCounts);
  }
  std::vector<std::string> patterns() const {
    std::vector<std::string> out;
    for (const auto& m : masks) out.push_back(str(m->pattern()));
    return out;
  }
  // Gives the index of the first mask that takes the path, or -1 when none does.
  int choose(const std::string& path) const {
    return program::chooseMask(masks, sepCounts, vorn::ch_range(path.data(), path.data() + path.size()));
  }
};

// The cases are written for POSIX, where '/' separates and the backslash is a
// plain byte. On Win32 the two change places, so the same cases hold with the
// two bytes swapped; the mask list doubles every backslash, the separator there.
std::string swapped(std::string s) {
  if (!vorn_test::win32) return s;
  // Both bytes change in a single pass. Two replacements one after the other would turn the first
  // kind back again and leave only one of the two bytes. As it is, d\/x\y becomes d/\x/y.
  for (char& c : s) c = c == '/' ? '\\' : c == '\\' ? '/' : c;
  return s;
}

std::string swappedPattern(const std::string& pattern) {
  if (!vorn_test::win32) return pattern;
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Relies on backslashes standing in pairs in the expected patterns, as the list stores them. A
    // single one in a new case would swallow the byte after it.
    if (pattern[i] == '\\') {
      out += '/';
      ++i;  // the doubling of a typed backslash
    } else {
      out += pattern[i] == '/' ? "\\\\" : std::string(1, pattern[i]);
    }
  }
  return out;
}

// One typed list in POSIX form, with the patterns as stored, every backslash already doubled, and
// one separator count for each pattern.
struct list_case {
  std::string typed;
  std::vector<std::string> patterns;
  std::vector<int> sepCounts;
};

class MaskListBuild : public ::testing::TestWithParam<list_case> {};

TEST_P(MaskListBuild, SplitsAtCommasDoublesBackslashesAndCountsSeparators) {
  const list_case& c = GetParam();
  mask_list list(swapped(c.typed));
  std::vector<std::string> patterns;
  for (const auto& p : c.patterns) patterns.push_back(swappedPattern(p));
  EXPECT_EQ(list.patterns(), patterns);
  // The counts need no conversion for Win32: swapping the two bytes turns each separator of one
  // platform into a separator of the other.
  EXPECT_EQ(list.sepCounts, c.sepCounts);
  // Compares addresses, since the patterns must come from this very pool and not from an equal
  // one.
  for (const auto& m : list.masks) EXPECT_EQ(&m->pattern().pool(), &list.pool);
}

INSTANTIATE_TEST_SUITE_P(
    Typed, MaskListBuild,
    ::testing::Values(list_case{"", {}, {}},                            // no mask at all
                      list_case{"*.c", {"*.c"}, {0}},                   //
                      list_case{"*.c,", {"*.c"}, {0}},                  // a last comma adds none
                      list_case{",*.c", {"", "*.c"}, {0, 0}},           // a first one gives an empty mask
                      list_case{"a,,b", {"a", "", "b"}, {0, 0, 0}},     //
                      list_case{",", {""}, {0}},                        //
                      list_case{"src/*.c,x/y/z", {"src/*.c", "x/y/z"}, {1, 2}},
                      list_case{"a\\?", {"a\\\\?"}, {0}},               // '\' is a literal byte here
                      list_case{"\\", {"\\\\"}, {0}}));

// chosenBy is the index of the mask expected to take the path, or -1 for none.
struct choice_case {
  std::string typed;
  std::string path;
  int chosenBy;
};

class MaskListChoice : public ::testing::TestWithParam<choice_case> {};

TEST_P(MaskListChoice, MatchesTheTailOfAsManyComponentsAsTheMaskHasSeparators) {
  const choice_case& c = GetParam();
  EXPECT_EQ(mask_list(swapped(c.typed)).choose(swapped(c.path)), c.chosenBy) << c.typed << " on " << c.path;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, MaskListChoice,
    ::testing::Values(
        choice_case{"*.c", "a.c", 0}, choice_case{"*.c", "src/lib/a.c", 0},  // the name alone
        choice_case{"*.c", "a.cpp", -1}, choice_case{"*.CPP", "a.cpp", -1},  // case counts
        choice_case{"lib/*.c", "src/lib/a.c", 0}, choice_case{"lib/*.c", "lib/a.c", 0},
        choice_case{"sub/*.c", "a.c", -1}, choice_case{"sub/*.c", "sub/deep/a.c", -1},
        choice_case{"src/lib/*", "src/lib/a.c", 0},
        choice_case{"x/src/lib/*", "src/lib/a.c", -1},  // more separators than the path: all of it
        choice_case{"*/*/*/*", "src/lib/a.c", -1}, choice_case{"*/*/*", "src/lib/a.c", 0},
        choice_case{"/*", "a.c", -1},                     // a tail never begins with a separator
        choice_case{",", "deep/er/x", 0},                 // an empty mask takes everything
        choice_case{"", "a.c", -1},                       // an empty list takes nothing
        choice_case{"*.h,*.c,*", "a.c", 1},               // the first that matches
        choice_case{"a\\?", "a\\b", 0}, choice_case{"a\\?", "ab", -1},  // '\' does not escape
        choice_case{"*\\*", "d\\/x\\y", 0},
        choice_case{",", "...", 0}, choice_case{"x", "", -1}));

// Walks one directory of a real tree and records what the walk put and chose.
struct walk_result {
  std::vector<std::string> dirsPut;
  std::vector<std::pair<std::string, std::uint64_t>> chosen;
};

// Runs the walk to its end on this thread and only then drains the queue, so the result holds both
// what the walk put and what it gave to the callback.
walk_result walkOnce(const std::string& root, const std::string& typed) {
  vorn::mem_pool pool(2048, 4);
  mask_list list(typed);
  auto queue = program::makeQueue(pool);
  walk_result r;
  vorn::tree_dir start(pool);
  start.openRoot(vorn::ch_range(root.data(), root.data() + root.size()));
  program::walkDirectory<walkprobe::MsgIO, walkprobe::FindMsg>(
      pool, queue.get(), start, "", program::mask_chooser(list.masks, list.sepCounts), vorn::dir_fields::all,
      [&](walkprobe::MsgIO& io, const vorn::sh_ptr<vorn::text>& full, const vorn::dir_entry& e,
          const vorn::tree_dir&) {
        // Cuts the root and the one separator after it, which takes for granted that root does not
        // end in a separator itself.
        r.chosen.emplace_back(str(full).substr(root.size() + 1), e.size);
        io.put(walkprobe::FileMsg(full));
      });
  walkprobe::MsgIO reader(pool, queue.get());
  std::vector<std::string> filesPut;
  auto relative = [&](const vorn::sh_ptr<vorn::text>& p) { return str(p).substr(root.size() + 1); };
  auto sort = program::overloaded{
      [&](walkprobe::FindMsg& m) { r.dirsPut.push_back(relative(m.path)); },
      [&](walkprobe::FileMsg& m) { filesPut.push_back(relative(m.path)); }};
  // The first null message ends the loop. Nothing can arrive later, because the walk that fills
  // the queue has already returned.
  for (auto m = reader.get(); m.get() != nullptr; m = reader.get()) walkprobe::MsgIO::dispatch(*m, sort);
  // The system lists a directory in no fixed order, so the results are sorted before a test
  // compares them by position.
  std::sort(r.dirsPut.begin(), r.dirsPut.end());
  std::sort(r.chosen.begin(), r.chosen.end());
  std::vector<std::string> chosenNames;
  for (const auto& c : r.chosen) chosenNames.push_back(c.first);
  std::sort(filesPut.begin(), filesPut.end());
  // Sorted vectors rather than sets are compared, so a file put twice fails just as a lost one
  // does.
  EXPECT_EQ(filesPut, chosenNames) << "each chosen file was handed its IO once";
  return r;
}

TEST(MaskWalk, PutsEverySubdirectoryAndHandsOnTheChosenFilesWithTheirSizes) {
  vorn_test::temp_tree tree;
  tree.file("a.c", "12345");
  tree.file("b.h", "");
  tree.dir("sub.c");         // a directory is walked, never chosen
  tree.dir("empty");
  tree.file("sub.c/deep.c", "z");  // not listed: one directory per call
#ifdef _WIN32
  // Windows forbids a backslash in a name and a name of dots, and has no links.
  walk_result r = walkOnce(tree.root(), "*.c");
  // sub.c matches the mask and still appears only here. That deep.c is found nowhere shows that
  // the walk did not go down into sub.c.
  EXPECT_EQ(r.dirsPut, (std::vector<std::string>{"empty", "sub.c"}));
  ASSERT_EQ(r.chosen.size(), 1u);
  EXPECT_EQ(r.chosen[0], (std::pair<std::string, std::uint64_t>{"a.c", 5}));
  // Counts the entries of the root that are not directories: a.c and b.h.
  const std::size_t files = 2;
#else
  tree.file("...", "x");
  tree.file("back\\slash.c", "xy");
  tree.link("link.c", "sub.c");    // a link is an entry, never a directory to walk

  walk_result r = walkOnce(tree.root(), "*.c");
  EXPECT_EQ(r.dirsPut, (std::vector<std::string>{"empty", "sub.c"}));
  std::vector<std::pair<std::string, std::uint64_t>> chosen{{"a.c", 5}, {"back\\slash.c", 2}};
  ASSERT_EQ(r.chosen.size(), 3u);
  EXPECT_EQ(r.chosen[0], chosen[0]);
  EXPECT_EQ(r.chosen[1], chosen[1]);
  // Only the name is checked, as the size reported for a link is left open here.
  EXPECT_EQ(r.chosen[2].first, "link.c");
  // a.c, b.h, the file named with three dots, back\slash.c and the link; the two directories do
  // not count.
  const std::size_t files = 5;
#endif

  // The last comma adds no mask, so b.h alone is chosen. The second comma in the next list does
  // make an empty mask, which takes the rest as well.
  r = walkOnce(tree.root(), "*.h,");
  EXPECT_EQ(r.chosen.size(), 1u);
  r = walkOnce(tree.root(), "*.h,,");
  EXPECT_EQ(r.chosen.size(), files) << "an empty mask chooses every file, '...' included";
  r = walkOnce(tree.root(), "");
  EXPECT_TRUE(r.chosen.empty()) << "an empty list chooses nothing";
  EXPECT_EQ(r.dirsPut.size(), 2u) << "directories are walked whatever the masks";
}

TEST(MaskWalk, AClosedQueueDropsThePutsAndTheWalkGoesOn) {
  vorn_test::temp_tree tree;
  tree.dir("d1");
  tree.file("f.c", "");
  vorn::mem_pool pool(2048, 4);
  mask_list list("*");
  auto queue = program::makeQueue(pool);
  // Closed before the walk starts, so the message for d1 is already refused when the walk puts it.
  queue->setClosed(true);
  int chosen = 0;
  const std::string& root = tree.root();
  vorn::tree_dir start(pool);
  start.openRoot(vorn::ch_range(root.data(), root.data() + root.size()));
  program::walkDirectory<walkprobe::MsgIO, walkprobe::FindMsg>(
      pool, queue.get(), start, "", program::mask_chooser(list.masks, list.sepCounts), vorn::dir_fields::all,
      [&](walkprobe::MsgIO&, const vorn::sh_ptr<vorn::text>&, const vorn::dir_entry&, const vorn::tree_dir&) {
        ++chosen;
      });
  // Only f.c is counted: d1 matches the mask too, but directories do not reach the callback.
  EXPECT_EQ(chosen, 1);
}

TEST(MaskWalk, ADirectoryThatCannotBeListedThrows) {
  vorn::mem_pool pool(2048, 4);
  mask_list list("*");
  auto queue = program::makeQueue(pool);
  // Without this flag the test would also pass when nothing is thrown, since the check on the text
  // sits in the handler.
  bool threw = false;
  try {
    // Opening the root stands inside the try block with the walk, so the test holds whichever of
    // the two throws.
    vorn::tree_dir start(pool);
    start.openRoot("/nonexistent-dir-of-the-walk-test");
    program::walkDirectory<walkprobe::MsgIO, walkprobe::FindMsg>(
        pool, queue.get(), start, "", program::mask_chooser(list.masks, list.sepCounts), vorn::dir_fields::all,
        [&](walkprobe::MsgIO&, const vorn::sh_ptr<vorn::text>&, const vorn::dir_entry&, const vorn::tree_dir&) {});
  } catch (vorn::sh_ptr<vorn::Exception> e) {
    threw = true;
    // Looks for the message anywhere in the text of the whole chain, so other exceptions in the
    // chain and their details do not matter.
    EXPECT_NE(str(vorn::exceptionChainText(e)).find("Can't find first file"), std::string::npos);
  }
  EXPECT_TRUE(threw);
}

}  // namespace
