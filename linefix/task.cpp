#include <linefix/task>

#include <program/frame>
#include <program/mask_walk>

#include <vorn/buf_io>
#include <vorn/dir>
#include <vorn/error>
#include <vorn/exception>
#include <vorn/file>

#include <cstring>

namespace linefix {

namespace {

const char* const site = "..\\linefix";

// The walk's refusal of a file over the limit, also given when the file that
// is opened turns out bigger than the listing said (a link to a big file, a
// file that grew since).
vorn::sh_ptr<vorn::Exception> tooLarge(vorn::mem_pool& pool, const vorn::ch_range& path,
                                       unsigned long size) {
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

MainTask::MainTask(int mode, bool stripBlanks, const vorn::sh_ptr<vorn::text>& maskList)
    : pool(&maskList.pool()),
      errors(vorn::newText(maskList.pool(), "")),
      mode(mode),
      stripBlanks(stripBlanks),
      contexts(maskList.pool()) {
  errors->reserve(1024);
  program::buildMaskList(maskList, masks, sepCounts);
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
          [&](ConvFileMsg& msg) { onConvFile(pool, queue, opers, record, msg); }},
      program::collect_failures(opers, queue, errors));
}

void MainTask::onFindFiles(vorn::mem_pool& pool, vorn::data_queue* queue, ThreadCtx&,
                           FindFilesMsg& msg) {
  program::walkDirectory<MsgIO, FindFilesMsg>(
      pool, queue, msg.path->range(), masks, sepCounts,
      [&](MsgIO& io, const vorn::sh_ptr<vorn::text>& full, const vorn::dir_entry& entry) {
        // The new file of a rewrite that another thread is making in this
        // directory: it is gone, renamed over its target, by the time it
        // would be opened.
        if (vorn::file_replacement::isNewFileName(entry.name->range())) return;
        if (entry.size > maxSize) throw tooLarge(pool, full->range(), entry.size);
        io.put(ConvFileMsg(full, entry.size));
      });
}

void MainTask::onConvFile(vorn::mem_pool& pool, vorn::data_queue*, vorn::task_opers& opers, ThreadCtx& ctx,
                          ConvFileMsg& msg) {
  const vorn::ch_range path = msg.path->range();
  program::held_buffer buffer(ctx);
  char* const out = buffer.get();
  const int bufSize = buffer.size();

  vorn::file in(pool);
  // A FIFO, a device or the program's own output is skipped.
  if (!program::openChosenFile(in, path, &opers)) {
    buffer.giveBack();
    return;
  }
  // The size that the listing gave may not be the file's (a link gives its
  // own); nothing over the limit is read.
  const long size = in.seekOrThrow(0, 2);
  if (static_cast<unsigned long>(size) > maxSize) throw tooLarge(pool, path, static_cast<unsigned long>(size));
  in.seekOrThrow(0, 0);

  bool changed = false;
  int sum = 0;
  {
    vorn::buf_reader reader(pool, &in, 65536);
    vorn::sh_ptr<vorn::text> line = vorn::newText(pool, "");
    while (reader.readLine(line, false)) {
      vorn::text& l = *line;
      if (l.buf[l.length - 1] == '\n') {
        const bool crBefore = l.length >= 2 && l.buf[l.length - 2] == '\r';
        if (crBefore && mode == 2) {
          l.buf[l.length - 2] = '\n';
          l.resize(l.length - 1);
          changed = true;
        } else if (!crBefore && mode == 1) {
          l.buf[l.length - 1] = '\r';
          l.append('\n');
          changed = true;
        }
      }
      if (stripBlanks) {
        char* const b = l.buf;
        const int n = l.length;
        int ends = 0;
        while (ends < n && isLineEnd(b[n - 1 - ends])) ++ends;
        int blanks = 0;
        while (blanks < n - ends && isBlank(b[n - 1 - ends - blanks])) ++blanks;
        if (blanks > 0) {
          std::memmove(b + n - ends - blanks, b + n - ends, static_cast<size_t>(ends));
          l.resize(n - blanks);
          changed = true;
        }
      }
      if (l.length > bufSize - sum) {
        vorn::sh_ptr<vorn::text> message = vorn::newText(pool, "Converted file exceeds ");
        message << bufSize << " bytes";
        throw vorn::newFileErrorException(pool, vorn::FileLine{site, 316}, message->range(),
                                          vorn::errorFileTooLarge, path);
      }
      std::memcpy(out + sum, l.buf, static_cast<size_t>(l.length));
      sum += l.length;
    }
  }
  // The reader ends at a read error as at the end of the file: a file read
  // only in part is never rewritten from that part.
  if (in.error != 0) {
    throw vorn::newFileErrorException(pool, vorn::FileLine{"..\\..\\vornlib\\src\\file", 194},
                                      "Can't read from file", in.error, path);
  }

  if (changed) {
    // Written whole beside the file, then put in its place: a failure on the
    // way leaves the file as it was.
    vorn::file_replacement rewrite(pool, path, true);
    rewrite.out().writeOrThrow(out, sum);
    rewrite.commitOrThrow(&in);
    ++ctx.count;
  }
  buffer.giveBack();
}

int MainTask::sumCounts() const {
  int sum = 0;
  for (const vorn::sh_ptr<ThreadCtx>& record : contexts.all()) sum += record->count;
  return sum;
}

}  // namespace linefix
