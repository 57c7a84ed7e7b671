#include "task"

#include <program/chosen_files>
#include <program/mask_walk>

#include <vorn/dir>
#include <vorn/error>
#include <vorn/exception>
#include <vorn/file>
#include <vorn/file_replacement>
#include <vorn/path>

#include <cstdint>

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

// A file to convert as it was opened, which a replacement must still find,
// and the bytes read from it.
struct source_file : program::file_to_rewrite {
  using file_to_rewrite::file_to_rewrite;
  int size = 0;
};

// Opens src and reads it whole into buffer: a read error fails
// the file before anything is written, and a file over the limit (the
// listing gives a link's own size, and a file may grow) is refused unread.
// False when the file is skipped: a FIFO, a device or the program's own
// output; a link is read as the file it names.
// A file of several names is read through the first name only.
bool readWhole(vorn::mem_pool& pool, vorn::task_opers& opers, const vorn::ch_range& path,
               const program::held_buffer& buffer, link_claims& claims, source_file& src) {
  if (!program::openFileToRewrite(src, path, &opers)) return false;
  if (src.before.links > 1 && !claims.claim(src.before.id)) {
    src.in.close();
    return false;
  }
  const int room = buffer.size();
  char* const raw = buffer.get();
  // Read until a read gives nothing: a short read is not taken for the end,
  // since a file rewritten from part of it would lose the rest.
  int got = 0;
  for (int n; got < room && (n = src.in.readOrThrow(raw + got, room - got)) > 0;) got += n;
  char probe;
  if (got == room && src.in.readOrThrow(&probe, 1) > 0) {
    throw tooLarge(pool, path, static_cast<std::uint64_t>(src.in.seekOrThrow(0, 2)));
  }
  src.size = got;
  return true;
}

// The size of the conversion of the input, written to output, or
// unchangedInput; a conversion that does not fit fails the file.
int convertOrThrow(vorn::mem_pool& pool, const vorn::ch_range& path, const program::held_buffer& input,
                   int size, line_ends mode, bool stripBlanks, const program::held_buffer& output) {
  const int converted = convertLines(input.get(), size, mode, stripBlanks, output.get(), output.size());
  if (converted == exceedsRoom) {
    vorn::sh_ptr<vorn::text> message = vorn::newText(pool, "Converted file exceeds ");
    message << output.size() << " bytes";
    throw vorn::newFileErrorException(pool, vorn::FileLine{site, 316}, message->range(), vorn::errorFileTooLarge,
                                      path);
  }
  return converted;
}

// Puts the bytes in the file's place, provided it is still the file read and
// as it was read: a failure before the first byte changes, or a change
// meanwhile, leaves the file as it is.
void replace(vorn::mem_pool& pool, source_file& src, const vorn::ch_range& path, const char* bytes, int size) {
  vorn::file_replacement::rewriteOrThrow(pool, src.dir(), src.entry(), path, src.before, src.in, bytes, size);
}

}  // namespace

bool link_claims::claim(const vorn::file_identity& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return taken_.emplace(id.device, id.inode).second;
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

MainTask::MainTask(line_ends mode, bool stripBlanks, const vorn::sh_ptr<vorn::text>& maskList)
    : pool_class(maskList.pool(), vorn::FileLine{site, 212}),
      pool(&maskList.pool()),
      mode(mode),
      stripBlanks(stripBlanks),
      start(maskList.pool()) {
  program::buildMaskList(maskList, masks, sepCounts);
  start.openRoot("");
}

MainTask::~MainTask() = default;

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
      pool, queue, start, msg.path->range(), program::mask_chooser(masks, sepCounts), vorn::dir_fields::all,
      [&](MsgIO& walkIo, const vorn::sh_ptr<vorn::text>& full, const vorn::dir_entry& entry,
          const vorn::tree_dir& place) {
        // The new file of a rewrite that another thread is making in this
        // directory: it is gone, renamed over its target, by the time it
        // would be opened.
        if (vorn::file_replacement::isNewFileName(entry.name->range())) return;
        if (program::isSpecialEntry(entry, place)) return;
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
    // messages still queued are.
    if (i != 0 && queue->isClosed()) return;
    convertFile(pool, opers, ctx, place, msg.names[i], msg.pathOf(i)->range());
  }
}

void MainTask::convertFile(vorn::mem_pool& pool, vorn::task_opers& opers, ThreadCtx& ctx, const vorn::tree_dir& dir,
                           const vorn::sh_ptr<vorn::text>& name, const vorn::ch_range& path) {
  program::held_buffer input(ctx), output(ctx);
  source_file src(pool, dir, name->range());
  if (!readWhole(pool, opers, path, input, claims, src)) return;
  const int size = convertOrThrow(pool, path, input, src.size, mode, stripBlanks, output);
  // A file already in its form is not written.
  if (size == unchangedInput) return;
  replace(pool, src, path, output.get(), size);
  ++ctx.count;
}

int MainTask::sumCounts() const {
  int sum = 0;
  for (const vorn::sh_ptr<ThreadCtx>& record : records.all()) sum += record->count;
  return sum;
}

}  // namespace linefix
