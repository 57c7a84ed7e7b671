/*
 * Builds exception objects in a memory pool, each with a source location, a message and a link to
 * its cause, and turns them into text. The makers take the pool from the cause, so even a null
 * cause must carry one; the overloads with a pool argument wrap a null pointer for that and
 * forward. The toText methods start from head(), which leaves its bracket open for them to close,
 * and exceptionChainText joins the texts along next. Foreign exceptions come in through
 * currentException, called from inside a handler, and failed Windows calls through
 * newLastErrorException.
 */
#include <vorn/exception>

#include <vorn/error>
#include <vorn/mem_pool>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#if defined(__GNUC__) || defined(__clang__)
#include <cxxabi.h>
#endif

#include "win32/winapi"

namespace vorn {

namespace {

sh_ptr<text> textIn(mem_pool& pool, const char* s) { return newText(pool, ch_range(s)); }

void appendQuoted(sh_ptr<text>& t, const ch_range& r) { t << '"' << r << '"'; }

}  // namespace

// ---- Exception ----

Exception::Exception(const FileLine& at, const ch_range& message_, sh_ptr<Exception> next_)
    : file(at.file), line(at.line), message(newText(next_.pool(), message_)), next(next_) {}

Exception::~Exception() = default;

// The derived classes repeat this line because destroySelf is handed this with the static type of
// the class it is written in; a new class with fields of its own needs its own copy.
void Exception::destroy(mem_pool& pool) { destroySelf(this, pool); }

sh_ptr<text> Exception::className() const { return textIn(message.pool(), "vorn::Exception"); }

sh_ptr<text> Exception::head() const {
  sh_ptr<text> name = className();
  sh_ptr<text> t = newText(message.pool(), name->range());
  t->reserve(1024);
  t << " [" << file << ':' << line;
  return t;
}

sh_ptr<text> Exception::toText() const {
  sh_ptr<text> t = head();
  t << "], message: " << message->range();
  return t;
}

// ---- ErrorException ----

ErrorException::ErrorException(const FileLine& at, const ch_range& message_, int errorCode_,
                               sh_ptr<Exception> next_)
    : Exception(at, message_, next_), errorCode(errorCode_) {}

void ErrorException::destroy(mem_pool& pool) { destroySelf(this, pool); }

sh_ptr<text> ErrorException::className() const {
  return textIn(message.pool(), "vorn::ErrorException");
}

// Only the number is stored; its wording is looked up whenever the text is made.
sh_ptr<text> ErrorException::toText() const {
  sh_ptr<text> t = head();
  t << "], errorCode=" << errorCode << ':';
  // The text from errorText is a temporary that lives until the end of this statement, long enough
  // for its range to be read.
  appendQuoted(t, errorText(message.pool(), errorCode)->range());
  t << ", message: " << message->range();
  return t;
}

// ---- FileErrorException ----

FileErrorException::FileErrorException(const FileLine& at, const ch_range& message_, int errorCode_,
                                       const ch_range& fileName_, sh_ptr<Exception> next_)
    : ErrorException(at, message_, errorCode_, next_), fileName(newText(next_.pool(), fileName_)) {}

FileErrorException::~FileErrorException() = default;

void FileErrorException::destroy(mem_pool& pool) { destroySelf(this, pool); }

sh_ptr<text> FileErrorException::className() const {
  return textIn(message.pool(), "vorn::FileErrorException");
}

// Repeats the parts of ErrorException::toText instead of calling it, since the file name goes
// between the error code and the message.
sh_ptr<text> FileErrorException::toText() const {
  sh_ptr<text> t = head();
  t << "], errorCode=" << errorCode << ':';
  appendQuoted(t, errorText(message.pool(), errorCode)->range());
  t << ", fileName=";
  appendQuoted(t, fileName->range());
  t << ", message: " << message->range();
  return t;
}

// ---- MsgException, ExitMsgException ----

MsgException::MsgException(const FileLine& at, const ch_range& message_, sh_ptr<Exception> next_)
    : Exception(at, message_, next_) {}

ExitMsgException::ExitMsgException(const FileLine& at, const ch_range& message_, int exitCode_,
                                   sh_ptr<Exception> next_)
    : MsgException(at, message_, next_), exitCode(exitCode_) {}

void ExitMsgException::destroy(mem_pool& pool) { destroySelf(this, pool); }

sh_ptr<text> ExitMsgException::className() const {
  return textIn(message.pool(), "vorn::ExitMsgException");
}

sh_ptr<text> ExitMsgException::toText() const {
  sh_ptr<text> t = head();
  t << "], exitCode=" << exitCode << ", message: " << message->range();
  return t;
}

// ---- ExternException and its two kinds ----

ExternException::ExternException(const FileLine& at, const ch_range& message_,
                                 const ch_range& typeName_, sh_ptr<Exception> next_)
    : Exception(at, message_, next_), typeName(newText(next_.pool(), typeName_)) {}

ExternException::~ExternException() = default;

// Serves both kinds below: they differ in className and in the typeName given to the constructor,
// which for UnknExternException is the fixed word "unknown".
sh_ptr<text> ExternException::toText() const {
  sh_ptr<text> t = head();
  t << "], typeName=";
  appendQuoted(t, typeName->range());
  t << ", message: " << message->range();
  return t;
}

StdExternException::StdExternException(const FileLine& at, const ch_range& message_,
                                       const ch_range& typeName_, sh_ptr<Exception> next_)
    : ExternException(at, message_, typeName_, next_) {}

void StdExternException::destroy(mem_pool& pool) { destroySelf(this, pool); }

sh_ptr<text> StdExternException::className() const {
  return textIn(message.pool(), "vorn::StdExternException");
}

UnknExternException::UnknExternException(const FileLine& at, const ch_range& message_,
                                         sh_ptr<Exception> next_)
    : ExternException(at, message_, ch_range("unknown"), next_) {}

void UnknExternException::destroy(mem_pool& pool) { destroySelf(this, pool); }

sh_ptr<text> UnknExternException::className() const {
  return textIn(message.pool(), "vorn::UnknExternException");
}

// ---- makers ----

namespace {

// A null pointer that still knows its pool. The makers and the constructors call pool() on it, so
// the pool has to be there although the cause is not.
sh_ptr<Exception> noCause(mem_pool& pool) { return sh_ptr<Exception>(pool, nullptr); }

}  // namespace

// The new exception lives in the same pool as its cause.
sh_ptr<Exception> newException(const FileLine& at, const ch_range& message,
                               sh_ptr<Exception> next) {
  mem_pool& pool = next.pool();
  return makeInPool<Exception, Exception>(pool, at, message, next);
}

sh_ptr<Exception> newException(mem_pool& pool, const FileLine& at, const ch_range& message) {
  return newException(at, message, noCause(pool));
}

// The first type given to makeInPool is the class to build, the second the one the returned
// pointer refers to. Handlers match the static type thrown, so with sh_ptr<Exception> for every
// kind a single catch clause, as in currentException, gets them all.
sh_ptr<Exception> newErrorException(const FileLine& at, const ch_range& message, int errorCode,
                                    sh_ptr<Exception> next) {
  mem_pool& pool = next.pool();
  return makeInPool<ErrorException, Exception>(pool, at, message, errorCode, next);
}

sh_ptr<Exception> newErrorException(mem_pool& pool, const FileLine& at, const ch_range& message,
                                    int errorCode) {
  return newErrorException(at, message, errorCode, noCause(pool));
}

sh_ptr<Exception> newFileErrorException(const FileLine& at, const ch_range& message, int errorCode,
                                        const ch_range& fileName, sh_ptr<Exception> next) {
  mem_pool& pool = next.pool();
  return makeInPool<FileErrorException, Exception>(pool, at, message, errorCode, fileName, next);
}

sh_ptr<Exception> newFileErrorException(mem_pool& pool, const FileLine& at, const ch_range& message,
                                        int errorCode, const ch_range& fileName) {
  return newFileErrorException(at, message, errorCode, fileName, noCause(pool));
}

sh_ptr<Exception> newExitMsgException(const FileLine& at, const ch_range& message, int exitCode,
                                      sh_ptr<Exception> next) {
  mem_pool& pool = next.pool();
  return makeInPool<ExitMsgException, Exception>(pool, at, message, exitCode, next);
}

sh_ptr<Exception> newExitMsgException(mem_pool& pool, const FileLine& at, const ch_range& message,
                                      int exitCode) {
  return newExitMsgException(at, message, exitCode, noCause(pool));
}

sh_ptr<Exception> newStdExternException(const FileLine& at, const ch_range& message,
                                        const ch_range& typeName, sh_ptr<Exception> next) {
  mem_pool& pool = next.pool();
  return makeInPool<StdExternException, Exception>(pool, at, message, typeName, next);
}

sh_ptr<Exception> newStdExternException(mem_pool& pool, const FileLine& at, const ch_range& message,
                                        const ch_range& typeName) {
  return newStdExternException(at, message, typeName, noCause(pool));
}

sh_ptr<Exception> newUnknExternException(const FileLine& at, const ch_range& message,
                                         sh_ptr<Exception> next) {
  mem_pool& pool = next.pool();
  return makeInPool<UnknExternException, Exception>(pool, at, message, next);
}

sh_ptr<Exception> newUnknExternException(mem_pool& pool, const FileLine& at,
                                         const ch_range& message) {
  return newUnknExternException(at, message, noCause(pool));
}

// ---- chain text and the exception in flight ----

sh_ptr<text> exceptionChainText(const sh_ptr<Exception>& e) {
  // A null e gives an empty text, not a null one, and its pool is needed even then.
  sh_ptr<text> t = newText(e.pool(), ch_range(""));
  if (!e.get()) return t;
  t->reserve(1024);
  t << e->toText()->range();
  // The first text is written before the loop, so line breaks fall only between entries: three
  // exceptions give two breaks and none at the end. Plain pointers suffice here, as e holds the
  // first exception and each one holds the next.
  for (const Exception* cur = e->next.get(); cur; cur = cur->next.get())
    t << '\n' << cur->toText()->range();
  return t;
}

namespace {

// The run-time type name of a standard exception, demangled where the compiler mangles.
sh_ptr<text> typeNameOf(mem_pool& pool, const std::type_info& type) {
#if defined(__GNUC__) || defined(__clang__)
  int status = 0;
  // With no buffer passed in, the result is allocated with malloc and has to be given back with
  // free, after the text has been made from it.
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status == 0 && demangled) {
    sh_ptr<text> t = textIn(pool, demangled);
    std::free(demangled);
    return t;
  }
  // The pointer is normally null here, which free accepts; the mangled name then serves as the
  // result.
  std::free(demangled);
  return textIn(pool, type.name());
#else
  // This compiler's names carry the kind of the class in front.
  const char* name = type.name();
  // The blank is part of the comparison, so "class app::Error" becomes "app::Error" while
  // "classic::Error" stays whole. Only the front is cut: such words inside template arguments
  // remain.
  if (std::strncmp(name, "class ", 6) == 0)
    name += 6;
  else if (std::strncmp(name, "struct ", 7) == 0)
    name += 7;
  return textIn(pool, name);
#endif
}

}  // namespace

// Rethrows the exception being handled to sort it by type. Without one in flight, the bare throw
// ends the program through std::terminate.
sh_ptr<Exception> currentException(mem_pool& pool, const FileLine& at) {
  try {
    throw;
  } catch (const sh_ptr<Exception>& e) {
    // One of our own is handed back as it is, with its own location and causes; pool and at go
    // unused.
    return e;
  } catch (const std::exception& e) {
    // Through a reference to a polymorphic class typeid gives the dynamic type, so a
    // std::runtime_error is reported as that and not as std::exception.
    sh_ptr<text> type = typeNameOf(pool, typeid(e));
    return newStdExternException(pool, at, ch_range(e.what()), type->range());
  } catch (...) {
    // Reached for values such as a thrown int, about which nothing can be asked.
    return newUnknExternException(pool, at, ch_range("Unknown exception"));
  }
}

}  // namespace vorn

namespace unique {

vorn::sh_ptr<vorn::Exception> newLastErrorException(vorn::mem_pool& pool,
                                                    const vorn::FileLine& at) {
  // Read before anything else, because the calls below may overwrite the thread's last error.
  DWORD code = GetLastError();
  LPSTR systemText = nullptr;
  // With the allocate flag the function stores a buffer address through this argument instead of
  // filling a buffer, hence the cast of a pointer to a pointer.
  DWORD n =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code,
                     LANG_USER_DEFAULT, reinterpret_cast<LPSTR>(&systemText), 0, nullptr);
  vorn::sh_ptr<vorn::text> message = vorn::newText(pool, vorn::ch_range(""));
  message->reserve(1024);
  message << static_cast<unsigned long>(code) << ": ";
  // n counts the characters without the final null, and 0 means failure. The number stands in
  // front either way, so a code without a system text can still be looked up.
  if (n != 0 && systemText)
    message << vorn::ch_range(systemText, systemText + n);
  else
    message << "Unknown error";
  // The system allocated this buffer, so LocalFree must release it, once its content is in
  // message.
  if (systemText) LocalFree(systemText);
  // System texts usually end in a line break: "5: Access is denied." followed by CR and LF loses
  // those two characters, so the message fits into a line of toText.
  while (message->length > 0 &&
         (message->buf[message->length - 1] == '\r' || message->buf[message->length - 1] == '\n'))
    message->resize(message->length - 1);
  // The result is a plain Exception without an errorCode field; the code survives only as the
  // number at the start of the message.
  return vorn::newException(pool, at, message->range());
}

}  // namespace unique
