#include <wordscan/task>

#include <program/frame>

#include <vorn/buf_io>
#include <vorn/dir>
#include <vorn/exception>
#include <vorn/file>

namespace wordscan {

MainTask::MainTask(bool stopOnError, const vorn::sh_ptr<vorn::text>& word,
                   const vorn::sh_ptr<vorn::text>& maskText)
    : stopOnError(stopOnError), word(word), mask(word.pool(), maskText->range()) {}

MainTask::~MainTask() = default;

void MainTask::process(vorn::mem_pool& pool, std::vector<vorn::data_queue*>& queues, void*,
                       vorn::task_opers& opers) {
  vorn::data_queue* queue = queues[0];
  program::messageLoop<MsgIO>(
      pool, queue, vorn::FileLine{"..\\wordscan", 110},
      program::overloaded{
          [&](FindFilesMsg& msg) { onFindFiles(pool, queue, msg); },
          [&](ScanFileMsg& msg) { onScanFile(pool, queue, opers, msg); }},
      // Without -s a failed message is dropped and the run goes on.
      program::report_failures(opers, pool, queue, stopOnError));
}

void MainTask::onFindFiles(vorn::mem_pool& pool, vorn::data_queue* queue, FindFilesMsg& msg) {
  MsgIO io(pool, queue);
  vorn::sh_ptr<vorn::dir> listing = vorn::newDir(pool, msg.path->range());
  vorn::dir_entry entry{vorn::newText(pool, ""), false, 0};
  const vorn::ch_range dot("."), dotDot("..");
  while (listing->next(entry)) {
    const vorn::ch_range name = entry.name->range();
    if (name == dot || name == dotDot) continue;
    vorn::sh_ptr<vorn::text> full = listing->fullName(entry);
    // Every directory is walked; the mask picks files by their own name.
    // A put into a closed queue drops the message.
    if (entry.isDir) {
      io.put(FindFilesMsg(full));
    } else if (mask.match(name)) {
      io.put(ScanFileMsg(full));
    }
  }
}

void MainTask::onScanFile(vorn::mem_pool& pool, vorn::data_queue*, vorn::task_opers& opers,
                          ScanFileMsg& msg) {
  vorn::file out(pool, 1);
  vorn::file in(pool);
  // A FIFO, a device or the program's own output is not read.
  if (!program::openChosenFile(in, msg.path->range(), &opers)) return;
  vorn::buf_reader reader(pool, &in, 65536);
  vorn::sh_ptr<vorn::text> line = vorn::newText(pool, "");
  const vorn::ch_range sought = word->range();
  // A read error ends the file like its end: the lines before it stand.
  for (int n = 1; reader.readLine(line, true); ++n) {
    const vorn::text& l = *line;
    if (l.find(sought) == l.buf + l.length) continue;
    vorn::sh_ptr<vorn::text> hit = vorn::newText(pool, "");
    hit->reserve(1024);
    hit << *msg.path << ':' << n << ':' << l << '\n';
    // One write per hit, so that lines of different threads never mix.
    program::writeUnmixed(opers, out, *hit);
  }
  out.detach();
}

}  // namespace wordscan
