// lineaudit [-ntN] d|u mask[,mask2...]
// Reports, for the files below the current directory that a mask chooses,
// every line with a line end of the wrong style (d: CR LF, u: LF), a tab,
// more than 80 bytes or a trailing blank.
#include "cmdline"
#include "task"

#include <program/frame>

#include <vorn/exception>

int main(int argc, char** argv) {
  program::frame frame;
  return frame.run(vorn::FileLine{"..\\lineaudit", 244}, [&] {
    vorn::mem_pool& pool = frame.pool();
    lineaudit::CmdLine cmd(pool);
    cmd.parse(argc, argv);
    lineaudit::MainTask task(cmd.dos, cmd.masks);
    // Findings never count: only a failure closes the queue.
    const bool failed =
        program::walkCurrentDirectory<lineaudit::MsgIO, lineaudit::FindFilesMsg>(pool, task, cmd.threads);
    return failed ? 2 : 0;
  });
}
