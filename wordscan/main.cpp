// wordscan [-s] num_threads word mask
// Prints path:number:line for every line that holds word, of the files below
// the current directory whose names match mask.
#include <wordscan/cmdline>
#include <wordscan/task>

#include <program/frame>

#include <vorn/data_queue>
#include <vorn/exception>
#include <vorn/thread_pool>

#include <vector>

int main(int argc, char** argv) {
  program::frame frame;
  return frame.run(vorn::FileLine{"..\\wordscan", 192}, [&] {
    vorn::mem_pool& pool = frame.pool();
    wordscan::CmdLine cmd(pool);
    cmd.parse(argc, argv);
    wordscan::MainTask task(cmd.stopOnError, cmd.word, cmd.mask);
    vorn::sh_ptr<vorn::data_queue> queue = program::makeQueue(pool);
    wordscan::MsgIO io(pool, queue.get());
    wordscan::FindFilesMsg start(vorn::newText(pool, ""));
    // The walk starts before any worker thread exists.
    io.put(start);
    vorn::sh_ptr<vorn::thread_pool> threads = program::makeThreadPool(pool, cmd.threads);
    std::vector<vorn::data_queue*> queues{queue.get()};
    threads->exec(task, queues);
    // Only a failure under -s closes the queue.
    const int code = queue->isClosed() ? 2 : 0;
    // The pool goes first: it stops and joins its workers.
    threads = vorn::sh_ptr<vorn::thread_pool>(pool);
    return code;
  });
}
