/*
 * Reads the thread option, then the mode, then one mask list, storing each in the command line's
 * fields and passing arguments that don't fit to throwUsage.
 */
#include "cmdline"

#include <program/cmdline>

namespace lineaudit {

namespace {

const program::usage_site site{"..\\lineaudit", "lineaudit [-nt2] d|u mask[,mask2...]"};

}  // namespace

CmdLine::CmdLine(vorn::mem_pool& pool) : masks(vorn::newText(pool, "")) {}

CmdLine::~CmdLine() = default;

void CmdLine::parse(int, char** argv) {
  vorn::mem_pool& pool = masks.pool();
  char** arg = program::parseThreadOption(pool, argv, site, {61, 67, 73}, threads);
  const vorn::ch_range mode(*arg);
  if (mode == vorn::ch_range("d")) {
    dos = true;
  } else if (mode == vorn::ch_range("u")) {
    dos = false;
  } else {
    program::throwUsage(pool, site, 79);
  }
  ++arg;
  if (*arg == nullptr) program::throwUsage(pool, site, 81);
  masks->assign(*arg);
  ++arg;
  // The masks are one comma-separated argument, so a second one, as in "u *.c *.h", is refused.
  if (*arg != nullptr) program::throwUsage(pool, site, 84);
}

}  // namespace lineaudit
