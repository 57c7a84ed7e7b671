// Nor are the library's own sources.
#include <vornlib/src/win32_on_posix/kernel32>
