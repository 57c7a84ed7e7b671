/*
 * Reads the flag, thread count, word and mask in that fixed order, rejecting a missing,
 * out-of-range or surplus argument.
 */
#include "cmdline"

#include <program/cmdline>

namespace wordscan {

namespace {

const program::usage_site site{"..\\wordscan", "wordscan [-s] num_threads word mask"};

}  // namespace

CmdLine::CmdLine(vorn::mem_pool& pool) : word(vorn::newText(pool, "")), mask(vorn::newText(pool, "")) {}

// Members go in reverse order: the mask first, then the word.
CmdLine::~CmdLine() = default;

void CmdLine::parse(int, char** argv) {
  vorn::mem_pool& pool = word.pool();
  // The count goes unused: argv ends in a null pointer, tested before each argument is read.
  char** arg = argv + 1;
  if (*arg == nullptr) program::throwUsage(pool, site, 62);
  // The flag counts only in first place: in `4 -s *.c` the word is -s.
  if (vorn::ch_range(*arg) == vorn::ch_range("-s")) {
    stopOnError = true;
    ++arg;
    if (*arg == nullptr) program::throwUsage(pool, site, 67);
  }
  threads = program::countOf(*arg);
  if (threads < 1 || threads > 100) {
    throw program::usageError(pool, site.file, 72, "num_threads must be in [1, 100]");
  }
  ++arg;
  if (*arg == nullptr) program::throwUsage(pool, site, 76);
  word->assign(*arg);
  ++arg;
  if (*arg == nullptr) program::throwUsage(pool, site, 79);
  mask->assign(*arg);
  ++arg;
  // An unquoted mask that the shell expands to several names ends here.
  if (*arg != nullptr) program::throwUsage(pool, site, 82);
}

}  // namespace wordscan
