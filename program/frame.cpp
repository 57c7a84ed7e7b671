/*
 * Prepares the process and its standard files for a run, and turns the exception that ended it
 * into output and an exit code. The constructor prepares the process before it opens a file, and
 * reportHeld works from the exception in held_. The free functions supply the thread pool, the
 * queue and the exception for collected errors.
 */
#include <program/frame>

#include <program/chosen_files>
#include <program/output>

#include <vorn/ending>
#include <vorn/error>
#include <vorn/file>
#include <vorn/mt_thread_pool>

namespace program {

namespace {

void prepareProcess() {
  // Before any other thread exists: they all leave the ending signals to the
  // thread that ends the program cleanly.
  vorn::takeEndingSignals();
  vorn::prepareStandardFiles();
  // The recorded failure and the protected outputs are process-wide, so each new frame sets both
  // afresh.
  forgetOutputFailure();
  protectOutputs();
}

}  // namespace

frame::frame(std_files files) : pool_(2048, 4), order_(files), held_(pool_) {
  prepareProcess();
  if (files == std_files::inOutErr) {
    in_.emplace(pool_, 0);
    out_.emplace(pool_, 1);
    err_.emplace(pool_, 2);
  } else {
    err_.emplace(pool_, 2);
    out_.emplace(pool_, 1);
  }
}

frame::~frame() {
  held_ = vorn::sh_ptr<vorn::Exception>(pool_);
  // The files go in the reverse of the order the constructor opened them in.
  if (order_ == std_files::inOutErr) {
    err_.reset();
    out_.reset();
    in_.reset();
  } else {
    out_.reset();
    err_.reset();
  }
}

int frame::reportHeld() {
  if (auto* exit = dynamic_cast<vorn::ExitMsgException*>(held_.get())) {
    // An empty message prints nothing, not even the newline, but its exit code still counts.
    if (exit->message->length > 0) {
      vorn::sh_ptr<vorn::text> t = vorn::newText(pool_, exit->message->range());
      t->append('\n');
      vorn::file& to = exit->exitCode == 0 ? out() : err();
      to.write(t->buf, t->length);
    }
    return exit->exitCode;
  }
  vorn::sh_ptr<vorn::text> chain = vorn::exceptionChainText(held_);
  vorn::sh_ptr<vorn::text> t = vorn::newText(pool_, chain->range());
  t->append('\n');
  err().write(t->buf, t->length);
  return 2;
}

vorn::sh_ptr<vorn::thread_pool> makeThreadPool(vorn::mem_pool& pool, int threads) {
  // Asks for one fewer than threads: 4 gives 3.
  if (threads > 1) return vorn::newMtThreadPool(pool, threads - 1);
  return vorn::newStThreadPool(pool);
}

void throwCollected(vorn::mem_pool& pool, const vorn::FileLine& at, const vorn::text& errors) {
  // Returns normally when nothing was collected.
  if (errors.length > 0) throw vorn::newExitMsgException(pool, at, errors.range(), 2);
}

vorn::sh_ptr<vorn::data_queue> makeQueue(vorn::mem_pool& pool) {
  return vorn::newDataQueue(pool, 10240);
}

}  // namespace program
