#include <program/frame>
#include <program/messages>

#include <vorn/error>
#include <vorn/file>
#include <vorn/mt_thread_pool>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace program {

namespace {

const char* const fileSite = "..\\..\\vornlib\\src\\file";

// The run's first output failure. Written under the pass's lock by the
// threads of a pass, or by main outside every pass; read by main.
struct output_failure {
  bool failed = false;
  int code = 0;
  std::string name;
};

output_failure failure;

void recordFailure(vorn::writable& to) {
  if (failure.failed) return;
  failure.failed = true;
  auto* f = dynamic_cast<vorn::file*>(&to);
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

#ifndef _WIN32
// A signal that ends the program first takes away the new files of the
// replacements in flight, so that no partial file stays behind.
void endBySignal(int sig) {
  vorn::file_replacement::removeAllInFlight();
  ::raise(sig);  // the default action again, once this handler returns
}
#endif

void prepareProcess() {
#ifndef _WIN32
  std::signal(SIGXFSZ, SIG_IGN);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) {
    struct sigaction was {};
    // A signal the program was started to ignore (nohup) stays ignored.
    if (::sigaction(sig, nullptr, &was) != 0 || was.sa_handler != SIG_DFL) continue;
    struct sigaction to {};
    to.sa_handler = endBySignal;
    sigemptyset(&to.sa_mask);
    to.sa_flags = SA_RESETHAND;
    ::sigaction(sig, &to, nullptr);
  }
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is fd itself. Open the wrong way round, so that
    // using it fails as it did while closed: reading standard input, and
    // writing standard output or error.
    const int null = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (null != -1 && null != fd) ::close(null);
  }
#endif
  failure = output_failure();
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
      pool_, vorn::FileLine{fileSite, 216}, "Can't write to file", failure.code,
      vorn::ch_range(failure.name.data(), failure.name.data() + failure.name.size()));
  vorn::sh_ptr<vorn::text> t = vorn::newText(pool_, vorn::exceptionChainText(e)->range());
  t->append('\n');
  err().write(t->buf, t->length);
  return code == 0 ? 2 : code;
}

namespace {

void sayOwnOutput(vorn::mem_pool& pool, const vorn::ch_range& path, const char* done, vorn::task_opers* opers) {
  vorn::sh_ptr<vorn::text> line = vorn::newText(pool, path);
  line << ": not " << done << ", it is the file standard output writes to\n";
  vorn::file err(pool, 2);
  if (opers != nullptr) {
    writeReport(*opers, err, *line);
  } else {
    err.write(line->buf, line->length);
  }
}

// output: standard output's identity, or null to ask for it when needed.
bool openChosen(vorn::file& in, const vorn::ch_range& path, vorn::task_opers* opers,
                const output_identity* output) {
  vorn::mem_pool& pool = *in.pool;
  // The failure that vorn::file::openOrThrow reports.
  auto cannotOpen = [&](int code) {
    return vorn::newFileErrorException(pool, vorn::FileLine{fileSite, 159}, "Can't open file",
                                       code, path);
  };
  if (!in.open(path, vorn::file::readOnly, vorn::file::noWaitFlag)) {
    // What a socket, or a device without its driver, gives: special files too.
    if (in.error == vorn::errnoToError(ENXIO) || in.error == vorn::errnoToError(ENODEV)) {
      return false;
    }
    throw cannotOpen(in.error);
  }
  vorn::file_identity chosen;
  const int code = vorn::identifyFile(in.fd, chosen);
  if (code != 0) {
    in.close();
    throw cannotOpen(code);
  }
  if (!chosen.regular) {
    in.close();
    return false;
  }
  const output_identity asked = output != nullptr ? output_identity() : identifyOutput();
  const output_identity& out = output != nullptr ? *output : asked;
  if (!out.known || !vorn::sameFile(chosen, out.id)) return true;
  in.close();
  sayOwnOutput(pool, path, "read", opers);
  return false;
}

}  // namespace

output_identity identifyOutput() {
  output_identity output;
  output.known = vorn::identifyFile(1, output.id) == 0;
  return output;
}

bool openChosenFile(vorn::file& in, const vorn::ch_range& path, vorn::task_opers* opers) {
  return openChosen(in, path, opers, nullptr);
}

bool openChosenFile(vorn::file& in, const vorn::ch_range& path, vorn::task_opers* opers,
                    const output_identity& output) {
  return openChosen(in, path, opers, &output);
}

bool isOwnOutput(vorn::mem_pool& pool, const vorn::ch_range& file, const vorn::ch_range& name,
                 const char* done, vorn::task_opers* opers) {
  vorn::file_identity target, output;
  if (vorn::identifyPath(pool, file, target) != 0 || vorn::identifyFile(1, output) != 0 ||
      !vorn::sameFile(target, output)) {
    return false;
  }
  sayOwnOutput(pool, name, done, opers);
  return true;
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
