#include "replacement_hooks"

namespace unique {
namespace replacement_hooks {

void (*whileGuarded)(int fd) = nullptr;
int (*swapBackFailure)(int attempt) = nullptr;

}  // namespace replacement_hooks
}  // namespace unique
