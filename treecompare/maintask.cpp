#include "maintask"

#include <program/chosen_files>
#include <program/mask_walk>

#include <vorn/dir>
#include <vorn/error>
#include <vorn/exception>
#include <vorn/file>
#include <vorn/file_replacement>
#include <vorn/path>
#include <vorn/tree_dir>

#include <algorithm>
#include <cstring>
#include <optional>

namespace treecompare {

namespace {

const char* const taskFile = "..\\maintask";

// The directories of the copies below the difference directory: files only
// in the new tree, only in the old tree, and new versions of files that differ.
const char* const kindNames[3] = {"add", "del", "mod"};

// Reads until the block is full or the file ends, so that a short read never
// passes for a difference. left: the bytes the file still holds as its size
// said when it was opened. A read asked for more that gives exactly those
// ends the file: the read that would say so is saved (one that grew by then
// gives more).
int readBlock(vorn::file& f, char* block, int size, std::uint64_t left) {
  int got = 0;
  while (got < size) {
    const int n = f.readOrThrow(block + got, size - got);
    if (n <= 0) break;
    got += n;
    if (static_cast<std::uint64_t>(got) == left && got < size) break;
  }
  return got;
}

}  // namespace

DirInfo::DirInfo(vorn::mem_pool& mainPool, const vorn::ch_range& dir)
    : pool(2048, 4),
      root(vorn::newText(pool, vorn::normalizePath(mainPool, dir)->range())),
      rootDir(pool),
      dirs(101),
      files(1001) {}

DirInfo::~DirInfo() = default;

bool DirInfo::lists(const vorn::file_identity& id) const {
  if (id.device == 0 && id.inode == 0) return false;
  for (const vorn::file_identity& d : listed) {
    if (d.device == id.device && d.inode == id.inode) return true;
  }
  return false;
}

vorn::sh_ptr<DiffCounts> newDiffCounts(vorn::mem_pool& pool) {
  return vorn::makeInPool<DiffCounts>(pool);
}

void FindFilesMsg::readFields(vorn::data_in& in) {
  void* p = nullptr;
  in.read(p);
  dirInfo = static_cast<DirInfo*>(p);
}

void FilesMsg::writeFields(vorn::data_out& out) const {
  out.write(static_cast<int>(count));
  for (int i = 0; i < count; ++i) {
    out.write(static_cast<int>(index[i]));
    out.write(action[i]);
  }
}

void FilesMsg::readFields(vorn::data_in& in) {
  int n = 0;
  in.read(n);
  count = 0;
  for (int i = 0; i < n; ++i) {
    int at = 0;
    char what = 0;
    in.read(at);
    in.read(what);
    if (count < maxFiles) add(at, what);
  }
}

void walkTree(vorn::mem_pool& pool, DirInfo& tree) {
  const int n = tree.root->length;
  // The root as the user names it; below it no link is passed. A root that
  // cannot be opened fails in its listing, as any directory that cannot be
  // listed.
  tree.rootDir.openRoot(tree.root->range());
  // The relative path of an entry, in the record's pool: its full name
  // without the root and the separator after it.
  auto keyOf = [&](const vorn::sh_ptr<vorn::text>& full) {
    const char* rel = full->buf + n;
    const char* end = full->buf + full->length;
    if (rel != end && *rel == vorn::pathSeparator) ++rel;
    return vorn::newText(tree.pool, vorn::ch_range(rel, end));
  };
  std::vector<vorn::sh_ptr<vorn::text>> stack{vorn::newText(pool, "")};
  while (!stack.empty()) {
    const vorn::sh_ptr<vorn::text> dir = stack.back();
    stack.pop_back();
    vorn::file_identity id{false, 0, 0};
    program::listDirectory(
        pool, tree.rootDir, dir->range(), vorn::dir_fields::all,
        [&](const vorn::sh_ptr<vorn::text>& full) {
          vorn::sh_ptr<vorn::text> key = keyOf(full);
          stack.push_back(vorn::newText(pool, key->range()));
          tree.dirs.insert(key, 0);
        },
        [&](const vorn::sh_ptr<vorn::text>& full, const vorn::dir_entry& entry, const vorn::tree_dir& place) {
          // Neither compared nor copied: the tree is taken as if it had none.
          if (program::isSpecialEntry(entry, place)) return;
          tree.files.insert(keyOf(full), entry.size);
        },
        &id);
    tree.listed.push_back(id);
  }
}

namespace {

// The part of path below prefix bytes.
vorn::ch_range below(const vorn::ch_range& path, int prefix) {
  return vorn::ch_range(path.begin + std::min<std::ptrdiff_t>(prefix, path.end - path.begin), path.end);
}

// The directory part of rel, without its separator.
vorn::ch_range directoryOf(const vorn::ch_range& rel) {
  const char* name = vorn::lastNameBegin(rel);
  return vorn::ch_range(rel.begin, name == rel.begin ? rel.begin : name - 1);
}

// A directory that a run works in, opened when its first file needs it.
struct run_dir {
  vorn::tree_dir dir;
  bool tried = false;
  int code = 0;
  explicit run_dir(vorn::mem_pool& pool) : dir(pool) {}
};

// The directory of a run in a tree, reached from its root without passing
// a link; one that cannot be opened fails the file shown.
const vorn::tree_dir& sourceDir(run_dir& d, const DirInfo& tree, const vorn::ch_range& rel,
                                const vorn::ch_range& shown) {
  if (!d.tried) {
    d.code = d.dir.openBelow(tree.rootDir, rel);
    d.tried = true;
  }
  if (d.code != 0) throw program::cannotOpen(d.dir.pool(), shown, d.code);
  return d.dir;
}

// Compares the rest of two open files, whose sizes (as they were opened) are
// both `size`, block by block.
bool sameBytes(vorn::file& newFile, vorn::file& oldFile, std::uint64_t size, ThreadCtx& ctx) {
  program::held_buffer newBlock(ctx), oldBlock(ctx);
  const int block = newBlock.size();
  std::uint64_t done = 0;
  for (;;) {
    const std::uint64_t left = size > done ? size - done : 0;
    const int nrd = readBlock(newFile, newBlock.get(), block, left);
    const int ord = readBlock(oldFile, oldBlock.get(), block, left);
    if (nrd != ord || std::memcmp(newBlock.get(), oldBlock.get(), static_cast<std::size_t>(nrd)) != 0) return false;
    if (nrd < block) return true;  // both ended
    done += static_cast<std::uint64_t>(nrd);
  }
}

}  // namespace

diff_root::diff_root(const vorn::sh_ptr<vorn::text>& path)
    : pool_(2048, 4),
      path_(vorn::newText(pool_, path->length != 0 ? path->range() : vorn::ch_range("."))),
      held_(pool_),
      missing_(vorn::newText(pool_, "")),
      root_(pool_),
      lock_(vorn::newMutex(pool_)) {}

diff_root::~diff_root() = default;

void diff_root::hold() {
  // The directory itself, or else the nearest one above it that exists, as
  // the user names it (links followed); below that one it is made without
  // passing a link.
  vorn::sh_ptr<vorn::text> at = vorn::newText(pool_, path_->range());
  int heldBytes = path_->length;  // the bytes of path_ that `at` names; 0: "." above them all
  for (;;) {
    holdCode_ = held_.openRoot(at->range());
    if (holdCode_ == 0) break;
    const char* name = vorn::lastNameBegin(at->range());
    if (holdCode_ != vorn::errorNoSuchFile || name == at->buf + at->length || heldBytes == 0) return;
    at = vorn::parentPath(pool_, at->range());
    heldBytes = at->length;
    if (at->length == 0) at->assign(".");
  }
  int skip = heldBytes;
  if (skip != 0 && skip < path_->length && !vorn::endsInSeparator(vorn::ch_range(path_->buf, path_->buf + skip))) {
    ++skip;
  }
  missing_->assign(below(path_->range(), skip));
}

bool diff_root::heldIdentity(vorn::file_identity& id) const {
  if (!held_.isOpen() || held_.identify(id) != 0) return false;
  return id.device != 0 || id.inode != 0;
}

int diff_root::ready(bool make) {
  if (ready_.load(std::memory_order_acquire)) return 0;
  vorn::mutex_lock hold(lock_.get());
  if (ready_.load(std::memory_order_relaxed)) return 0;
  if (!held_.isOpen()) return holdCode_;
  int code = root_.openBelow(held_, missing_->range());
  if (code == vorn::errorNoSuchFile && make && missing_->length != 0) {
    code = vorn::makeDirsBelow(pool_, held_, missing_->range());
    if (code == 0 || code == vorn::errorFileExists) {
      code = root_.openBelow(held_, missing_->range());
    }
  }
  if (code != 0) return code;
  if (root_.identify(id_) != 0) id_ = vorn::file_identity{false, 0, 0};
  ready_.store(true, std::memory_order_release);
  return 0;
}

int diff_root::stillNamed(vorn::mem_pool& pool) const {
  // Where the system gives no identity, the name is all there is.
  if (id_.device == 0 && id_.inode == 0) return 0;
  vorn::file_status now;
  if (vorn::statusThroughLinks(pool, path_->range(), now) != 0 || now.id.device != id_.device ||
      now.id.inode != id_.inode) {
    return vorn::directoryChangedError();
  }
  return 0;
}

MainTask::MainTask(const vorn::sh_ptr<vorn::text>& oldDir, const vorn::sh_ptr<vorn::text>& newDir,
                   const vorn::sh_ptr<vorn::text>& diffDir)
    : pool_class(oldDir.pool(), vorn::FileLine{taskFile, 112}),
      pool(&oldDir.pool()),
      oldTree(*pool, oldDir->range()),
      newTree(*pool, newDir->range()),
      addPath(*pool),
      delPath(*pool),
      modPath(*pool),
      diffPath(vorn::normalizePath(*pool, diffDir->range())),
      diff(diffPath) {
  addPath = vorn::joinName(*pool, diffPath->range(), kindNames[0]);
  delPath = vorn::joinName(*pool, diffPath->range(), kindNames[1]);
  modPath = vorn::joinName(*pool, diffPath->range(), kindNames[2]);
}

void MainTask::makeDirectory(vorn::mem_pool& pool, const char* kind, const vorn::ch_range& rel) {
  const vorn::sh_ptr<vorn::text> path = vorn::joinName(pool, kind, rel);
  int r = diff.ready(true);
  if (r == 0) r = diff.stillNamed(pool);
  if (r == 0) r = vorn::makeDirsBelow(pool, diff.dir(), path->range());
  if (r == 0 || r == vorn::errorFileExists) return;
  throw vorn::newFileErrorException(pool, vorn::FileLine{taskFile, 31}, "Can't make directory", r,
                                    vorn::joinName(pool, diffPath->range(), path->range())->range());
}

MainTask::~MainTask() = default;

vorn::sh_ptr<DiffCounts> MainTask::sumCounts(vorn::mem_pool& p) const {
  vorn::sh_ptr<DiffCounts> sum = newDiffCounts(p);
  // Wrapping 32-bit sums.
  auto add = [](std::int32_t& to, std::int32_t n) {
    to = static_cast<std::int32_t>(static_cast<std::uint32_t>(to) + static_cast<std::uint32_t>(n));
  };
  for (const auto& r : records.all()) {
    add(sum->added, r->added);
    add(sum->deleted, r->deleted);
    add(sum->modified, r->modified);
  }
  return sum;
}

void MainTask::onFindFiles(vorn::mem_pool& pool, vorn::data_queue*, ThreadCtx&, FindFilesMsg& msg) {
  walkTree(pool, *msg.dirInfo);
}

void MainTask::onCompare(vorn::mem_pool& pool, vorn::data_queue* queue, ThreadCtx&,
                         CompareMsg& msg) {
  // Both sides may run at once: they only read the records, and copy no
  // shared pointer of them.
  const DirInfo& from = msg.oldSide ? oldTree : newTree;
  const DirInfo& other = msg.oldSide ? newTree : oldTree;
  const char* const kind = kindNames[msg.oldSide ? 1 : 0];

  for (int i = 0; i < from.dirs.size(); ++i) {
    const vorn::sh_ptr<vorn::text>& rel = from.dirs.key(i);
    if (other.dirs.find(rel) == -1) makeDirectory(pool, kind, rel->range());
  }

  // The walk put the files of a directory one after another: each run of
  // them goes out as one message, in the walk's order.
  MsgIO io(pool, queue);
  FilesMsg run;
  vorn::ch_range runDir("");
  auto put = [&] {
    // A put into a closed queue drops the message.
    if (run.count != 0) io.put(run);
    run.count = 0;
  };
  for (int i = 0; i < from.files.size(); ++i) {
    const vorn::sh_ptr<vorn::text>& key = from.files.key(i);
    const int j = other.files.find(key);
    char what;
    if (j == -1) {
      what = msg.oldSide ? FilesMsg::copyDel : FilesMsg::copyAdd;
    } else if (!msg.oldSide) {
      continue;  // the old side deals with files of both trees
    } else {
      // A link is listed with its own size: only sizes through links count.
      what = from.files.value(i) == other.files.value(j) ? FilesMsg::compare : FilesMsg::sizeFirst;
    }
    const vorn::ch_range dir = directoryOf(key->range());
    if (run.count != 0 && (run.full() || !(dir == runDir))) put();
    if (run.count == 0) runDir = dir;
    run.add(i, what);
  }
  put();
}

void MainTask::onFiles(vorn::mem_pool& pool, vorn::data_queue* queue, ThreadCtx& ctx, vorn::task_opers& opers,
                       FilesMsg& msg) {
  if (msg.count <= 0) return;
  const bool addSide = msg.action[0] == FilesMsg::copyAdd;
  const DirInfo& from = addSide ? newTree : oldTree;
  // Every file of the run is in this directory of its tree.
  const vorn::ch_range dirRel = directoryOf(from.files.key(msg.index[0])->range());
  run_dir oldDir(pool), newDir(pool), targets[3] = {run_dir(pool), run_dir(pool), run_dir(pool)};
  vorn::sh_ptr<vorn::text> newShown = vorn::newText(pool, ""), oldShown = vorn::newText(pool, ""),
                           dstShown = vorn::newText(pool, "");
  newShown->reserve(1024);
  oldShown->reserve(1024);
  dstShown->reserve(1024);

  // Copies the open file `in` (its size as opened: size) to the target of
  // kind, made when missing below the difference directory.
  auto copy = [&](vorn::file& in, std::uint64_t size, const vorn::ch_range& rel, char kind) {
    const int t = kind == 'a' ? 0 : kind == 'd' ? 1 : 2;
    const vorn::text& target = *(t == 0 ? addPath : t == 1 ? delPath : modPath);
    dstShown->assign(target.range());
    vorn::appendName(*dstShown, rel);
    const vorn::ch_range dst = dstShown->range();
    run_dir& d = targets[t];
    // Every copy goes below the directory held, and only while its name
    // still leads there.
    int code = diff.ready(true);
    if (code != 0) code = diff.ready(false);  // the open's own failure
    if (code == 0) code = diff.stillNamed(pool);
    if (code == 0 && !d.tried) {
      // The copy's directory, made when missing, passing through no link
      // there: a link never sends a copy elsewhere. A failure is that of the
      // open of the copy in it.
      vorn::sh_ptr<vorn::text> sub = vorn::newText(pool, kindNames[t]);
      if (dirRel.begin != dirRel.end) vorn::appendName(*sub, dirRel);
      d.code = d.dir.makeBelow(diff.dir(), sub->range());
      if (d.code != 0) d.code = d.dir.openBelow(diff.dir(), sub->range());
      d.tried = true;
    }
    if (code == 0) code = d.code;
    if (code != 0) throw program::cannotOpen(pool, dst, code);
    // The copy is written whole to a new file beside its target and renamed
    // into place, so that a failure leaves the earlier file or nothing.
    vorn::file_replacement replacement(pool, d.dir, vorn::ch_range(vorn::lastNameBegin(rel), rel.end), dst);
    // The report's own file below the difference directory stays: replacing
    // it would lose the report.
    if (replacement.targetExists() && program::isOwnOutput(pool, replacement.target().id, dst, {&opers, "replaced"})) {
      return;
    }
    program::held_buffer buffer(ctx);
    std::uint64_t done = 0;
    for (;;) {
      const int n = readBlock(in, buffer.get(), buffer.size(), size > done ? size - done : 0);
      if (n > 0) replacement.out().writeOrThrow(buffer.get(), n);
      if (n < buffer.size()) break;
      done += static_cast<std::uint64_t>(n);
    }
    replacement.commitOrThrow();
    // Counted only once the copy stands in its place.
    switch (kind) {
      case 'a': ++ctx.added; break;
      case 'd': ++ctx.deleted; break;
      case 'm': ++ctx.modified; break;
      default: break;
    }
  };

  for (int k = 0; k < msg.count; ++k) {
    // A closed queue ends the pass: the rest of the run is dropped, as the
    // messages still queued are.
    if (k != 0 && queue->isClosed()) return;
    const vorn::ch_range rel = from.files.key(msg.index[k])->range();
    const vorn::ch_range name(vorn::lastNameBegin(rel), rel.end);
    const char what = msg.action[k];
    newShown->assign(newTree.root->range());
    vorn::appendName(*newShown, rel);
    oldShown->assign(oldTree.root->range());
    vorn::appendName(*oldShown, rel);
    // A special file, or the program's own output, is skipped.
    vorn::file_status newStatus, oldStatus;
    if (what == FilesMsg::copyAdd || what == FilesMsg::copyDel) {
      const bool fromNew = what == FilesMsg::copyAdd;
      const vorn::ch_range shown = (fromNew ? newShown : oldShown)->range();
      vorn::file in(pool);
      const vorn::tree_dir& dir = sourceDir(fromNew ? newDir : oldDir, from, dirRel, shown);
      if (!program::openChosenFileIn(in, dir, name, shown, &opers, 0, &newStatus)) continue;
      copy(in, newStatus.size, rel, what);
      continue;
    }
    // Declared in this order, the old file is closed first.
    vorn::file newFile(pool), oldFile(pool);
    const vorn::tree_dir& inNew = sourceDir(newDir, newTree, dirRel, newShown->range());
    if (!program::openChosenFileIn(newFile, inNew, name, newShown->range(), &opers, 0, &newStatus)) continue;
    if (what == FilesMsg::sizeFirst) {
      // Listed sizes that differ: the old file is not read when the files
      // the names lead to differ in size too.
      if (!oldDir.tried) {
        oldDir.code = oldDir.dir.openBelow(oldTree.rootDir, dirRel);
        oldDir.tried = true;
      }
      if (oldDir.code != 0 || vorn::statusThroughLinksIn(oldDir.dir, name, oldStatus) != 0 ||
          oldStatus.size != newStatus.size) {
        copy(newFile, newStatus.size, rel, 'm');
        continue;
      }
    }
    const vorn::tree_dir& inOld = sourceDir(oldDir, oldTree, dirRel, oldShown->range());
    if (!program::openChosenFileIn(oldFile, inOld, name, oldShown->range(), &opers, 0, &oldStatus)) continue;
    if (newStatus.size != oldStatus.size) {
      copy(newFile, newStatus.size, rel, 'm');
      continue;
    }
    if (sameBytes(newFile, oldFile, newStatus.size, ctx)) continue;
    // The new file is read again from its start, as it is when it is copied.
    oldFile.close();
    if (!program::openChosenFileIn(newFile, inNew, name, newShown->range(), &opers, 0, &newStatus)) continue;
    copy(newFile, newStatus.size, rel, 'm');
  }
}

}  // namespace treecompare
