#include "task"

#include <program/frame>
#include <program/mask_walk>

#include <vorn/dir>
#include <vorn/error>
#include <vorn/exception>
#include <vorn/file>
#include <vorn/file_replacement>
#include <vorn/path>

#include <cstdint>
#include <cstring>

namespace linefix {

namespace {

const char* const site = "..\\linefix";

// The walk's refusal of a file over the limit, also given when the file that
// is opened turns out bigger than the listing said (a link to a big file, a
// file that grew since).
vorn::sh_ptr<vorn::Exception> tooLarge(vorn::mem_pool& pool, const vorn::ch_range& path,
                                       std::uint64_t size) {
  vorn::sh_ptr<vorn::text> message = vorn::newText(pool, "");
  message->reserve(1024);
  message << "Can't convert: " << size << '>' << MainTask::maxSize;
  return vorn::newFileErrorException(pool, vorn::FileLine{site, 249}, message->range(),
                                     vorn::errorFileTooLarge, path);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

}  // namespace

ConvFileMsg::ConvFileMsg(vorn::mem_pool& pool) : pool_class(typeId), path(vorn::newText(pool, "")), size(0) {}

ConvFileMsg::ConvFileMsg(const vorn::sh_ptr<vorn::text>& path, unsigned long size)
    : pool_class(typeId), path(path), size(size) {}

void ConvFileMsg::writeFields(vorn::data_out& out) const {
  out.write(path->range());
  out.write(size);
}

void ConvFileMsg::readFields(vorn::data_in& in) {
  in.read(path);
  in.read(size);
}

ConvFilesMsg::ConvFilesMsg(vorn::mem_pool& pool)
    : pool_class(typeId), dir(vorn::newText(pool, "")), pool_(&pool) {}

void ConvFilesMsg::add(const vorn::sh_ptr<vorn::text>& name, unsigned long size) {
  names.push_back(name);
  sizes.push_back(size);
  pathBytes += name->length;
}

bool ConvFilesMsg::full() const {
  return static_cast<int>(names.size()) >= maxFiles || pathBytes >= maxPathBytes;
}

void ConvFilesMsg::clear() {
  names.clear();
  sizes.clear();
  pathBytes = 0;
}

vorn::sh_ptr<vorn::text> ConvFilesMsg::pathOf(std::size_t i) const {
  vorn::sh_ptr<vorn::text> path = vorn::newText(*pool_, dir->range());
  path->reserve(dir->length + names[i]->length + 1);
  vorn::appendName(*path, names[i]->range());
  return path;
}

void ConvFilesMsg::writeFields(vorn::data_out& out) const {
  out.write(dir->range());
  // As two 32-bit halves each: the stream's widest value is 32 bits on
  // some builds.
  for (std::uint64_t v : {dirDevice, dirInode}) {
    out.write(static_cast<unsigned int>(v >> 32));
    out.write(static_cast<unsigned int>(v));
  }
  out.write(static_cast<int>(names.size()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    out.write(names[i]->range());
    out.write(sizes[i]);
  }
}

void ConvFilesMsg::readFields(vorn::data_in& in) {
  in.read(dir);
  for (std::uint64_t* v : {&dirDevice, &dirInode}) {
    unsigned int high = 0, low = 0;
    in.read(high);
    in.read(low);
    *v = (static_cast<std::uint64_t>(high) << 32) | low;
  }
  int n = 0;
  in.read(n);
  for (int i = 0; i < n; ++i) {
    vorn::sh_ptr<vorn::text> name = vorn::newText(*pool_, "");
    unsigned long size = 0;
    in.read(name);
    in.read(size);
    add(name, size);
  }
}

MainTask::MainTask(int mode, bool stripBlanks, const vorn::sh_ptr<vorn::text>& maskList)
    : pool(&maskList.pool()),
      errors(vorn::newText(maskList.pool(), "")),
      mode(mode),
      stripBlanks(stripBlanks),
      contexts(maskList.pool()),
      start(maskList.pool()) {
  errors->reserve(1024);
  program::buildMaskList(maskList, masks, sepCounts);
  start.openRoot("");
}

MainTask::~MainTask() = default;

void* MainTask::threadCtx() { return contexts.handOut(); }

void MainTask::process(vorn::mem_pool& pool, std::vector<vorn::data_queue*>& queues, void* ctx,
                       vorn::task_opers& opers) {
  vorn::data_queue* queue = queues[0];
  ThreadCtx& record = *static_cast<ThreadCtx*>(ctx);
  program::messageLoop<MsgIO>(
      pool, queue, vorn::FileLine{site, 212},
      program::overloaded{
          [&](FindFilesMsg& msg) { onFindFiles(pool, queue, record, msg); },
          [&](ConvFileMsg& msg) { onConvFile(pool, queue, opers, record, msg); },
          [&](ConvFilesMsg& msg) { onConvFiles(pool, queue, opers, record, msg); }},
      program::collect_failures(opers, queue, errors));
}

void MainTask::onFindFiles(vorn::mem_pool& pool, vorn::data_queue* queue, ThreadCtx&,
                           FindFilesMsg& msg) {
  // The chosen files go out in runs. A run is put before the next
  // subdirectory's message, so the queue holds the directory's messages in
  // the order of the listing, as one message per file would.
  ConvFilesMsg run(pool);
  run.dir->assign(msg.path->range());
  bool identified = false;
  auto putRun = [&](MsgIO& io) {
    if (!run.names.empty()) io.put(run);
    run.clear();
  };
  program::walkDirectory<MsgIO, FindFilesMsg>(
      pool, queue, start, msg.path->range(), masks, sepCounts, vorn::dir_fields::all,
      [&](MsgIO& walkIo, const vorn::sh_ptr<vorn::text>& full, const vorn::dir_entry& entry,
          const vorn::tree_dir& place) {
        // The new file of a rewrite that another thread is making in this
        // directory: it is gone, renamed over its target, by the time it
        // would be opened.
        if (vorn::file_replacement::isNewFileName(entry.name->range())) return;
        if (entry.size > maxSize) throw tooLarge(pool, full->range(), entry.size);
        if (!identified) {
          vorn::file_identity id;
          if (place.identify(id) == 0) {
            run.dirDevice = id.device;
            run.dirInode = id.inode;
          }
          identified = true;
        }
        run.add(vorn::newText(pool, entry.name->range()), static_cast<unsigned long>(entry.size));  // at most maxSize
        if (run.full()) putRun(walkIo);
      },
      putRun);
  MsgIO io(pool, queue);
  putRun(io);
}

void MainTask::onConvFile(vorn::mem_pool& pool, vorn::data_queue* queue, vorn::task_opers& opers, ThreadCtx& ctx,
                          ConvFileMsg& msg) {
  // One file by its path: a run of one in the directory the path names.
  ConvFilesMsg one(pool);
  one.dir = vorn::parentPath(pool, msg.path->range());
  one.add(vorn::baseName(pool, msg.path->range()), msg.size);
  onConvFiles(pool, queue, opers, ctx, one);
}

void MainTask::onConvFiles(vorn::mem_pool& pool, vorn::data_queue* queue, vorn::task_opers& opers,
                           ThreadCtx& ctx, ConvFilesMsg& msg) {
  if (msg.names.empty()) return;
  // The directory that was listed, reached as the walk reached it; one that
  // has become a link, or another directory, fails its first file.
  vorn::tree_dir place(pool);
  int code = place.openBelow(start, msg.dir->range());
  vorn::file_identity id;
  if (code == 0 && msg.dirInode != 0 &&
      (place.identify(id) != 0 || id.device != msg.dirDevice || id.inode != msg.dirInode)) {
    code = vorn::directoryChangedError();
  }
  if (code != 0) {
    throw vorn::newFileErrorException(pool, vorn::cannotOpenSite, "Can't open file", code, msg.pathOf(0)->range());
  }
  for (std::size_t i = 0; i < msg.names.size(); ++i) {
    // A closed queue ends the pass: the rest of the run is dropped, as the
    // messages of single files still queued would be.
    if (i != 0 && queue->isClosed()) return;
    convertFile(pool, opers, ctx, place, msg.names[i], msg.pathOf(i)->range());
  }
}

void MainTask::convertFile(vorn::mem_pool& pool, vorn::task_opers& opers, ThreadCtx& ctx, const vorn::tree_dir& dir,
                           const vorn::sh_ptr<vorn::text>& name, const vorn::ch_range& path) {
  vorn::file in(pool);
  vorn::tree_dir elsewhere(pool);
  vorn::sh_ptr<vorn::text> entry = vorn::newText(pool, name->range());
  vorn::file_status before;
  // A FIFO, a device or the program's own output is skipped; a link is read
  // and replaced as the file it names.
  const vorn::tree_dir* where = program::openFileToRewrite(in, dir, elsewhere, entry, path, &opers, before);
  if (where == nullptr) return;

  // The whole file first: a read error fails the file before anything is
  // written, and a file over the limit (the listing gives a link's own size,
  // and a file may grow) is refused unread.
  program::held_buffer input(ctx);
  const int bufSize = input.size();
  char* const raw = input.get();
  int rawSize = 0;
  // Read until a read gives nothing: a short read is not taken for the end,
  // since a file rewritten from part of it would lose the rest.
  for (int n; rawSize < bufSize && (n = in.readOrThrow(raw + rawSize, bufSize - rawSize)) > 0;) rawSize += n;
  char probe;
  if (rawSize == bufSize && in.readOrThrow(&probe, 1) > 0) {
    throw tooLarge(pool, path, static_cast<std::uint64_t>(in.seekOrThrow(0, 2)));
  }

  program::held_buffer output(ctx);
  char* const out = output.get();
  // Until the first change the converted file is the raw one: nothing is
  // copied for a file already in its form.
  bool changed = false;
  int sum = 0;
  const char* const rawEnd = raw + rawSize;
  // To LF alone, every CR LF loses its CR and nothing else changes: only the
  // CRs need looking at, and the file never grows.
  const bool crLfOnly = mode == 2 && !stripBlanks;
  if (crLfOnly) {
    const char* from = raw;
    for (const char* p = raw;;) {
      const char* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(rawEnd - p)));
      if (cr == nullptr) break;
      p = cr + 1;
      if (p == rawEnd || *p != '\n') continue;
      changed = true;
      std::memcpy(out + sum, from, static_cast<size_t>(cr - from));
      sum += static_cast<int>(cr - from);
      from = p;
    }
    if (changed) {
      std::memcpy(out + sum, from, static_cast<size_t>(rawEnd - from));
      sum += static_cast<int>(rawEnd - from);
    }
  }
  for (const char* line = raw; line < rawEnd && !crLfOnly && (mode != 0 || stripBlanks);) {
    const char* lf = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(rawEnd - line)));
    const char* const end = lf != nullptr ? lf + 1 : rawEnd;
    // The converted line is [line, keep) [runFrom, bodyEnd) newEnd: the
    // body with its line end converted and the blanks before its run of CR
    // and LF bytes taken out.
    const char* bodyEnd = end;
    const char* newEnd = "";
    int newEndSize = 0;
    if (lf != nullptr) {
      const bool crBefore = lf > line && lf[-1] == '\r';
      if (crBefore && mode == 2) {
        bodyEnd = lf - 1;
        newEnd = "\n";
        newEndSize = 1;
      } else if (!crBefore && mode == 1) {
        bodyEnd = lf;
        newEnd = "\r\n";
        newEndSize = 2;
      }
    }
    const char* runFrom = bodyEnd;
    const char* keep = bodyEnd;
    if (stripBlanks) {
      while (runFrom > line && isLineEnd(runFrom[-1])) --runFrom;
      keep = runFrom;
      while (keep > line && isBlank(keep[-1])) --keep;
    }
    const bool lineChanged = newEndSize != 0 || keep != runFrom;
    if (lineChanged && !changed) {
      changed = true;
      sum = static_cast<int>(line - raw);
      std::memcpy(out, raw, static_cast<size_t>(sum));
    }
    if (changed) {
      const int size = static_cast<int>((keep - line) + (bodyEnd - runFrom)) + newEndSize;
      if (size > bufSize - sum) {
        vorn::sh_ptr<vorn::text> message = vorn::newText(pool, "Converted file exceeds ");
        message << bufSize << " bytes";
        throw vorn::newFileErrorException(pool, vorn::FileLine{site, 316}, message->range(),
                                          vorn::errorFileTooLarge, path);
      }
      std::memcpy(out + sum, line, static_cast<size_t>(keep - line));
      sum += static_cast<int>(keep - line);
      std::memcpy(out + sum, runFrom, static_cast<size_t>(bodyEnd - runFrom));
      sum += static_cast<int>(bodyEnd - runFrom);
      std::memcpy(out + sum, newEnd, static_cast<size_t>(newEndSize));
      sum += newEndSize;
    }
    line = end;
  }

  if (changed) {
    // Written whole beside the file, then put in its place, provided it is
    // still the file read and as it was read: a failure on the way, or a
    // change meanwhile, leaves the file as it is.
    vorn::file_replacement rewrite(pool, *where, entry->range(), path, before);
    rewrite.out().writeOrThrow(out, sum);
    rewrite.commitOrThrow(&in);
    ++ctx.count;
  }
  output.giveBack();
  input.giveBack();
}

int MainTask::sumCounts() const {
  int sum = 0;
  for (const vorn::sh_ptr<ThreadCtx>& record : contexts.all()) sum += record->count;
  return sum;
}

}  // namespace linefix
