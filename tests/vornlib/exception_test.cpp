/*
 * Tests the library's exceptions, which are made in a pool and thrown as shared pointers. The
 * first exception of a chain is made from a pool, an outer one from its cause, whose pool it then
 * shares. toText renders one exception as a line, and exceptionChainText follows next from there
 * and joins the lines. The last tests turn a caught exception of any type, or the system's last
 * error, into a library exception.
 */
#include <vorn/exception>

#include <gtest/gtest.h>

#include "support/texts.h"

#include <stdexcept>
#include <string>

#include "win32/winapi"

namespace {

using vorn::ch_range;
using vorn::Exception;
using vorn::FileLine;
using vorn::sh_ptr;

using vorn_test::str;

// The fixture outlives the test body, so exceptions held in local variables are released before
// their pool goes.
class Exceptions : public testing::Test {
 protected:
  vorn::mem_pool pool{2048, 4};
};

TEST_F(Exceptions, EachClassRendersItsOneLine) {
  const FileLine at{"..\\..\\vornlib\\src\\file", 159};
  // A negative line number must be printed with its sign.
  const FileLine neg{"x.cpp", -7};
  const FileLine zero{"z", 0};
  struct Case {
    sh_ptr<Exception> e;
    const char* className;
    const char* line;
  };
  // Each line is the class name, the place in brackets, the fields of that class and the message
  // last. Quotes and line breaks in a message are not escaped, as the first case shows. The last
  // case keeps the blank after "message:" though the message is empty, and the blank that ends the
  // text of code 38.
  const Case cases[] = {
      {vorn::newException(pool, neg, "plain \"quoted\"\nsecond"), "vorn::Exception",
       "vorn::Exception [x.cpp:-7], message: plain \"quoted\"\nsecond"},
      {vorn::newErrorException(pool, zero, "Can't start thread", 6), "vorn::ErrorException",
       "vorn::ErrorException [z:0], errorCode=6:\"Resource unavailable, try again\", message: "
       "Can't start thread"},
      {vorn::newFileErrorException(pool, at, "Can't open file", 45, "a.txt"),
       "vorn::FileErrorException",
       "vorn::FileErrorException [..\\..\\vornlib\\src\\file:159], errorCode=45:\"No such file or "
       "directory\", fileName=\"a.txt\", message: Can't open file"},
      {vorn::newExitMsgException(pool, neg, "usage", 1), "vorn::ExitMsgException",
       "vorn::ExitMsgException [x.cpp:-7], exitCode=1, message: usage"},
      {vorn::newStdExternException(pool, zero, "bad", "std::logic_error"),
       "vorn::StdExternException",
       "vorn::StdExternException [z:0], typeName=\"std::logic_error\", message: bad"},
      {vorn::newUnknExternException(pool, zero, "Unknown exception"),
       "vorn::UnknExternException",
       "vorn::UnknExternException [z:0], typeName=\"unknown\", message: Unknown exception"},
      {vorn::newErrorException(pool, zero, "", 38), "vorn::ErrorException",
       "vorn::ErrorException [z:0], errorCode=38:\"Network is down \", message: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(str(c.e->className()), c.className);
    EXPECT_EQ(str(c.e->toText()), c.line);
    // Without a cause the chain is the single line, with no line break after it.
    EXPECT_EQ(str(vorn::exceptionChainText(c.e)), c.line);
  }
}

TEST_F(Exceptions, FieldsKeepWhatTheMakerWasGiven) {
  // Static because the exception keeps the pointer and not a copy: the characters must live as
  // long as the exception does.
  static const char site[] = "site";
  auto e = vorn::newFileErrorException(pool, FileLine{site, 12}, "msg", 2, "dir/b");
  auto* fe = dynamic_cast<vorn::FileErrorException*>(e.get());
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->file, site);  // the pointer itself is kept
  EXPECT_EQ(fe->line, 12);
  EXPECT_EQ(fe->errorCode, 2);
  EXPECT_EQ(str(fe->fileName), "dir/b");
  EXPECT_EQ(str(fe->message), "msg");
  EXPECT_EQ(fe->next.get(), nullptr);
  // Even a null next carries a pool.
  EXPECT_EQ(&fe->next.pool(), &pool);

  auto x = vorn::newExitMsgException(pool, FileLine{site, 1}, "m", 2);
  EXPECT_EQ(dynamic_cast<vorn::ExitMsgException&>(*x).exitCode, 2);
  auto u = vorn::newUnknExternException(pool, FileLine{site, 1}, "m");
  EXPECT_EQ(str(dynamic_cast<vorn::ExternException&>(*u).typeName), "unknown");
}

TEST_F(Exceptions, NextFormLivesInThePoolOfItsCause) {
  // Declared before the cause and the exceptions made from it, so it is destroyed after them.
  vorn::mem_pool other(2048, 4);
  auto cause = vorn::newException(other, FileLine{"inner", 2}, "cause");
  const FileLine at{"outer", 1};
  // None of these calls names a pool, so each can only take it from the cause. The fixture's own
  // pool would be the wrong answer.
  const sh_ptr<Exception> made[] = {
      vorn::newException(at, "m", cause),
      vorn::newErrorException(at, "m", 8, cause),
      vorn::newFileErrorException(at, "m", 8, "f", cause),
      vorn::newExitMsgException(at, "m", 2, cause),
      vorn::newStdExternException(at, "m", "t", cause),
      vorn::newUnknExternException(at, "m", cause),
  };
  for (const auto& e : made) {
    EXPECT_EQ(&e.pool(), &other);
    EXPECT_EQ(e->message->pool, &other);
    EXPECT_EQ(e->next.get(), cause.get());
    EXPECT_EQ(e->toText()->pool, &other);
  }
  // One reference is held here and one by the next of each of the six exceptions.
  EXPECT_EQ(cause.useCount(), 1 + 6);
}

TEST_F(Exceptions, ChainTextJoinsOneLinePerExceptionOutermostFirst) {
  // A chain is built from the inside out, since each maker needs its finished cause.
  auto inner = vorn::newException(pool, FileLine{"c", 3}, "deepest");
  auto middle = vorn::newErrorException(FileLine{"b", 2}, "middle", 45, inner);
  auto outer = vorn::newFileErrorException(FileLine{"a", 1}, "outer", 2, "p", middle);
  // Starting in the middle gives only what lies further in; an exception knows its cause but not
  // what was wrapped around it.
  EXPECT_EQ(str(vorn::exceptionChainText(middle)),
            str(middle->toText()) + "\n" + str(inner->toText()));
  EXPECT_EQ(str(vorn::exceptionChainText(outer)),
            "vorn::FileErrorException [a:1], errorCode=2:\"Permission denied\", fileName=\"p\", "
            "message: outer\n"
            "vorn::ErrorException [b:2], errorCode=45:\"No such file or directory\", message: "
            "middle\n"
            "vorn::Exception [c:3], message: deepest");
}

TEST_F(Exceptions, ChainTextOfANullPointerIsEmptyInItsPool) {
  // The null pointer still names a pool, and that is where the empty text is made.
  sh_ptr<Exception> none(pool, nullptr);
  auto t = vorn::exceptionChainText(none);
  EXPECT_EQ(t->length, 0);
  EXPECT_EQ(&t.pool(), &pool);
}

TEST_F(Exceptions, ThrownAndCaughtByValueSharesTheException) {
  // Declared outside the try block so that the handler can compare addresses after e itself is
  // gone.
  Exception* made = nullptr;
  try {
    auto e = vorn::newExitMsgException(pool, FileLine{"f", 1}, "m", 1);
    made = e.get();
    throw e;
  } catch (sh_ptr<Exception> caught) {
    EXPECT_EQ(caught.get(), made);
  }
}

TEST_F(Exceptions, CurrentExceptionKeepsALibraryExceptionUnchanged) {
  auto thrown = vorn::newException(pool, FileLine{"f", 1}, "m");
  vorn::mem_pool unused(2048, 4);
  try {
    throw thrown;
  } catch (...) {
    // The pool and the place passed here matter only when something has to be wrapped. A library
    // exception comes back as the same object, still in its first pool.
    auto e = vorn::currentException(unused, FileLine{"handler", 9});
    EXPECT_EQ(e.get(), thrown.get());
    EXPECT_EQ(&e.pool(), &pool);
  }
}

TEST_F(Exceptions, CurrentExceptionWrapsStandardAndForeignExceptions) {
  struct Case {
    void (*raise)();
    const char* line;
  };
  // A standard exception keeps its type name and its what() text. For any other type, such as the
  // int 42, the value is lost and fixed words take its place.
  const Case cases[] = {
      {[] { throw std::runtime_error("Not enough bytes in data_io"); },
       "vorn::StdExternException [handler:9], typeName=\"std::runtime_error\", message: Not "
       "enough bytes in data_io"},
      {[] { throw std::out_of_range("index"); },
       "vorn::StdExternException [handler:9], typeName=\"std::out_of_range\", message: index"},
      {[] { throw 42; },
       "vorn::UnknExternException [handler:9], typeName=\"unknown\", message: Unknown "
       "exception"},
  };
  for (const Case& c : cases) {
    try {
      // Raised inside the try so that currentException runs in the handler, while the exception is
      // still the current one.
      c.raise();
    } catch (...) {
      auto e = vorn::currentException(pool, FileLine{"handler", 9});
      EXPECT_EQ(&e.pool(), &pool);
      EXPECT_EQ(e->next.get(), nullptr);
      EXPECT_EQ(str(e->toText()), c.line);
    }
  }
}

#ifndef _WIN32
TEST_F(Exceptions, LastErrorExceptionShowsTheCodeAndItsText) {
  // This 2 is a Win32 code, not the library's 2, which means "Permission denied".
  SetLastError(2);
  auto e = unique::newLastErrorException(pool, FileLine{"dir", 5});
  EXPECT_EQ(str(e->className()), "vorn::Exception");
  EXPECT_EQ(str(e->toText()), "vorn::Exception [dir:5], message: 2: No such file or directory");
}
#endif

TEST_F(Exceptions, LastErrorMessageStartsWithTheCodeAndEndsWithoutALineEnd) {
  // 4000000000 does not fit a signed 32-bit number and would come out as -294967296 if printed as
  // one.
  for (unsigned long code : {0ul, 5ul, 18ul, 183ul, 4000000000ul}) {
    SetLastError(static_cast<DWORD>(code));
    auto e = unique::newLastErrorException(pool, FileLine{"dir", 5});
    std::string m = str(e->message);
    std::string prefix = std::to_string(code) + ": ";
    EXPECT_EQ(m.compare(0, prefix.size(), prefix), 0) << m;
    // Some text must follow the prefix even for a code the system does not know.
    EXPECT_GT(m.size(), prefix.size()) << m;
    // Win32 system messages usually end in a carriage return and line feed, which must be gone
    // here.
    EXPECT_NE(m.back(), '\n') << m;
    EXPECT_NE(m.back(), '\r') << m;
  }
}

}  // namespace
