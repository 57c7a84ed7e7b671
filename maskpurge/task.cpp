#include "task"

#include <program/chosen_files>
#include <program/mask_walk>

#include <vorn/dir>
#include <vorn/exception>
#include <vorn/error>
#include <vorn/file>

namespace maskpurge {

MainTask::MainTask(const vorn::sh_ptr<vorn::text>& maskList)
    : pool_class(maskList.pool(), vorn::FileLine{"..\\maskpurge", 160}), pool(&maskList.pool()), start(*pool) {
  program::buildMaskList(maskList, masks, sepCounts);
  start.openRoot("");
}

MainTask::~MainTask() = default;

void MainTask::onFindFiles(vorn::mem_pool& pool, vorn::data_queue* queue, PurgeCounts* mine,
                           vorn::task_opers& opers, FindFilesMsg& msg) {
  // Chosen files go at once, on this thread: no message per file.
  program::walkDirectory<MsgIO, FindFilesMsg>(
      pool, queue, start, msg.path->range(), program::mask_chooser(masks, sepCounts), vorn::dir_fields::all,
      [&](MsgIO&, const vorn::sh_ptr<vorn::text>& full, const vorn::dir_entry& entry, const vorn::tree_dir& place) {
        purgeFile(pool, mine, opers, place, entry, full);
      });
}

void MainTask::purgeFile(vorn::mem_pool& pool, PurgeCounts* mine, vorn::task_opers& opers,
                         const vorn::tree_dir& place, const vorn::dir_entry& entry,
                         const vorn::sh_ptr<vorn::text>& path) {
  // The listing's own identity of the entry: no look at the file. Where the
  // listing gives none, the entry is asked.
  vorn::file_identity id{true, entry.device, entry.inode};
  if (entry.inode == 0) {
    vorn::file_status status;
    if (vorn::statusIn(place, entry.name->range(), status) == 0) id = status.id;
  }
  if (program::isOwnOutput(pool, id, path->range(), {&opers, "deleted"})) return;
  // A file removal: a directory never goes, a link goes as the link, and a
  // read-only file's attributes are never changed to make it go.
  if (entry.readOnly) vorn::throwCannotRemove(pool, path->range(), vorn::errorPermissionDenied);
  vorn::removeFileInOrThrow(pool, place, entry.name->range(), path->range());
  const std::uint64_t size = entry.size;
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
  for (const auto& record : records.all()) {
    total.files += record->files;
    total.bytes += record->bytes;
  }
  return total;
}

}  // namespace maskpurge
