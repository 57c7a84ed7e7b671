#include "check"

#include <cstring>

namespace lineaudit {

line_check::line_check(bool dos, const vorn::sh_ptr<vorn::text>& path,
                       const vorn::sh_ptr<vorn::text>& report)
    : dos_(dos), path_(path), report_(report) {}

const char* line_check::feed(const char* p, const char* end, int reportLimit) {
  while (p < end) {
    const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (lf == nullptr) {
      take(p, end);
      return end;
    }
    take(p, lf);
    endLine(true);
    p = lf + 1;
    if (report_->length >= reportLimit) break;
  }
  return p;
}

void line_check::finish() {
  // A last line exists only when bytes follow the last LF.
  if (length_ > 0) endLine(false);
}

void line_check::take(const char* p, const char* end) {
  const long n = end - p;
  if (n == 0) return;
  if (!tab_) tab_ = std::memchr(p, '\t', static_cast<std::size_t>(n)) != nullptr;
  if (n >= 2) {
    beforeLast_ = end[-2];
  } else {
    beforeLast_ = last_;
  }
  last_ = end[-1];
  length_ += n;
}

void line_check::finding(const char* what) {
  report_ << *path_ << ':' << number_ << what;
}

void line_check::endLine(bool lf) {
  long length = length_;
  char last = last_;
  if (lf) {
    // A CR right before the LF belongs to the line end; any other CR, and
    // one at the end of a last line without LF, is a byte of the line.
    if (length > 0 && last == '\r') {
      if (!dos_) finding(":dos\n");
      --length;
      last = beforeLast_;
    } else if (dos_) {
      finding(":unix\n");
    }
  }
  if (tab_) finding(":tab\n");
  if (length > 80) report_ << *path_ << ':' << number_ << ":long " << length << '\n';
  if (length > 0 && last == ' ') finding(":ending space\n");
  ++number_;
  length_ = 0;
  tab_ = false;
  last_ = beforeLast_ = 0;
}

}  // namespace lineaudit
