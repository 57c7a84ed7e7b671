#include <program/frame>

#include <vorn/mt_thread_pool>

#include <climits>
#include <cstdlib>

namespace program {

frame::frame(std_files files) : pool_(2048, 4), order_(files), held_(pool_) {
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

vorn::sh_ptr<vorn::Exception> usageError(vorn::mem_pool& pool, const char* file, int line,
                                         const vorn::ch_range& message) {
  return vorn::newExitMsgException(pool, vorn::FileLine{file, line}, message, 1);
}

void throwUsage(vorn::mem_pool& pool, const usage_site& site, int line) {
  throw usageError(pool, site.file, line, site.usage);
}

int countOf(const char* s) {
  // strtol reads what atoi reads; only its overflow is made explicit, so that
  // a huge count can never wrap into the accepted range.
  long value = std::strtol(s, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

char** parseThreadOption(vorn::mem_pool& pool, char** argv, const usage_site& site,
                         const thread_option_lines& lines, int& threads) {
  char** arg = argv + 1;
  if (*arg == nullptr) throwUsage(pool, site, lines.noArgument);
  const char* first = *arg;
  if (first[0] == '-' && first[1] == 'n' && first[2] == 't') {
    int n = countOf(first + 3);
    if (n < 1 || n > 100) {
      throw usageError(pool, site.file, lines.range, "-ntN must be between -nt1 and -nt100");
    }
    threads = n;
    ++arg;
    if (*arg == nullptr) throwUsage(pool, site, lines.nothingAfter);
  }
  return arg;
}

vorn::sh_ptr<vorn::thread_pool> makeThreadPool(vorn::mem_pool& pool, int threads) {
  if (threads > 1) return vorn::newMtThreadPool(pool, threads - 1);
  return vorn::newStThreadPool(pool);
}

vorn::sh_ptr<vorn::data_queue> makeQueue(vorn::mem_pool& pool) {
  return vorn::newDataQueue(pool, 10240);
}

}  // namespace program
