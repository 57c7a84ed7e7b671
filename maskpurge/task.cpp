#include "task"

#include <program/mask_walk>

#include <vorn/dir>
#include <vorn/exception>
#include <vorn/file>

namespace maskpurge {

MainTask::MainTask(const vorn::sh_ptr<vorn::text>& maskList)
    : pool(&maskList.pool()), errors(vorn::newText(*pool, "")), counts(*pool), output{} {
  errors->reserve(1024);
  outputIsFile = vorn::identifyFile(1, output) == 0 && output.regular;
  program::buildMaskList(maskList, masks, sepCounts);
}

MainTask::~MainTask() = default;

void* MainTask::threadCtx() { return counts.handOut(); }

void MainTask::process(vorn::mem_pool& pool, std::vector<vorn::data_queue*>& queues, void* ctx,
                       vorn::task_opers& opers) {
  vorn::data_queue* queue = queues[0];
  auto* mine = static_cast<PurgeCounts*>(ctx);
  program::messageLoop<MsgIO>(
      pool, queue, vorn::FileLine{"..\\maskpurge", 160},
      program::overloaded{
          [&](FindFilesMsg& msg) { onFindFiles(pool, queue, mine, opers, msg); }},
      program::collect_failures(opers, queue, errors));
}

void MainTask::onFindFiles(vorn::mem_pool& pool, vorn::data_queue* queue, PurgeCounts* mine,
                           vorn::task_opers& opers, FindFilesMsg& msg) {
  // Chosen files go at once, on this thread: no message per file.
  program::walkDirectory<MsgIO, FindFilesMsg>(
      pool, queue, msg.path->range(), masks, sepCounts, vorn::dir_fields::all,
      [&](MsgIO&, const vorn::sh_ptr<vorn::text>& full, const vorn::dir_entry& entry) {
        purgeFile(pool, mine, opers, full, entry.size);
      });
}

void MainTask::purgeFile(vorn::mem_pool& pool, PurgeCounts* mine, vorn::task_opers& opers,
                         const vorn::sh_ptr<vorn::text>& path, std::uint64_t size) {
  vorn::file_identity chosen;
  if (outputIsFile && vorn::identifyPath(pool, path->range(), chosen) == 0 &&
      vorn::sameFile(chosen, output)) {
    vorn::file err(pool, 2);
    vorn::sh_ptr<vorn::text> line = vorn::newText(pool, path->range());
    line << ": not deleted, it is the file standard output writes to\n";
    program::writeReport(opers, err, *line);
    err.detach();
    return;
  }
  // A file removal: a directory never goes, a link goes as the link, and a
  // read-only file's attributes are never changed to make it go.
  vorn::removeFileOrThrow(pool, path->range());
  ++mine->files;
  mine->bytes += size;
  vorn::file out(pool, 1);
  vorn::sh_ptr<vorn::text> line = vorn::newText(pool, "");
  line->reserve(1024);
  line << *path << '\t' << size << '\n';
  // The file is gone and counted whether or not its line can be written.
  program::writeUnmixed(opers, out, *line);
  out.detach();
}

PurgeCounts MainTask::sumCounts() const {
  PurgeCounts total;
  for (const auto& record : counts.all()) {
    total.files += record->files;
    total.bytes += record->bytes;
  }
  return total;
}

}  // namespace maskpurge
