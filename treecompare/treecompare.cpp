#include "treecompare"

#include "maintask"

#include <program/cmdline>

#include <vorn/exception>
#include <vorn/path>
#include <vorn/tree_dir>

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace treecompare {

namespace {

const program::usage_site site{"..\\treecompare", "treecompare [-nt2] old_dir new_dir diff_dir"};

// Whether inner is outer or lies below it, part by part: /a/bc is not inside
// /a/b. Both are resolved paths.
bool isWithin(vorn::mem_pool& pool, const vorn::text& inner, const vorn::text& outer) {
  std::vector<vorn::path_part> in, out;
  vorn::splitPath(pool, inner.range(), in);
  vorn::splitPath(pool, outer.range(), out);
  if (out.size() > in.size()) return false;
  for (std::size_t i = 0; i != out.size(); ++i) {
    if (in[i].kind != out[i].kind) return false;
    // A root is one separator, whichever byte it was written with.
    if (in[i].kind != vorn::path_part::root && !vorn::sameName(in[i].text, out[i].text)) return false;
  }
  return true;
}

[[noreturn]] void throwOverlap(const CmdLine& cmd, const vorn::sh_ptr<vorn::text>& tree) {
  vorn::mem_pool& pool = cmd.oldDir.pool();
  vorn::sh_ptr<vorn::text> message = vorn::newText(pool, cmd.diffDir->range());
  message << ": not written, it overlaps " << tree;
  throw vorn::newExitMsgException(pool, vorn::FileLine{site.file, 70}, message->range(), 2);
}

}  // namespace

CmdLine::CmdLine(vorn::mem_pool& pool)
    : oldDir(vorn::newText(pool, "")),
      newDir(vorn::newText(pool, "")),
      diffDir(vorn::newText(pool, "")) {}

// Members go in reverse order: the difference directory first.
CmdLine::~CmdLine() = default;

void CmdLine::parse(int, char** argv) {
  vorn::mem_pool& pool = oldDir.pool();
  char** arg = program::parseThreadOption(pool, argv, site, {42, 48, 54}, threads);
  oldDir->assign(*arg);
  ++arg;
  if (*arg == nullptr) program::throwUsage(pool, site, 59);
  newDir->assign(*arg);
  ++arg;
  if (*arg == nullptr) program::throwUsage(pool, site, 62);
  diffDir->assign(*arg);
  ++arg;
  if (*arg != nullptr) program::throwUsage(pool, site, 65);
}

void refuseOverlap(const CmdLine& cmd) {
  vorn::mem_pool& pool = cmd.oldDir.pool();
  // A path that cannot be resolved (the current directory is gone) leads
  // nowhere that a copy could be made, so it overlaps nothing.
  auto resolve = [&pool](const vorn::ch_range& path) {
    vorn::sh_ptr<vorn::text> r(pool);
    if (vorn::resolvePath(pool, path, r) != 0) r = vorn::sh_ptr<vorn::text>(pool);
    return r;
  };
  const vorn::sh_ptr<vorn::text> diff = resolve(cmd.diffDir->range());
  // The very paths that the copies go below; each may be a link of its own.
  const vorn::sh_ptr<vorn::text> d = vorn::normalizePath(pool, cmd.diffDir->range());
  const vorn::sh_ptr<vorn::text> targets[] = {resolve(vorn::joinName(pool, d->range(), "add")->range()),
                                              resolve(vorn::joinName(pool, d->range(), "del")->range()),
                                              resolve(vorn::joinName(pool, d->range(), "mod")->range())};
  for (const vorn::sh_ptr<vorn::text>* typed : {&cmd.oldDir, &cmd.newDir}) {
    const vorn::sh_ptr<vorn::text> tree = resolve((*typed)->range());
    if (tree.get() == nullptr) continue;
    bool overlaps = diff.get() != nullptr && isWithin(pool, *diff, *tree);
    for (const vorn::sh_ptr<vorn::text>& t : targets) {
      overlaps = overlaps || (t.get() != nullptr &&
                              (isWithin(pool, *t, *tree) || isWithin(pool, *tree, *t)));
    }
    if (overlaps) throwOverlap(cmd, *typed);
  }
}

void refuseSecondNames(const CmdLine& cmd, const MainTask& task) {
  vorn::mem_pool& pool = cmd.oldDir.pool();
  // The directory held (the difference directory, or the one it is to be
  // made in), and the targets below it that exist, links followed.
  vorn::file_identity ids[4];
  int n = 0;
  if (task.diff.heldIdentity(ids[n])) ++n;
  for (const vorn::sh_ptr<vorn::text>* target : {&task.addPath, &task.delPath, &task.modPath}) {
    vorn::file_status status;
    if (vorn::statusThroughLinks(pool, (*target)->range(), status) == 0 && status.isDir) ids[n++] = status.id;
  }
  const struct {
    const DirInfo* tree;
    const vorn::sh_ptr<vorn::text>* typed;
  } trees[] = {{&task.oldTree, &cmd.oldDir}, {&task.newTree, &cmd.newDir}};
  for (const auto& t : trees) {
    for (int i = 0; i < n; ++i) {
      if (t.tree->lists(ids[i])) throwOverlap(cmd, *t.typed);
    }
  }
}

}  // namespace treecompare
