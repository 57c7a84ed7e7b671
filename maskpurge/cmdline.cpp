#include "cmdline"

#include <program/cmdline>

namespace maskpurge {

namespace {

const program::usage_site site{"..\\maskpurge", "maskpurge [-nt2] mask[,mask2...]"};

}  // namespace

CmdLine::CmdLine(vorn::mem_pool& pool) : masks(vorn::newText(pool, "")) {}

CmdLine::~CmdLine() = default;

void CmdLine::parse(int, char** argv) {
  vorn::mem_pool& pool = masks.pool();
  // Any other first argument, one that begins with '-' too, is the mask list.
  char** arg = program::parseThreadOption(pool, argv, site, {82, 88, 94}, threads);
  masks->assign(*arg);
  ++arg;
  if (*arg != nullptr) program::throwUsage(pool, site, 99);
}

}  // namespace maskpurge
