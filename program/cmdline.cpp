/*
 * Reads the optional leading -ntN and turns a wrong command line into an exception that carries
 * the message and exit code 1. parseThreadOption returns the position of the first argument it did
 * not take, and the caller parses on from there.
 */
#include <program/cmdline>

#include <climits>
#include <cstdlib>

namespace program {

vorn::sh_ptr<vorn::Exception> usageError(vorn::mem_pool& pool, const char* file, int line,
                                         const vorn::ch_range& message) {
  return vorn::newExitMsgException(pool, vorn::FileLine{file, line}, message, 1);
}

void throwUsage(vorn::mem_pool& pool, const usage_site& site, int line) {
  throw usageError(pool, site.file, line, site.usage);
}

int countOf(const char* s) {
  // strtol reads what atoi reads; only its overflow is made explicit, so that
  // a huge count can never wrap into the accepted range.
  long value = std::strtol(s, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

char** parseThreadOption(vorn::mem_pool& pool, char** argv, const usage_site& site,
                         const thread_option_lines& lines, int& threads) {
  char** arg = argv + 1;
  if (*arg == nullptr) throwUsage(pool, site, lines.noArgument);
  const char* first = *arg;
  // The tests stop at the first mismatch, so a short argument is not read past its zero. A bare
  // -nt counts as 0 and fails the range. Without the option, threads keeps the caller's value.
  if (first[0] == '-' && first[1] == 'n' && first[2] == 't') {
    int n = countOf(first + 3);
    if (n < 1 || n > 100) {
      throw usageError(pool, site.file, lines.range, "-ntN must be between -nt1 and -nt100");
    }
    threads = n;
    ++arg;
    if (*arg == nullptr) throwUsage(pool, site, lines.nothingAfter);
  }
  return arg;
}

}  // namespace program
