#include <program/messages>

#include <program/output>

#include <vorn/file>

#include <cstddef>
#include <new>

namespace program {

bool report_failures::operator()(const vorn::sh_ptr<vorn::Exception>& failure) const {
  {
    vorn::file err(*pool_, 2);
    vorn::sh_ptr<vorn::text> chain = vorn::exceptionChainText(failure);
    vorn::sh_ptr<vorn::text> t = vorn::newText(*pool_, chain->range());
    t->append('\n');
    writeReport(*opers_, err, *t);
  }
  if (!closeQueue_) return true;
  queue_->setClosed(true);
  return false;
}

namespace {

struct write_arg {
  vorn::writable* to;
  const vorn::text* t;
};

void writeOutputText(void* arg) {
  auto* w = static_cast<write_arg*>(arg);
  writeOutput(*w->to, w->t->buf, w->t->length);
}

// Unlike writeOutputText, drops the result of the write, so a failed report is not recorded here.
void writeReportText(void* arg) {
  auto* w = static_cast<write_arg*>(arg);
  w->to->write(w->t->buf, w->t->length);
}

}  // namespace

void writeUnmixed(vorn::task_opers& opers, vorn::writable& to, const vorn::text& t) {
  // Lives on this stack: call has to run the function before it returns.
  write_arg arg{&to, &t};
  opers.call(writeOutputText, &arg);
}

void writeReport(vorn::task_opers& opers, vorn::writable& to, const vorn::text& t) {
  write_arg arg{&to, &t};
  opers.call(writeReportText, &arg);
}

// Two errors E and F leave a blank line between them, as each brings a line feed before and after.
void appendError(void* errorArg) {
  auto* arg = static_cast<ErrorArg*>(errorArg);
  vorn::text& target = **arg->target;
  target.append('\n');
  target.append(arg->message->range());
  target.append('\n');
}

bool collect_failures::operator()(const vorn::sh_ptr<vorn::Exception>& failure) const {
  ErrorArg arg{errors_, vorn::exceptionChainText(failure)};
  opers_->call(append_, &arg);
  queue_->setClosed(true);
  return false;
}

namespace {

// Blocks start on a page: the system copies file data into such a block
// markedly faster than into one a few bytes past a page's start.
constexpr std::align_val_t blockAlignment{4096};

}  // namespace

buffer_stock::~buffer_stock() {
  for (char* block : buffers) ::operator delete[](block, blockAlignment);
}

held_buffer::held_buffer(buffer_stock& stock) : stock_(&stock), block_(nullptr) {
  if (stock.buffers.empty()) {
    // Room for every buffer ever made, so that giving one back in the
    // destructor never allocates.
    stock.buffers.reserve(stock.buffers.capacity() + 1);
    block_ = static_cast<char*>(::operator new[](static_cast<std::size_t>(stock.bufSize), blockAlignment));
  } else {
    block_ = stock.buffers.back();
    stock.buffers.pop_back();
  }
}

held_buffer::~held_buffer() { stock_->buffers.push_back(block_); }

}  // namespace program
