#include <vorn/hard_assert>

#include <cstdio>
#include <cstdlib>

namespace vorn {

void hard_assert(const char* expression, const char* file, int line) {
  // stderr is unbuffered: the report is out before abort.
  std::fprintf(stderr, "\nHard assertion failed: %s, file %s, line %d\n", expression, file, line);
  std::abort();
}

}  // namespace vorn
