#include <vorn/file_replacement>

#include <vorn/error>
#include <vorn/exception>
#include <vorn/mem_pool>
#include <vorn/path>

#include <cerrno>

#include "new_file_name"
#include "replacement_gate"
#include "replacement_hooks"
#include "rewrite_in_place"
#include "sys/replacement_calls"

namespace vorn {

using unique::inside_gate;
namespace gate = unique::replacement_gate;

int file_replacement::new_file::write(const void* buffer, int size) {
  if (failure != 0) {
    error = failure;
    return -1;
  }
  if (size <= 0) return file::write(buffer, size);
  const char* p = static_cast<const char*>(buffer);
  int done = 0;
  while (done < size) {
    const int n = file::write(p + done, size - done);
    if (n <= 0) {
      // A regular file that takes nothing is full.
      if (n == 0) error = errnoToError(ENOSPC);
      failure = error;
      return -1;
    }
    done += n;
  }
  return done;
}

file_replacement::file_replacement(mem_pool& pool, const tree_dir* dir, const ch_range& name, const ch_range& shown,
                                   bool rewrite)
    : pool_(&pool),
      ownDir_(pool),
      dir_(dir != nullptr ? dir : &ownDir_),
      name_(newText(pool, name)),
      shown_(newText(pool, shown)),
      newName_(newText(pool, "")),
      out_(pool),
      rewrite_(rewrite) {}

file_replacement::file_replacement(mem_pool& pool, const tree_dir& dir, const ch_range& name, const ch_range& shown)
    : file_replacement(pool, &dir, name, shown, false) {
  start();
}

file_replacement::file_replacement(mem_pool& pool, const tree_dir& dir, const ch_range& name, const ch_range& shown,
                                   const file_status& before)
    : file_replacement(pool, &dir, name, shown, true) {
  before_ = before;
  start();
}

file_replacement::file_replacement(mem_pool& pool, const ch_range& target, bool keepOld)
    : file_replacement(pool, nullptr, "", target, keepOld) {
  const ch_range openFailed("Can't open file");
  const char* name = vorn::lastNameBegin(target);
  name_->assign(ch_range(name, target.end));
  // The directory as the path names it, links followed.
  if (int code = ownDir_.openRoot(ch_range(target.begin, name))) fail(cannotOpenSite, openFailed, code);
  if (keepOld) {
    if (int code = followLinksIn(ownDir_, name_)) fail(cannotOpenSite, openFailed, code);
    if (int code = statusIn(ownDir_, name_->range(), before_)) fail(cannotOpenSite, openFailed, code);
  }
  start();
}

void file_replacement::start() {
  const ch_range openFailed("Can't open file");
  // A rewrite knows its target: the file that was read.
  targetExists_ = rewrite_ || statusIn(*dir_, name_->range(), targetStatus_) == 0;
  if (rewrite_) targetStatus_ = before_;
  if (rewrite_) {
    if (int code = mayWrite(*dir_, name_->range())) fail(cannotOpenSite, openFailed, code);
  } else if (targetExists_) {
    // A copy never goes where a directory is, nor over a file the user may
    // not write; a link there is replaced as the link.
    if (targetStatus_.isDir) fail(cannotOpenSite, openFailed, errnoToError(EISDIR));
    if (!targetStatus_.isLink) {
      if (int code = mayWrite(*dir_, name_->range())) fail(cannotOpenSite, openFailed, code);
    }
  }
  if (int code = makeNewFile()) fail(cannotOpenSite, openFailed, code);
}

int file_replacement::makeNewFile() {
  // A named new file of a rewrite is private until it has the old file's
  // bits: nobody may open it in between. An unnamed one cannot be opened.
  const unsigned unnamedMode = rewrite_ ? (before_.mode & 0777) : 0666;
  const unsigned namedMode = rewrite_ ? 0600 : 0666;
  int fd = -1;
  {
    inside_gate step;
    for (int attempt = 0; fd == -1; ++attempt) {
      unique::assignNewFileName(newName_, name_->range(), this, attempt);
      const int code = unique::createNewFile(*dir_, newName_->cStr(), attempt == 0, unnamedMode, namedMode, &fd,
                                             &unnamed_);
      if (code == errorFileExists && attempt < 99) continue;
      if (code != 0) {
        newName_->resize(0);
        return code;
      }
    }
    if (unnamed_) {
      newName_->resize(0);
    } else {
      inFlight_ = gate::add(*dir_, *newName_);
    }
  }
  out_.fd = fd;
  out_.owns = true;
  out_.name->assign(shown_->range());
  out_.error = 0;
  return 0;
}

file_replacement::~file_replacement() {
  discard();
  releaseGuard();
}

void file_replacement::releaseGuard() {
  if (guardedFd_ == -1) return;
  if (closeWithGuard_ != nullptr) {
    // A failed close has let go of the descriptor all the same.
    if (!closeWithGuard_->close()) closeWithGuard_->reset();
  } else {
    unique::releaseGuard(guardedFd_);
  }
  guardedFd_ = -1;
}

void file_replacement::discard() {
  if (out_.fd != -1) out_.close();
  // A failed close has released the descriptor all the same.
  out_.reset();
  unnamed_ = false;
  if (newName_->length == 0) return;
  {
    inside_gate step;
    unique::removeEntry(*dir_, newName_->cStr());
    gate::drop(inFlight_);
  }
  newName_->resize(0);
}

void file_replacement::forgetNewName() {
  gate::drop(inFlight_);
  newName_->resize(0);
}

void file_replacement::commitOrThrow(file* held) {
  const ch_range writeFailed("Can't write to file");
  if (out_.fd == -1) fail(cannotWriteSite, writeFailed, errorBadDescriptor);
  if (out_.failure != 0) fail(cannotWriteSite, writeFailed, out_.failure);
  if (rewrite_) {
    // Only once the bytes are written: a write by a user who may not keep
    // set-id bits clears them.
    if (int code = unique::takeOwnerAndMode(out_.fd, before_)) {
      discard();
      fail(cannotOpenSite, ch_range("Can't open file"), code);
    }
  }
  // Starts writing the data out now: a rename over an existing file would
  // start it otherwise, while it holds the directory's lock. An exchange,
  // which a guard held from the start leads to, does not.
  if (guardedFd_ == -1) unique::startWriteBack(out_.fd);
  if (unnamed_) nameNewFileOrThrow();
  if (!out_.close()) {
    const int code = out_.error;
    discard();
    fail(cannotCloseSite, ch_range("Can't close file"), code);
  }
  if (held != nullptr) unique::releaseBeforeRename(*held);
  bool changed = false;
  int code = 0;
  {
    inside_gate step;
    code = takePlace(held, changed);
    releaseGuard();
  }
  if (changed) {
    discard();
    fail(cannotWriteSite, ch_range("File changed while it was read"), errorBusy);
  }
  if (code != 0) {
    discard();
    fail(cannotWriteSite, writeFailed, code);
  }
}

void file_replacement::nameNewFileOrThrow() {
  // The file is whole: only now does it get a name.
  inside_gate step;
  for (int attempt = 0;; ++attempt) {
    unique::assignNewFileName(newName_, name_->range(), this, attempt);
    const int code = unique::nameNewFile(*dir_, out_.fd, newName_->cStr());
    if (code == 0) break;
    if (code != errorFileExists || attempt == 99) {
      newName_->resize(0);
      discard();
      fail(cannotWriteSite, ch_range("Can't write to file"), code);
    }
  }
  unnamed_ = false;
  inFlight_ = gate::add(*dir_, *newName_);
}

int file_replacement::takePlace(file* held, bool& changed) {
  if (!rewrite_) return renameOver();
  const int oldFd = guardOldFile(held, changed);
  if (changed) return 0;
  if (!stillTheFileRead()) {
    changed = true;
    return 0;
  }
  // Unguarded, where the system cannot guard: a plain rename.
  if (oldFd == -1) return renameOver();
  return exchangeUnderGuard(oldFd, changed);
}

int file_replacement::guardOldFile(file* held, bool& changed) {
  // A rewrite holds the old file against writers meanwhile, where the
  // system can: a writer that has it open now refuses the rewrite, and one
  // that opens it from now on waits, and is seen.
  if (guardedFd_ != -1 || held == nullptr || held->fd == -1) return guardedFd_;
  bool guarded = false;
  changed = unique::guardAgainstWriters(held->fd, &guarded) != 0;
  if (guarded) guardedFd_ = held->fd;
  return guardedFd_;
}

bool file_replacement::stillTheFileRead() const {
  file_status there;
  return statusIn(*dir_, name_->range(), there) == 0 && sameFile(there.id, before_.id) &&
         !contentChanged(before_, there);
}

int file_replacement::exchangeUnderGuard(int oldFd, bool& changed) {
  if (unique::replacement_hooks::whileGuarded != nullptr) unique::replacement_hooks::whileGuarded(oldFd);
  // Swapped rather than renamed: the old file keeps a name until no writer
  // can have come, and one that came gets it back.
  if (unique::exchangeEntries(*dir_, newName_->cStr(), name_->cStr()) == 0) {
    // The new name now holds the old file.
    if (unique::writerCame(oldFd)) {
      changed = true;
      giveOldFileBack();
    } else {
      unique::removeEntry(*dir_, newName_->cStr());
      forgetNewName();
    }
    return 0;
  }
  // No exchange here: a writer seen before the rename keeps the file.
  if (unique::writerCame(oldFd)) {
    changed = true;
    return 0;
  }
  return renameOver();
}

int file_replacement::renameOver() {
  const int code = unique::renameEntry(*dir_, newName_->cStr(), name_->cStr());
  if (code == 0) forgetNewName();
  return code;
}

void file_replacement::giveOldFileBack() {
  using unique::replacement_hooks::swapBackFailure;
  // Swapped back, the new name holds the new file again, which goes.
  int code = swapBackFailure != nullptr ? swapBackFailure(0) : 0;
  if (code == 0) code = unique::exchangeEntries(*dir_, newName_->cStr(), name_->cStr());
  if (code == 0) return;
  // Else the old file over the new one, which goes with the rename.
  code = swapBackFailure != nullptr ? swapBackFailure(1) : 0;
  if (code == 0) code = unique::renameEntry(*dir_, newName_->cStr(), name_->cStr());
  // Where that fails too, the old file keeps the new name: it is never
  // removed, not even by an ending.
  forgetNewName();
}

void file_replacement::rewriteOrThrow(mem_pool& pool, const tree_dir& dir, const ch_range& name,
                                      const ch_range& shown, const file_status& before, file& held,
                                      const char* bytes, int size) {
  bool rename = false, guarded = false;
  if (const int code = unique::chooseRename(dir, name, held.fd, before, &rename, &guarded)) {
    if (code == errorBusy) {
      throw newFileErrorException(pool, cannotWriteSite, "File changed while it was read", errorBusy, shown);
    }
    throw newFileErrorException(pool, cannotOpenSite, "Can't open file", code, shown);
  }
  if (rename) {
    file_replacement r(pool, &dir, name, shown, true);
    r.before_ = r.targetStatus_ = before;
    r.targetExists_ = true;
    if (guarded) {
      r.guardedFd_ = held.fd;
      r.closeWithGuard_ = &held;
    }
    const int code = r.makeNewFile();
    if (code == 0) {
      r.out().writeOrThrow(bytes, size);
      r.commitOrThrow(&held);
      return;
    }
    if (!unique::isDirectoryRefusal(code)) r.fail(cannotOpenSite, ch_range("Can't open file"), code);
    // No file may be made here, but the file itself may be written. The
    // guard is let go of, held kept open, as the rewrite in place asks.
    r.closeWithGuard_ = nullptr;
  }
  unique::rewriteInPlace(pool, dir, name, shown, before, held, bytes, size);
}

void file_replacement::fail(const FileLine& at, const ch_range& message, int code) {
  throw newFileErrorException(*pool_, at, message, code, shown_->range());
}

bool file_replacement::isNewFileName(const ch_range& name) { return unique::isNewFileName(name); }

void file_replacement::stopAndRemoveAll() { gate::stopAndRemoveAll(); }

}  // namespace vorn
