// Another program's headers are not in a program's view.
#include <wordscan/task>
