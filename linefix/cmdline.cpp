/*
 * Reads the thread option, then a word of mode letters, then one mask list; each letter sets its
 * own flag, and arguments that don't fit go to throwUsage.
 */
#include "cmdline"

#include <program/cmdline>

namespace linefix {

namespace {

const program::usage_site site{"..\\linefix", "linefix [-nt2] [d|u][e] mask[,mask2...]"};

}  // namespace

CmdLine::CmdLine(vorn::mem_pool& pool) : masks(vorn::newText(pool, "")) {}

CmdLine::~CmdLine() = default;

void CmdLine::parse(int, char** argv) {
  vorn::mem_pool& pool = masks.pool();
  char** arg = program::parseThreadOption(pool, argv, site, {92, 98, 104}, threads);
  // Whatever it holds, the first positional argument is the mode; it may be
  // empty.
  for (const char* p = *arg; *p != '\0'; ++p) {
    switch (*p) {
      case 'd':
        // Both line end letters make this test, so "du" and "dd" are refused at their second
        // letter, while "de" and "ed" set the same flags.
        if (toCrLf || toLf) program::throwUsage(pool, site, 113);
        toCrLf = true;
        break;
      case 'e':
        if (stripBlanks) program::throwUsage(pool, site, 119);
        stripBlanks = true;
        break;
      case 'u':
        if (toCrLf || toLf) program::throwUsage(pool, site, 125);
        toLf = true;
        break;
      default:
        // With the mode left out, a mask such as *.c is read as the mode and refused here at its
        // '*'.
        program::throwUsage(pool, site, 130);
    }
  }
  ++arg;
  if (*arg == nullptr) program::throwUsage(pool, site, 137);
  masks->assign(*arg);
  ++arg;
  if (*arg != nullptr) program::throwUsage(pool, site, 140);
}

}  // namespace linefix
