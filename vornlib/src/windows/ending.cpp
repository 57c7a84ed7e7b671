// The console's Ctrl-C and Ctrl-Break end the program as the system ends it;
// there are no signals to take.
#include <vorn/ending>

namespace vorn {

void takeEndingSignals() {}

void endOnBrokenPipe() {}

void prepareStandardFiles() {}

}  // namespace vorn
