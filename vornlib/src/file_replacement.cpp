#include <vorn/file_replacement>

#include <vorn/error>
#include <vorn/exception>
#include <vorn/mem_pool>
#include <vorn/path>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "sys/replacement_calls"

namespace {

// Longest part of the target's name kept in the new file's name, which must
// stay within the system's limit on a name.
const int maxBaseBytes = 200;

void appendHex(const vorn::sh_ptr<vorn::text>& t, std::uint32_t v) {
  static const char digits[] = "0123456789abcdef";
  for (int shift = 28; shift >= 0; shift -= 4) t->append(digits[(v >> shift) & 15]);
}

// A value that differs between the replacements of one process and between
// attempts; the exclusive create settles any clash.
std::uint32_t nameSalt(const void* self, int attempt) {
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  std::uint64_t h = static_cast<std::uint64_t>(now) ^
                    static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(self)) ^
                    (static_cast<std::uint64_t>(attempt) * 0x9e3779b97f4a7c15ULL);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<std::uint32_t>(h);
}

// The steps that make, name or rename a new file run inside the gate, many at
// once; stopping closes it for good, waits for the steps inside, and then
// removes the named new files in flight, which are listed here.
class replacement_gate {
 public:
  // Waits for good once stopped: the program is ending.
  void enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (stopped_) forever_.wait(lock);
    ++inside_;
  }

  void leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--inside_ == 0 && stopped_) drained_.notify_all();
  }

  // Inside the gate: a named new file, to be removed should the program end.
  int add(const vorn::tree_dir& dir, const vorn::text& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string path(name.buf, static_cast<size_t>(name.length));
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (!entries_[i].used) {
        entries_[i] = entry{true, &dir, path};
        return static_cast<int>(i);
      }
    }
    entries_.push_back(entry{true, &dir, path});
    return static_cast<int>(entries_.size() - 1);
  }

  void drop(int& index) {
    if (index < 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[static_cast<size_t>(index)].used = false;
    index = -1;
  }

  void stopAndRemoveAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopped_ = true;
    while (inside_ != 0) drained_.wait(lock);
    for (entry& e : entries_) {
      if (!e.used) continue;
      // The directory stays open while its replacement has a new file: the
      // replacement lets go of it only inside the gate, which stays shut.
      unique::removeEntry(*e.dir, e.name.c_str());
      e.used = false;
    }
  }

 private:
  struct entry {
    bool used;
    const vorn::tree_dir* dir;
    std::string name;
  };

  std::mutex mutex_;
  std::condition_variable drained_;
  std::condition_variable forever_;
  bool stopped_ = false;
  int inside_ = 0;
  std::vector<entry> entries_;
};

// Never destroyed: the thread that takes the ending signals outlives main,
// and a signal that comes while the process exits still stops and cleans up
// through it.
replacement_gate& gate = *new replacement_gate;

// One step inside the gate.
class inside_gate {
 public:
  inside_gate() { gate.enter(); }
  ~inside_gate() { gate.leave(); }
  inside_gate(const inside_gate&) = delete;
  inside_gate& operator=(const inside_gate&) = delete;
};

}  // namespace

namespace vorn {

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

  // Private until it has the old file's bits: nobody may open it in between.
  const unsigned mode = rewrite_ ? 0600 : 0666;
  const ch_range whole = name_->range();
  const ch_range base(whole.begin, whole.end - whole.begin > maxBaseBytes ? whole.begin + maxBaseBytes : whole.end);
  int fd = -1;
  {
    inside_gate step;
    for (int attempt = 0; fd == -1; ++attempt) {
      newName_->assign(".");
      newName_ << base << ".~" << unique::currentProcessId() << "-";
      appendHex(newName_, nameSalt(this, attempt));
      const int code = unique::createNewFile(*dir_, newName_->cStr(), attempt == 0, mode, &fd, &unnamed_);
      if (code == errorFileExists && attempt < 99) continue;
      if (code != 0) {
        newName_->resize(0);
        fail(cannotOpenSite, openFailed, code);
      }
    }
    if (unnamed_) {
      newName_->resize(0);
    } else {
      inFlight_ = gate.add(*dir_, *newName_);
    }
  }
  out_.fd = fd;
  out_.owns = true;
  out_.name->assign(shown_->range());
  out_.error = 0;

  if (rewrite_) {
    if (int code = unique::takeOwnerAndMode(fd, before_)) {
      discard();
      fail(cannotOpenSite, openFailed, code);
    }
  }
}

file_replacement::~file_replacement() { discard(); }

void file_replacement::discard() {
  if (out_.fd != -1) out_.close();
  // A failed close has released the descriptor all the same.
  out_.reset();
  unnamed_ = false;
  if (newName_->length == 0) return;
  {
    inside_gate step;
    unique::removeEntry(*dir_, newName_->cStr());
    gate.drop(inFlight_);
  }
  newName_->resize(0);
}

void file_replacement::commitOrThrow(file* held) {
  const ch_range writeFailed("Can't write to file");
  if (out_.fd == -1) fail(cannotWriteSite, writeFailed, errorBadDescriptor);
  if (out_.failure != 0) fail(cannotWriteSite, writeFailed, out_.failure);
  // Starts writing the data out now: the rename over an existing file would
  // start it otherwise, while it holds the directory's lock.
  unique::startWriteBack(out_.fd);
  if (unnamed_) {
    // The file is whole: only now does it get a name.
    inside_gate step;
    for (int attempt = 0;; ++attempt) {
      newName_->assign(".");
      const ch_range whole = name_->range();
      newName_ << ch_range(whole.begin, whole.end - whole.begin > maxBaseBytes ? whole.begin + maxBaseBytes : whole.end)
               << ".~" << unique::currentProcessId() << "-";
      appendHex(newName_, nameSalt(this, attempt));
      const int code = unique::nameNewFile(*dir_, out_.fd, newName_->cStr());
      if (code == 0) break;
      if (code != errorFileExists || attempt == 99) {
        newName_->resize(0);
        discard();
        fail(cannotWriteSite, writeFailed, code);
      }
    }
    unnamed_ = false;
    inFlight_ = gate.add(*dir_, *newName_);
  }
  if (!out_.close()) {
    const int code = out_.error;
    discard();
    fail(cannotCloseSite, ch_range("Can't close file"), code);
  }
  if (held != nullptr) unique::releaseBeforeRename(*held);
  int code = 0;
  bool changed = false;
  {
    inside_gate step;
    // A rewrite holds the old file against writers meanwhile, where the
    // system can: a writer that has it open now refuses the rewrite, and one
    // that opens it from now on waits, and is seen.
    const int oldFd = rewrite_ && held != nullptr ? held->fd : -1;
    bool guarded = false;
    if (oldFd != -1) changed = unique::guardAgainstWriters(oldFd, &guarded) != 0;
    if (rewrite_ && !changed) {
      // Still the file that was read, and as it was read?
      file_status there;
      changed = statusIn(*dir_, name_->range(), there) != 0 || !sameFile(there.id, before_.id) ||
                contentChanged(before_, there);
    }
    if (!changed) {
      // Swapped rather than renamed while guarded: the old file keeps a
      // name until no writer can have come, and one that came gets it back.
      code = guarded ? unique::exchangeEntries(*dir_, newName_->cStr(), name_->cStr()) : errorInvalidArgument;
      if (code == 0) {
        if (unique::writerCame(oldFd)) {
          changed = unique::exchangeEntries(*dir_, newName_->cStr(), name_->cStr()) == 0;
        }
        // The new name now holds the old file, or (swapped back) the new one.
        if (!changed) {
          unique::removeEntry(*dir_, newName_->cStr());
          gate.drop(inFlight_);
          newName_->resize(0);
        }
      } else {
        code = unique::renameEntry(*dir_, newName_->cStr(), name_->cStr());
        if (code == 0) {
          gate.drop(inFlight_);
          newName_->resize(0);
        }
      }
    }
    if (guarded) unique::releaseGuard(oldFd);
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

void file_replacement::fail(const FileLine& at, const ch_range& message, int code) {
  throw newFileErrorException(*pool_, at, message, code, shown_->range());
}

bool file_replacement::isNewFileName(const ch_range& name) {
  // "." name ".~" pid "-" eight hex digits
  const char* p = name.end;
  for (int i = 0; i < 8; ++i) {
    if (p == name.begin) return false;
    const char c = *--p;
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  if (p == name.begin || *--p != '-') return false;
  std::uint64_t pid = 0;
  std::uint64_t scale = 1;
  const char* digitsEnd = p;
  while (p != name.begin && p[-1] >= '0' && p[-1] <= '9' && digitsEnd - p < 10) {
    pid += static_cast<std::uint64_t>(p[-1] - '0') * scale;
    scale *= 10;
    --p;
  }
  if (p == digitsEnd || pid != static_cast<std::uint64_t>(unique::currentProcessId())) return false;
  if (p - name.begin < 3 || p[-1] != '~' || p[-2] != '.') return false;
  return name.begin[0] == '.';
}

void file_replacement::stopAndRemoveAll() { gate.stopAndRemoveAll(); }

}  // namespace vorn
