// linefix [-ntN] [d|u][e] mask[,mask2...]
// Converts the line ends of the files below the current directory that the
// mask list chooses to CR LF (d) or LF (u), strips the blanks before them (e),
// and prints how many files it rewrote.
#include "cmdline"
#include "task"

#include <program/frame>

#include <vorn/exception>
#include <vorn/text>

int main(int argc, char** argv) {
  program::frame frame;
  return frame.run(vorn::FileLine{"..\\linefix", 383}, [&] {
    vorn::mem_pool& pool = frame.pool();
    linefix::CmdLine cmd(pool);
    cmd.parse(argc, argv);
    linefix::MainTask task(cmd.mode(), cmd.stripBlanks, cmd.masks);
    program::walkCurrentDirectory<linefix::MsgIO, linefix::FindFilesMsg>(pool, task, cmd.threads);
    vorn::sh_ptr<vorn::text> report = vorn::newText(pool, "");
    report->reserve(1024);
    report << "\nProcessed: " << task.sumCounts() << '\n';
    frame.out().write(report->buf, report->length);
    // The report comes first, whether or not the pass failed.
    program::throwCollected(pool, vorn::FileLine{"..\\linefix", 378}, *task.errors);
    return 0;
  });
}
