#include "rewrite_in_place"

#include <vorn/error>
#include <vorn/exception>

#include <cstdint>

#include "replacement_gate"
#include "replacement_hooks"
#include "sys/replacement_calls"

namespace unique {

namespace {

// The descriptor of a rewrite in place, closed on every way out; its close
// lets go of its guard.
struct in_place_file {
  int fd = -1;
  bool guarded = false;
  ~in_place_file() {
    if (fd != -1) closeDescriptor(fd);
  }
};

}  // namespace

void rewriteInPlace(vorn::mem_pool& pool, const vorn::tree_dir& dir, const vorn::ch_range& name,
                    const vorn::ch_range& shown, const vorn::file_status& before, vorn::file& held,
                    const char* bytes, int size) {
  auto fail = [&](const vorn::FileLine& at, const char* message, int code) {
    throw vorn::newFileErrorException(pool, at, vorn::ch_range(message), code, shown);
  };
  const char* const changed = "File changed while it was read";
  const char* const openFailed = "Can't open file";
  const char* const writeFailed = "Can't write to file";
  if (!mayKeepSetIdBits(before)) fail(vorn::cannotOpenSite, openFailed, vorn::errorPermissionDenied);
  // A writer that holds the file now shows where the user may guard it.
  bool guarded = false;
  if (guardAgainstWriters(held.fd, &guarded) != 0) fail(vorn::cannotWriteSite, changed, vorn::errorBusy);
  // Open for reading, it would keep the guard below from being granted. Its
  // close lets go of its own guard; a failed close has let go of the
  // descriptor all the same.
  if (!held.close()) held.reset();
  in_place_file out;
  {
    vorn::sh_ptr<vorn::text> entry = vorn::newText(pool, name);
    const int code = openToRewrite(dir, entry->cStr(), &out.fd);
    if (code == vorn::errorBusy || vorn::isLinkRefusal(code)) fail(vorn::cannotWriteSite, changed, vorn::errorBusy);
    if (code != 0) fail(vorn::cannotOpenSite, openFailed, code);
  }
  // Every other opener waits from now on, where the system grants it.
  guardAgainstOpeners(out.fd, &out.guarded);
  vorn::file_status now;
  if (vorn::statusOf(out.fd, now) != 0 || !vorn::sameFile(now.id, before.id) || vorn::contentChanged(before, now)) {
    fail(vorn::cannotWriteSite, changed, vorn::errorBusy);
  }
  if (replacement_hooks::whileGuarded != nullptr) replacement_hooks::whileGuarded(out.fd);
  int code = 0;
  {
    // Inside the gate: a program that ends on a signal waits for the file
    // to be wholly new, as it waits for a rename.
    inside_gate step;
    code = reserveRoom(out.fd, before.size, bytes, size);
    if (code == 0) code = writeAt(out.fd, bytes, size, 0);
    const std::uint64_t newSize = static_cast<std::uint64_t>(size);
    if (code == 0 && newSize < before.size) code = cutTo(out.fd, newSize);
    if (code == 0) code = restoreSetIdBits(out.fd, before);
  }
  if (code != 0) fail(vorn::cannotWriteSite, writeFailed, code);
  code = closeDescriptor(out.fd);
  out.fd = -1;
  if (code != 0) fail(vorn::cannotCloseSite, "Can't close file", code);
}

}  // namespace unique
