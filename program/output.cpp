#include <program/output>

#include <vorn/ending>
#include <vorn/error>
#include <vorn/exception>
#include <vorn/text>

#include <cerrno>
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

void forgetOutputFailure() { failure = output_failure(); }

int reportOutputFailure(vorn::mem_pool& pool, vorn::writable& err, int code) {
  if (!failure.failed) return code;
  // The report a throwing write would have given.
  vorn::sh_ptr<vorn::Exception> e = vorn::newFileErrorException(
      pool, vorn::cannotWriteSite, "Can't write to file", failure.code,
      vorn::ch_range(failure.name.data(), failure.name.data() + failure.name.size()));
  vorn::sh_ptr<vorn::text> t = vorn::newText(pool, vorn::exceptionChainText(e)->range());
  t->append('\n');
  err.write(t->buf, t->length);
  return code == 0 ? 2 : code;
}

}  // namespace program
