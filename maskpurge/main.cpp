// maskpurge [-ntN] mask[,mask2...]
// Deletes, after a yes, every file below the current directory that a mask
// chooses, lists each deleted file with its size, and ends with the totals.
#include "cmdline"
#include "task"

#include <program/frame>

#include <vorn/exception>
#include <vorn/file>

#include <vector>

namespace {

// Shows the masks as stored and reads one answer byte; true for 'y' or 'Y'.
// Anything else, and an input at its end, is a no. A question that cannot be
// shown whole is not asked: false, and the frame reports the failed output
// (frame.out() records it) and ends the run with 2.
bool confirmed(program::frame& frame, const std::vector<vorn::sh_ptr<vorn::mask>>& masks) {
  vorn::mem_pool& pool = frame.pool();
  vorn::file& out = frame.out();
  auto shown = [&out](const char* bytes, int n) { return out.write(bytes, n) == n; };
  if (!shown("Delete\n", 7)) return false;
  for (const auto& m : masks) {
    vorn::sh_ptr<vorn::text> line = vorn::newText(pool, "");
    line->reserve(1024);
    line << '\t' << *m->pattern() << '\n';
    if (!shown(line->buf, line->length)) return false;
  }
  if (!shown("? (Y/N) ", 8)) return false;
  vorn::file& in = frame.in();
  char answer = 0;
  if (in.readOrThrow(&answer, 1) != 1) return false;
  // What is typed after the answer would go to the shell as a command line
  // of its own ('yes' would run 'es'), so a terminal gives up the whole line.
  // From a pipe or a file only the answer is taken: the rest is its reader's.
  if (answer != '\n' && vorn::isTerminal(in.fd)) {
    char rest = 0;
    while (in.readOrThrow(&rest, 1) == 1 && rest != '\n') {
    }
  }
  return answer == 'y' || answer == 'Y';
}

}  // namespace

int main(int argc, char** argv) {
  program::frame frame(program::std_files::inOutErr);
  return frame.run(vorn::FileLine{"..\\maskpurge", 273}, [&] {
    vorn::mem_pool& pool = frame.pool();
    maskpurge::CmdLine cmd(pool);
    cmd.parse(argc, argv);
    maskpurge::MainTask task(cmd.masks);
    // A no ends the run before any queue or thread exists, as does a
    // question that could not be shown (the frame then gives 2).
    if (!confirmed(frame, task.masks)) return 0;
    frame.out().write("\n", 1);
    program::walkCurrentDirectory<maskpurge::MsgIO, maskpurge::FindFilesMsg>(pool, task, cmd.threads);
    const maskpurge::PurgeCounts totals = task.sumCounts();
    vorn::sh_ptr<vorn::text> report = vorn::newText(pool, "");
    report->reserve(1024);
    report << "\nDeleted: " << totals.files << '\t' << totals.bytes << '\n';
    frame.out().write(report->buf, report->length);
    // The totals come first, then what failed.
    program::throwCollected(pool, vorn::FileLine{"..\\maskpurge", 268}, *task.errors);
    return 0;
  });
}
