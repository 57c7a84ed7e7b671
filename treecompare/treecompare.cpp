#include "treecompare"

#include <program/frame>

namespace treecompare {

namespace {

const program::usage_site site{"..\\treecompare", "treecompare [-nt2] old_dir new_dir diff_dir"};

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

}  // namespace treecompare
