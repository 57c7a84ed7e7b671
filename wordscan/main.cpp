// wordscan [-s] num_threads word mask
// Prints path:number:line for every line that holds word, of the files below
// the current directory whose names match mask.
#include "cmdline"
#include "task"

#include <program/frame>

#include <vorn/exception>

int main(int argc, char** argv) {
  program::frame frame;
  return frame.run(vorn::FileLine{"..\\wordscan", 192}, [&] {
    vorn::mem_pool& pool = frame.pool();
    wordscan::CmdLine cmd(pool);
    cmd.parse(argc, argv);
    wordscan::MainTask task(cmd.stopOnError, cmd.word, cmd.mask, cmd.threads);
    // Only a failure under -s closes the queue.
    const bool failed =
        program::walkCurrentDirectory<wordscan::MsgIO, wordscan::FindFilesMsg>(pool, task, cmd.threads);
    return failed ? 2 : 0;
  });
}
