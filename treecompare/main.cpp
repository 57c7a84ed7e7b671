// treecompare [-ntN] old_dir new_dir diff_dir
// Compares two trees by relative path, size and content, copies what differs
// into add, del and mod below diff_dir and prints the three counts.
#include "maintask"
#include "treecompare"

#include <program/frame>

#include <vorn/data_queue>
#include <vorn/exception>
#include <vorn/thread_pool>

#include <vector>

int main(int argc, char** argv) {
  program::frame frame;
  return frame.run(vorn::FileLine{"..\\treecompare", 118}, [&] {
    vorn::mem_pool& pool = frame.pool();
    treecompare::CmdLine cmd(pool);
    cmd.parse(argc, argv);
    treecompare::MainTask task(cmd.oldDir, cmd.newDir, cmd.diffDir);
    // Held from before the check on: a name that comes to lead elsewhere
    // later never receives a copy.
    task.diff.hold();
    treecompare::refuseOverlap(cmd);
    vorn::sh_ptr<vorn::thread_pool> threads = program::makeThreadPool(pool, cmd.threads);
    vorn::sh_ptr<vorn::data_queue> queue = program::makeQueue(pool);
    std::vector<vorn::data_queue*> queues{queue.get()};
    treecompare::MsgIO io(pool, queue.get());

    // One message walks one whole tree, so two threads list the two at once.
    io.put(treecompare::FindFilesMsg(&task.oldTree));
    io.put(treecompare::FindFilesMsg(&task.newTree));
    threads->exec(task, queues);
    if (task.errors->length == 0) treecompare::refuseSecondNames(cmd, task);

    // After a failure the queue stays closed: these puts are dropped and
    // the second pass does nothing.
    io.put(treecompare::CompareMsg(true));
    io.put(treecompare::CompareMsg(false));
    task.records.rewind();
    threads->exec(task, queues);

    vorn::sh_ptr<treecompare::DiffCounts> sum = task.sumCounts(pool);
    const struct {
      const char* label;
      int count;
    } lines[] = {{"add\t", sum->added}, {"del\t", sum->deleted}, {"mod\t", sum->modified}};
    for (const auto& l : lines) {
      vorn::sh_ptr<vorn::text> t = vorn::newText(pool, "");
      t->reserve(1024);
      t << l.label << l.count << '\n';
      frame.out().write(t->buf, t->length);
    }
    program::throwCollected(pool, vorn::FileLine{"..\\treecompare", 113}, *task.errors);
    return 0;
  });
}
