#include "convert"

#include <cstddef>
#include <cstring>

namespace linefix {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

// To LF alone, every CR LF loses its CR and nothing else changes: only the
// CRs need looking at, and the bytes never grow.
int crLfToLf(const char* in, const char* inEnd, char* out, int room) {
  const char* from = in;
  int sum = 0;
  bool changed = false;
  for (const char* p = in;;) {
    const char* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(inEnd - p)));
    if (cr == nullptr) break;
    p = cr + 1;
    if (p == inEnd || *p != '\n') continue;
    changed = true;
    if (cr - from > room - sum) return exceedsRoom;
    std::memcpy(out + sum, from, static_cast<std::size_t>(cr - from));
    sum += static_cast<int>(cr - from);
    from = p;
  }
  if (!changed) return unchangedInput;
  if (inEnd - from > room - sum) return exceedsRoom;
  std::memcpy(out + sum, from, static_cast<std::size_t>(inEnd - from));
  return sum + static_cast<int>(inEnd - from);
}

}  // namespace

int convertLines(const char* in, int n, line_ends ends, bool stripBlanks, char* out, int room) {
  const char* const inEnd = in + n;
  if (!stripBlanks) {
    if (ends == line_ends::keep) return unchangedInput;
    if (ends == line_ends::toLf) return crLfToLf(in, inEnd, out, room);
  }
  // Until the first change the converted bytes are the input's.
  bool changed = false;
  int sum = 0;
  for (const char* line = in; line < inEnd;) {
    const char* lf = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(inEnd - line)));
    const char* const end = lf != nullptr ? lf + 1 : inEnd;
    // The converted line is [line, keep) [runFrom, bodyEnd) newEnd: the
    // body with its line end converted and the blanks before its run of CR
    // and LF bytes taken out.
    const char* bodyEnd = end;
    const char* newEnd = "";
    int newEndSize = 0;
    if (lf != nullptr) {
      const bool crBefore = lf > line && lf[-1] == '\r';
      if (crBefore && ends == line_ends::toLf) {
        bodyEnd = lf - 1;
        newEnd = "\n";
        newEndSize = 1;
      } else if (!crBefore && ends == line_ends::toCrLf) {
        bodyEnd = lf;
        newEnd = "\r\n";
        newEndSize = 2;
      }
    }
    const char* runFrom = bodyEnd;
    const char* keep = bodyEnd;
    if (stripBlanks) {
      while (runFrom > line && isLineEnd(runFrom[-1])) --runFrom;
      keep = runFrom;
      while (keep > line && isBlank(keep[-1])) --keep;
    }
    const bool lineChanged = newEndSize != 0 || keep != runFrom;
    if (lineChanged && !changed) {
      changed = true;
      sum = static_cast<int>(line - in);
      if (sum > room) return exceedsRoom;
      std::memcpy(out, in, static_cast<std::size_t>(sum));
    }
    if (changed) {
      const int size = static_cast<int>((keep - line) + (bodyEnd - runFrom)) + newEndSize;
      if (size > room - sum) return exceedsRoom;
      std::memcpy(out + sum, line, static_cast<std::size_t>(keep - line));
      sum += static_cast<int>(keep - line);
      std::memcpy(out + sum, runFrom, static_cast<std::size_t>(bodyEnd - runFrom));
      sum += static_cast<int>(bodyEnd - runFrom);
      std::memcpy(out + sum, newEnd, static_cast<std::size_t>(newEndSize));
      sum += newEndSize;
    }
    line = end;
  }
  return changed ? sum : unchangedInput;
}

}  // namespace linefix
