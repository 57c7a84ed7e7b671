// Nor are the library's own sources.
#include <vornlib/src/posix/kernel32>
