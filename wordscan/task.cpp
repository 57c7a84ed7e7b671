#include "task"

#include <program/chosen_files>
#include <program/mask_walk>

#include <vorn/exception>
#include <vorn/file>

#include <cstring>
#include <optional>

namespace wordscan {

namespace {

void put(vorn::text& t, const vorn::ch_range& r) {
  std::memcpy(t.buf + t.length, r.begin, static_cast<size_t>(r.length()));
  t.length += r.length();
}

}  // namespace

scan_state::scan_state(vorn::mem_pool& pool, vorn::task_opers& opers, int batchSize)
    : opers_(&opers),
      batchSize_(batchSize),
      out_(pool, 1),
      batch_(vorn::newText(pool, "")),
      read_(vorn::newText(pool, "")) {
  batch_->reserve(batchSize_);
  read_->reserve(readSize);
}

scan_state::~scan_state() { out_.detach(); }

void scan_state::add(const vorn::ch_range& path, std::int64_t number, const vorn::ch_range& line) {
  char digits[vorn::decimalRoom];
  const vorn::ch_range num(digits, vorn::putDecimal(digits, static_cast<long long>(number)));
  const long need = static_cast<long>(path.length()) + num.length() + line.length() + 3;
  vorn::text& b = *batch_;
  if (b.length + need > batchSize_) flush();
  vorn::text* to = &b;
  vorn::sh_ptr<vorn::text> alone(*b.pool);
  if (need > batchSize_) {
    // A line longer than the batch still leaves in one write of its own.
    alone = vorn::newText(*b.pool, "");
    alone->reserve(static_cast<int>(need));
    to = alone.get();
  }
  put(*to, path);
  to->buf[to->length++] = ':';
  put(*to, num);
  to->buf[to->length++] = ':';
  put(*to, line);
  to->buf[to->length++] = '\n';
  if (to != &b) program::writeUnmixed(*opers_, out_, *to);
}

void scan_state::flush() {
  if (batch_->length == 0) return;
  program::writeUnmixed(*opers_, out_, *batch_);
  batch_->length = 0;
}

MainTask::MainTask(bool stopOnError, const vorn::sh_ptr<vorn::text>& word,
                   const vorn::sh_ptr<vorn::text>& maskText, int threads)
    : stopOnError(stopOnError),
      word(word),
      mask(word.pool(), maskText->range()),
      finder(word->range()),
      batchSize(threads == 1 ? 1 << 20 : 1 << 24),
      start(word.pool()) {
  start.openRoot("");
}

MainTask::~MainTask() = default;

void MainTask::process(vorn::mem_pool& pool, std::vector<vorn::data_queue*>& queues, void*,
                       vorn::task_opers& opers) {
  vorn::data_queue* queue = queues[0];
  // Made by the first file this thread scans, so that a failure to make it
  // is reported like any other.
  std::optional<scan_state> state;
  program::messageLoop<MsgIO>(
      pool, queue, vorn::FileLine{"..\\wordscan", 110},
      program::overloaded{
          [&](FindFilesMsg& msg) { onFindFiles(pool, queue, msg); },
          [&](ScanFileMsg& msg) {
            if (!state) state.emplace(pool, opers, batchSize);
            onScanFile(pool, queue, opers, *state, msg);
          }},
      // Without -s a failed message is dropped and the run goes on.
      program::report_failures(opers, pool, queue, stopOnError));
}

void MainTask::onFindFiles(vorn::mem_pool& pool, vorn::data_queue* queue, FindFilesMsg& msg) {
  // Every directory is walked; the mask picks files by their own name. The
  // walk reads no size, so the listing needs not find one.
  program::walkDirectory<MsgIO, FindFilesMsg>(
      pool, queue, start, msg.path->range(),
      [&](const vorn::dir_entry& entry, const vorn::ch_range&) { return mask.match(entry.name->range()); },
      vorn::dir_fields::namesAndTypes,
      [](MsgIO& io, const vorn::sh_ptr<vorn::text>& full, const vorn::dir_entry& entry,
         const vorn::tree_dir& place) {
        if (!program::isSpecialEntry(entry, place)) io.put(ScanFileMsg(full));
      });
}

void MainTask::onScanFile(vorn::mem_pool& pool, vorn::data_queue*, vorn::task_opers& opers,
                          scan_state& state, ScanFileMsg& msg) {
  vorn::file in(pool);
  // A FIFO, a device or the program's own output is not read.
  if (!program::openChosenFile(in, msg.path->range(), &opers)) return;
  vorn::sh_ptr<vorn::text> carry = vorn::newText(pool, "");
  const vorn::ch_range path = msg.path->range();
  try {
    // A read error ends the file like its end: the lines before it stand.
    scanHits(in, state.readBuffer(), scan_state::readSize, carry, finder,
             [&](std::int64_t number, const vorn::ch_range& line) { state.add(path, number, line); });
  } catch (...) {
    // The lines found before a failure leave before its report.
    state.flush();
    throw;
  }
  state.flush();
}

}  // namespace wordscan
