#include "task"

#include "check"

#include <program/chosen_files>
#include <program/mask_walk>

#include <vorn/buf_io>
#include <vorn/dir>
#include <vorn/exception>
#include <vorn/file>

namespace lineaudit {

namespace {

// A report this big is no longer held whole: the rest of its file is
// checked under the pass's lock and the report leaves in pieces of about
// this size, so that it still comes out in one run, never mixed with others.
// The check stops at the line that fills a piece, so that a buffer of short
// lines and long paths cannot make one piece huge.
constexpr int reportLimit = 4 << 20;

struct file_check {
  vorn::task_opers* opers;
  vorn::writable* out;
  vorn::buf_reader* reader;
  line_check* check;
  vorn::sh_ptr<vorn::text>* report;
  const char* from = nullptr;  // the bytes of the reader's buffer not yet checked
  const char* to = nullptr;

  // Checks the input on, up to its end or until the report is full; false
  // at the end. A read error ends the input like its end: the findings of
  // the lines before it stand.
  bool checkSome() {
    if (from == to) {
      if (reader->refill() < 0) return false;
      from = reader->buf + reader->pos - 1;
      to = reader->buf + reader->end;
      reader->pos = reader->end;
    }
    from = check->feed(from, to, reportLimit);
    return true;
  }

  bool full() const { return (*report)->length >= reportLimit; }

  void write() {
    vorn::text& r = **report;
    if (r.length > 0) program::writeUnmixed(*opers, *out, r);
    r.resize(0);
  }
};

// Run under the pass's lock: the rest of a file with a huge report.
void checkRestInPieces(void* arg) {
  auto* f = static_cast<file_check*>(arg);
  f->write();
  while (f->checkSome()) {
    if (f->full()) f->write();
  }
  f->check->finish();
  f->write();
}

}  // namespace

MainTask::MainTask(bool dos, const vorn::sh_ptr<vorn::text>& maskList) : dos(dos), start(maskList.pool()) {
  program::buildMaskList(maskList, masks, sepCounts);
  start.openRoot("");
}

MainTask::~MainTask() = default;

void MainTask::process(vorn::mem_pool& pool, std::vector<vorn::data_queue*>& queues, void*,
                       vorn::task_opers& opers) {
  vorn::data_queue* queue = queues[0];
  program::messageLoop<MsgIO>(
      pool, queue, vorn::FileLine{"..\\lineaudit", 137},
      program::overloaded{
          [&](FindFilesMsg& msg) { onFindFiles(pool, queue, msg); },
          [&](CheckFileMsg& msg) { onCheckFile(pool, queue, opers, msg); }},
      // The first failure ends the run.
      program::report_failures(opers, pool, queue, true));
}

void MainTask::onFindFiles(vorn::mem_pool& pool, vorn::data_queue* queue, FindFilesMsg& msg) {
  // The check needs no sizes, and a look at every entry would keep the
  // threads that check waiting for files.
  program::walkDirectory<MsgIO, FindFilesMsg>(
      pool, queue, start, msg.path->range(), program::mask_chooser(masks, sepCounts), vorn::dir_fields::namesAndTypes,
      [](MsgIO& io, const vorn::sh_ptr<vorn::text>& full, const vorn::dir_entry& entry,
         const vorn::tree_dir& place) {
        if (!program::isSpecialEntry(entry, place)) io.put(CheckFileMsg(full));
      });
}

void MainTask::onCheckFile(vorn::mem_pool& pool, vorn::data_queue*, vorn::task_opers& opers,
                           CheckFileMsg& msg) {
  vorn::file in(pool);
  // Special files and the program's own output are skipped.
  if (!program::openChosenFile(in, msg.path->range(), &opers)) return;
  vorn::sh_ptr<vorn::text> report = vorn::newText(pool, "");
  report->reserve(1024);
  vorn::buf_reader reader(pool, &in, 65536);
  line_check check(dos, msg.path, report);
  vorn::file out(pool, 1);
  file_check f{&opers, &out, &reader, &check, &report};
  bool more = true;
  while (!f.full() && (more = f.checkSome())) {
  }
  if (more) {
    opers.call(checkRestInPieces, &f);
  } else {
    check.finish();
    f.write();
  }
  out.detach();
}

}  // namespace lineaudit
