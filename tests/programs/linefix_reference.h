// The conversion of linefix as a user describes it, written apart from the
// program's own, for the tests to hold it against.
#pragma once

#include <string>

namespace linefix_test {

// The conversion as a user describes it: split into lines after each LF;
// d puts CR LF where an LF has no CR before it, u turns the last CR of
// CR LF into nothing; e then drops the blanks just before the run of CR
// and LF bytes that ends each line.
inline std::string reference(const std::string& in, int mode, bool strip) {
  std::string out;
  std::size_t start = 0;
  while (start < in.size()) {
    std::size_t lf = in.find('\n', start);
    std::string line = in.substr(start, lf == std::string::npos ? std::string::npos : lf - start + 1);
    start = lf == std::string::npos ? in.size() : lf + 1;
    if (line.back() == '\n') {
      std::string body = line.substr(0, line.size() - 1);
      const bool cr = !body.empty() && body.back() == '\r';
      if (mode == 1 && !cr) body += '\r';
      if (mode == 2 && cr) body.pop_back();
      line = body + "\n";
    }
    if (strip) {
      std::size_t ends = line.size();
      while (ends > 0 && (line[ends - 1] == '\r' || line[ends - 1] == '\n')) --ends;
      std::size_t blanks = ends;
      while (blanks > 0 && (line[blanks - 1] == ' ' || line[blanks - 1] == '\t')) --blanks;
      line.erase(blanks, ends - blanks);
    }
    out += line;
  }
  return out;
}

}  // namespace linefix_test
