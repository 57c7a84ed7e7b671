// linefix [-ntN] [d|u][e] mask[,mask2...]
// Converts the line ends of the files below the current directory that the
// mask list chooses to CR LF (d) or LF (u), strips the blanks before them (e),
// and prints how many files it rewrote.
#include "cmdline"
#include "task"

#include <program/frame>

#include <vorn/data_queue>
#include <vorn/exception>
#include <vorn/thread_pool>

#include <vector>

int main(int argc, char** argv) {
  program::frame frame;
  return frame.run(vorn::FileLine{"..\\linefix", 383}, [&] {
    vorn::mem_pool& pool = frame.pool();
    linefix::CmdLine cmd(pool);
    cmd.parse(argc, argv);
    linefix::MainTask task(cmd.mode(), cmd.stripBlanks, cmd.masks);
    vorn::sh_ptr<vorn::data_queue> queue = program::makeQueue(pool);
    linefix::MsgIO io(pool, queue.get());
    linefix::FindFilesMsg start(vorn::newText(pool, ""));
    // The walk starts before any worker thread exists.
    io.put(start);
    vorn::sh_ptr<vorn::thread_pool> threads = program::makeThreadPool(pool, cmd.threads);
    std::vector<vorn::data_queue*> queues{queue.get()};
    threads->exec(task, queues);
    // The pool goes first: it stops and joins its workers.
    threads = vorn::sh_ptr<vorn::thread_pool>(pool);

    vorn::sh_ptr<vorn::text> report = vorn::newText(pool, "");
    report->reserve(1024);
    report << "\nProcessed: " << task.sumCounts() << '\n';
    frame.out().write(report->buf, report->length);
    // The report comes first, whether or not the pass failed.
    if (task.errors->length != 0) {
      throw vorn::newExitMsgException(pool, vorn::FileLine{"..\\linefix", 378}, task.errors->range(), 2);
    }
    return 0;
  });
}
