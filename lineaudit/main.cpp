// lineaudit [-ntN] d|u mask[,mask2...]
// Reports, for the files below the current directory that a mask chooses,
// every line with a line end of the wrong style (d: CR LF, u: LF), a tab,
// more than 80 bytes or a trailing blank.
#include <lineaudit/cmdline>
#include <lineaudit/task>

#include <program/frame>

#include <vorn/data_queue>
#include <vorn/exception>
#include <vorn/thread_pool>

#include <vector>

int main(int argc, char** argv) {
  program::frame frame;
  return frame.run(vorn::FileLine{"..\\lineaudit", 244}, [&] {
    vorn::mem_pool& pool = frame.pool();
    lineaudit::CmdLine cmd(pool);
    cmd.parse(argc, argv);
    lineaudit::MainTask task(cmd.dos, cmd.masks);
    vorn::sh_ptr<vorn::data_queue> queue = program::makeQueue(pool);
    lineaudit::MsgIO io(pool, queue.get());
    lineaudit::FindFilesMsg start(vorn::newText(pool, ""));
    // The walk starts before any worker thread exists.
    io.put(start);
    vorn::sh_ptr<vorn::thread_pool> threads = program::makeThreadPool(pool, cmd.threads);
    std::vector<vorn::data_queue*> queues{queue.get()};
    threads->exec(task, queues);
    // Findings never count: only a failure closes the queue.
    const int code = queue->isClosed() ? 2 : 0;
    // The pool goes first: it stops and joins its workers.
    threads = vorn::sh_ptr<vorn::thread_pool>(pool);
    return code;
  });
}
