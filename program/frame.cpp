#include <program/frame>
#include <program/messages>

#include <vorn/ending>
#include <vorn/error>
#include <vorn/file>
#include <vorn/mt_thread_pool>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace program {

namespace {

// The run's first output failure. Written under the pass's lock by the
// threads of a pass, or by main outside every pass; read by main.
struct output_failure {
  bool failed = false;
  int code = 0;
  std::string name;
};

output_failure failure;

void recordFailure(vorn::writable& to) {
  auto* f = dynamic_cast<vorn::file*>(&to);
  // A reader that went away ends the program quietly, as the signal would.
  if (f != nullptr && f->error == vorn::errnoToError(EPIPE)) vorn::endOnBrokenPipe();
  if (failure.failed) return;
  failure.failed = true;
  failure.code = f != nullptr && f->error != 0 ? f->error : vorn::errorUnknown;
  failure.name = f != nullptr ? std::string(f->name->buf, f->name->length) : std::string();
}

// One write, then the rest of a short one; the count written in all, or -1
// when a write failed or moved nothing.
template <class Write>
int writeWhole(Write&& write, const char* bytes, int n) {
  int done = write(bytes, n);
  while (done >= 0 && done < n) {
    const int more = write(bytes + done, n - done);
    if (more <= 0) return -1;
    done += more;
  }
  return done;
}

void prepareProcess() {
  // Before any other thread exists: they all leave the ending signals to the
  // thread that ends the program cleanly.
  vorn::takeEndingSignals();
  vorn::prepareStandardFiles();
  failure = output_failure();
  protectOutputs();
}

}  // namespace

int output_file::write(const void* buffer, int size) {
  const int n = writeWhole([this](const char* p, int k) { return vorn::file::write(p, k); },
                           static_cast<const char*>(buffer), size);
  if (n < 0) recordFailure(*this);
  return n;
}

bool writeOutput(vorn::writable& to, const char* bytes, int n) {
  if (writeWhole([&to](const char* p, int k) { return to.write(p, k); }, bytes, n) >= 0) return true;
  recordFailure(to);
  return false;
}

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

int frame::reportOutputFailure(int code) {
  if (!failure.failed) return code;
  // The report a throwing write would have given.
  vorn::sh_ptr<vorn::Exception> e = vorn::newFileErrorException(
      pool_, vorn::cannotWriteSite, "Can't write to file", failure.code,
      vorn::ch_range(failure.name.data(), failure.name.data() + failure.name.size()));
  vorn::sh_ptr<vorn::text> t = vorn::newText(pool_, vorn::exceptionChainText(e)->range());
  t->append('\n');
  err().write(t->buf, t->length);
  return code == 0 ? 2 : code;
}

namespace {

struct protected_output {
  bool known = false;
  vorn::file_identity id{};
  const char* name;
};

// Standard output's and standard error's files, asked before any thread of a
// pass exists and only read afterwards.
protected_output outputs[2] = {{false, {}, "standard output"}, {false, {}, "standard error"}};

// The failure that vorn::file::openOrThrow reports.
vorn::sh_ptr<vorn::Exception> cannotOpen(vorn::mem_pool& pool, const vorn::ch_range& path, int code) {
  return vorn::newFileErrorException(pool, vorn::cannotOpenSite, "Can't open file", code, path);
}

// The open of a chosen file never waits, and keepChosen closes at once what
// is not a regular file, whose reads would not wait anyway.
const int chosenFlags = vorn::file::noWaitFlag | vorn::file::regularOnlyFlag;

// After an open without waiting: keeps `in` open when it is a file to read.
bool keepChosen(vorn::file& in, const vorn::ch_range& path, vorn::task_opers* opers, vorn::file_status* status) {
  vorn::mem_pool& pool = *in.pool;
  vorn::file_status chosen;
  const int code = vorn::statusOf(in.fd, chosen);
  if (code != 0) {
    in.close();
    throw cannotOpen(pool, path, code);
  }
  if (!chosen.id.regular) {
    in.close();
    return false;
  }
  if (isOwnOutput(pool, chosen.id, path, "read", opers)) {
    in.close();
    return false;
  }
  if (status != nullptr) *status = chosen;
  return true;
}

// What a socket, or a device without its driver, gives: special files too.
bool isSpecialFileError(int code) {
  return code == vorn::errnoToError(ENXIO) || code == vorn::errnoToError(ENODEV);
}

}  // namespace

void protectOutputs() {
  for (int fd = 1; fd <= 2; ++fd) {
    protected_output& o = outputs[fd - 1];
    o.known = vorn::identifyFile(fd, o.id) == 0;
  }
}

bool isOwnOutput(vorn::mem_pool& pool, const vorn::file_identity& id, const vorn::ch_range& name,
                 const char* done, vorn::task_opers* opers) {
  for (const protected_output& o : outputs) {
    if (!o.known || !vorn::sameFile(id, o.id)) continue;
    vorn::sh_ptr<vorn::text> line = vorn::newText(pool, name);
    line << ": not " << done << ", it is the file " << o.name << " writes to\n";
    vorn::file err(pool, 2);
    if (opers != nullptr) {
      writeReport(*opers, err, *line);
    } else {
      err.write(line->buf, line->length);
    }
    return true;
  }
  return false;
}

bool openChosenFile(vorn::file& in, const vorn::ch_range& path, vorn::task_opers* opers) {
  if (!in.open(path, vorn::file::readOnly, chosenFlags)) {
    if (isSpecialFileError(in.error)) return false;
    throw cannotOpen(*in.pool, path, in.error);
  }
  return keepChosen(in, path, opers, nullptr);
}

bool openChosenFileIn(vorn::file& in, const vorn::tree_dir& dir, const vorn::ch_range& entry,
                      const vorn::ch_range& path, vorn::task_opers* opers, int flags, vorn::file_status* status) {
  if (!in.openIn(dir, entry, path, vorn::file::readOnly, chosenFlags | flags)) {
    if (isSpecialFileError(in.error)) return false;
    throw cannotOpen(*in.pool, path, in.error);
  }
  return keepChosen(in, path, opers, status);
}

const vorn::tree_dir* openFileToRewrite(vorn::file& in, const vorn::tree_dir& dir, vorn::tree_dir& elsewhere,
                                        vorn::sh_ptr<vorn::text>& entry, const vorn::ch_range& path,
                                        vorn::task_opers* opers, vorn::file_status& status) {
  const int flags = chosenFlags | vorn::file::noLinkFlag;
  if (in.openIn(dir, entry->range(), path, vorn::file::readOnly, flags)) {
    return keepChosen(in, path, opers, &status) ? &dir : nullptr;
  }
  if (isSpecialFileError(in.error)) return nullptr;
  // Held by a rewrite in place (of another of its names, in this run too):
  // waited for, as any reader would. Only a file gives that failure.
  if (vorn::isGuardRefusal(in.error) &&
      in.openIn(dir, entry->range(), path, vorn::file::readOnly, vorn::file::noLinkFlag)) {
    return keepChosen(in, path, opers, &status) ? &dir : nullptr;
  }
  if (!vorn::isLinkRefusal(in.error)) throw cannotOpen(*in.pool, path, in.error);
  // A link: the file it names is read and replaced, in its own directory.
  int code = elsewhere.openBelow(dir, "");
  if (code == 0) code = vorn::followLinksIn(elsewhere, entry);
  if (code != 0) throw cannotOpen(*in.pool, path, code);
  return openChosenFileIn(in, elsewhere, entry->range(), path, opers, vorn::file::noLinkFlag, &status) ? &elsewhere
                                                                                                     : nullptr;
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

void throwCollected(vorn::mem_pool& pool, const vorn::FileLine& at, const vorn::text& errors) {
  if (errors.length > 0) throw vorn::newExitMsgException(pool, at, errors.range(), 2);
}

vorn::sh_ptr<vorn::data_queue> makeQueue(vorn::mem_pool& pool) {
  return vorn::newDataQueue(pool, 10240);
}

}  // namespace program
