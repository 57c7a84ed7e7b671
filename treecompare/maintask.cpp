#include "maintask"

#include <program/frame>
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

// Reads until the block is full or the file ends, so that a short read never
// passes for a difference.
int readBlock(vorn::file& f, char* block, int size) {
  int got = 0;
  while (got < size) {
    const int n = f.readOrThrow(block + got, size - got);
    if (n <= 0) break;
    got += n;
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

vorn::sh_ptr<DiffCounts> newDiffCounts(vorn::mem_pool& pool) {
  return vorn::makeInPool<DiffCounts>(pool);
}

namespace {

// Whether the files that rel names below the two roots have one size. A link
// is listed with its own size; the sizes that count are those of the files
// the names lead to.
bool sameSizeThroughLinks(vorn::mem_pool& pool, const vorn::ch_range& oldRoot,
                          const vorn::ch_range& newRoot, const vorn::ch_range& rel) {
  vorn::file_status oldFile, newFile;
  return vorn::statusThroughLinks(pool, vorn::joinName(pool, oldRoot, rel)->range(), oldFile) == 0 &&
         vorn::statusThroughLinks(pool, vorn::joinName(pool, newRoot, rel)->range(), newFile) == 0 &&
         oldFile.size == newFile.size;
}

}  // namespace

void FindFilesMsg::readFields(vorn::data_in& in) {
  void* p = nullptr;
  in.read(p);
  dirInfo = static_cast<DirInfo*>(p);
}

CopyFileMsg::CopyFileMsg(vorn::mem_pool& pool)
    : pool_class(typeId), src(vorn::newText(pool, "")), dst(vorn::newText(pool, "")), kind(0) {}

CopyFileMsg::~CopyFileMsg() = default;

void CopyFileMsg::writeFields(vorn::data_out& out) const {
  out.write(src->range());
  out.write(dst->range());
  out.write(kind);
}

void CopyFileMsg::readFields(vorn::data_in& in) {
  in.read(src);
  in.read(dst);
  in.read(kind);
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
        });
  }
}

namespace {

// The part of path below prefix bytes.
vorn::ch_range below(const vorn::ch_range& path, int prefix) {
  return vorn::ch_range(path.begin + std::min<std::ptrdiff_t>(prefix, path.end - path.begin), path.end);
}

// Where the last name of rel begins.
const char* lastName(const vorn::ch_range& rel) {
  const char* slash = vorn::rfindByte(rel.begin, static_cast<int>(rel.end - rel.begin),
                                      static_cast<char>(vorn::pathSeparator));
  return slash != nullptr ? slash + 1 : rel.begin;
}

// The directory part of rel, without its separator.
vorn::ch_range directoryOf(const vorn::ch_range& rel) {
  const char* name = lastName(rel);
  return vorn::ch_range(rel.begin, name == rel.begin ? rel.begin : name - 1);
}

vorn::sh_ptr<vorn::Exception> cannotOpen(vorn::mem_pool& pool, const vorn::ch_range& path, int code) {
  return vorn::newFileErrorException(pool, vorn::cannotOpenSite, "Can't open file", code, path);
}

// Opens the file rel of a tree (shown as path), reached from its root
// without passing a link on the way; the file itself may be one.
bool openTreeFile(vorn::file& in, const DirInfo& tree, const vorn::ch_range& rel, const vorn::ch_range& path,
                  vorn::task_opers* opers) {
  vorn::tree_dir dir(*in.pool);
  if (int code = dir.openBelow(tree.rootDir, directoryOf(rel))) throw cannotOpen(*in.pool, path, code);
  return program::openChosenFileIn(in, dir, vorn::ch_range(lastName(rel), rel.end), path, opers);
}

}  // namespace

MainTask::MainTask(const vorn::sh_ptr<vorn::text>& oldDir, const vorn::sh_ptr<vorn::text>& newDir,
                   const vorn::sh_ptr<vorn::text>& diffDir)
    : pool(&oldDir.pool()),
      errors(vorn::newText(*pool, "")),
      contexts(*pool),
      oldTree(*pool, oldDir->range()),
      newTree(*pool, newDir->range()),
      addPath(*pool),
      delPath(*pool),
      modPath(*pool),
      diffPath(*pool) {
  errors->reserve(1024);
  vorn::sh_ptr<vorn::text> d = vorn::normalizePath(*pool, diffDir->range());
  addPath = vorn::joinName(*pool, d->range(), "add");
  delPath = vorn::joinName(*pool, d->range(), "del");
  modPath = vorn::joinName(*pool, d->range(), "mod");
  diffPath = d;
  diffPrefix = addPath->length - 3;
}

int MainTask::openDiffRoot(vorn::tree_dir& root) const {
  int code = root.openRoot(diffPath->range());
  if (code == vorn::errorNoSuchFile) {
    const int made = vorn::makeDirs(root.pool(), diffPath->range());
    if (made != 0 && made != vorn::errorFileExists) return made;
    code = root.openRoot(diffPath->range());
  }
  return code;
}

void MainTask::makeDirectory(const vorn::sh_ptr<vorn::text>& path) const {
  vorn::mem_pool& pool = path.pool();
  vorn::tree_dir root(pool);
  int r = openDiffRoot(root);
  if (r == 0) r = vorn::makeDirsBelow(pool, root, below(path->range(), diffPrefix));
  if (r == 0 || r == vorn::errorFileExists) return;
  throw vorn::newFileErrorException(pool, vorn::FileLine{taskFile, 31}, "Can't make directory", r,
                                    path->range());
}

MainTask::~MainTask() = default;

void* MainTask::threadCtx() { return contexts.handOut(); }

void MainTask::process(vorn::mem_pool& pool, std::vector<vorn::data_queue*>& queues, void* ctx,
                       vorn::task_opers& opers) {
  vorn::data_queue* queue = queues[0];
  ThreadCtx& record = *static_cast<ThreadCtx*>(ctx);
  program::messageLoop<MsgIO>(
      pool, queue, vorn::FileLine{taskFile, 112},
      program::overloaded{
          [&](FindFilesMsg& m) { onFindFiles(pool, queue, record, m); },
          [&](CompareMsg& m) { onCompare(pool, queue, record, m); },
          [&](CopyFileMsg& m) { onCopyFile(pool, queue, record, opers, m); },
          [&](CompareFileMsg& m) { onCompareFile(pool, queue, record, opers, m); }},
      program::collect_failures(opers, queue, errors));
}

vorn::sh_ptr<DiffCounts> MainTask::sumCounts(vorn::mem_pool& p) const {
  vorn::sh_ptr<DiffCounts> sum = newDiffCounts(p);
  // Wrapping 32-bit sums.
  auto add = [](std::int32_t& to, std::int32_t n) {
    to = static_cast<std::int32_t>(static_cast<std::uint32_t>(to) + static_cast<std::uint32_t>(n));
  };
  for (const auto& r : contexts.all()) {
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
  const vorn::ch_range target = (msg.oldSide ? delPath : addPath)->range();
  const char kind = msg.oldSide ? 'd' : 'a';

  for (int i = 0; i < from.dirs.size(); ++i) {
    const vorn::sh_ptr<vorn::text>& rel = from.dirs.key(i);
    if (other.dirs.find(rel) == -1) makeDirectory(vorn::joinName(pool, target, rel->range()));
  }

  MsgIO io(pool, queue);
  const vorn::ch_range fromRoot = from.root->range();
  for (int i = 0; i < from.files.size(); ++i) {
    const vorn::sh_ptr<vorn::text>& key = from.files.key(i);
    const vorn::ch_range rel = key->range();
    const int j = other.files.find(key);
    // A put into a closed queue drops the message.
    if (j == -1) {
      io.put(CopyFileMsg(vorn::joinName(pool, fromRoot, rel), vorn::joinName(pool, target, rel), kind));
      continue;
    }
    if (!msg.oldSide) continue;  // the old side deals with files of both trees
    const vorn::ch_range newRoot = newTree.root->range();
    if (from.files.value(i) == other.files.value(j) ||
        sameSizeThroughLinks(pool, fromRoot, newRoot, rel)) {
      io.put(CompareFileMsg(i));
    } else {
      io.put(CopyFileMsg(vorn::joinName(pool, newRoot, rel), vorn::joinName(pool, modPath->range(), rel), 'm'));
    }
  }
}

void MainTask::onCopyFile(vorn::mem_pool& pool, vorn::data_queue*, ThreadCtx& ctx,
                          vorn::task_opers& opers, CopyFileMsg& msg) {
  const DirInfo& from = msg.kind == 'd' ? oldTree : newTree;
  const vorn::ch_range src = msg.src->range();
  const vorn::ch_range dst = msg.dst->range();
  vorn::file in(pool);
  // A special file, or the program's own output, is skipped.
  const int rootBytes = from.root->length + (vorn::endsInSeparator(from.root->range()) || from.root->length == 0 ? 0 : 1);
  if (!openTreeFile(in, from, below(src, rootBytes), src, &opers)) return;
  // The copy's directory below the difference directory, made when missing,
  // passing through no link there: a link never sends a copy elsewhere.
  const vorn::ch_range rel = below(dst, diffPrefix);
  vorn::tree_dir root(pool), dir(pool);
  int code = openDiffRoot(root);
  if (code == 0) code = dir.makeBelow(root, directoryOf(rel));
  if (code != 0) throw cannotOpen(pool, dst, code);
  // The copy is written whole to a new file beside its target and renamed
  // into place, so that a failure leaves the earlier file or nothing.
  vorn::file_replacement copy(pool, dir, vorn::ch_range(lastName(rel), rel.end), dst);
  // The report's own file below the difference directory stays: replacing
  // it would lose the report.
  if (copy.targetExists() && program::isOwnOutput(pool, copy.target().id, dst, "replaced", &opers)) return;
  program::held_buffer buffer(ctx);
  for (;;) {
    const int n = in.readOrThrow(buffer.get(), buffer.size());
    if (n <= 0) break;
    copy.out().writeOrThrow(buffer.get(), n);
  }
  copy.commitOrThrow();
  // Counted only once the copy stands in its place.
  switch (msg.kind) {
    case 'a': ++ctx.added; break;
    case 'd': ++ctx.deleted; break;
    case 'm': ++ctx.modified; break;
    default: break;
  }
}

void MainTask::onCompareFile(vorn::mem_pool& pool, vorn::data_queue* queue, ThreadCtx& ctx,
                             vorn::task_opers& opers, CompareFileMsg& msg) {
  const vorn::ch_range rel = oldTree.files.key(msg.index)->range();
  vorn::sh_ptr<vorn::text> oldPath = vorn::joinName(pool, oldTree.root->range(), rel);
  vorn::sh_ptr<vorn::text> newPath = vorn::joinName(pool, newTree.root->range(), rel);
  // Declared in this order, the old file is closed first.
  vorn::file newFile(pool), oldFile(pool);
  if (!openTreeFile(newFile, newTree, rel, newPath->range(), &opers) ||
      !openTreeFile(oldFile, oldTree, rel, oldPath->range(), &opers)) {
    return;
  }
  program::held_buffer newBlock(ctx), oldBlock(ctx);
  const int size = newBlock.size();
  bool differ = false;
  for (;;) {
    const int nrd = readBlock(newFile, newBlock.get(), size);
    const int ord = readBlock(oldFile, oldBlock.get(), size);
    if (nrd != ord || std::memcmp(newBlock.get(), oldBlock.get(), nrd) != 0) {
      differ = true;
      break;
    }
    if (nrd < size) break;  // both ended
  }
  if (differ) {
    CopyFileMsg copy(newPath, vorn::joinName(pool, modPath->range(), rel), 'm');
    onCopyFile(pool, queue, ctx, opers, copy);
  }
}

}  // namespace treecompare
