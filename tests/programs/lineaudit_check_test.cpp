// The line check of lineaudit against a plain reference that splits the
// whole input into lines first: random inputs of every line shape, cut into
// random pieces, with every byte scan the processor has, in both modes, with
// and without a report limit.
#include <lineaudit/check>

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

namespace {

// One line of the input as the reference sees it: the findings it gives and
// the offset of its LF (-1 for a last line without LF).
struct ref_line {
  long lf;
  std::string findings;
};

std::vector<ref_line> referenceLines(const std::string& input, bool dos, const std::string& path) {
  std::vector<ref_line> lines;
  std::size_t start = 0;
  long number = 1;
  while (start < input.size()) {
    const std::size_t lf = input.find('\n', start);
    std::string line = input.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    std::string out;
    auto add = [&](const std::string& what) { out += path + ":" + std::to_string(number) + ":" + what + "\n"; };
    if (lf != std::string::npos) {
      const bool crlf = !line.empty() && line.back() == '\r';
      if (crlf) line.pop_back();
      if (crlf && !dos) add("dos");
      if (!crlf && dos) add("unix");
    }
    if (line.find('\t') != std::string::npos) add("tab");
    if (line.size() > 80) add("long " + std::to_string(line.size()));
    if (!line.empty() && line.back() == ' ') add("ending space");
    lines.push_back({lf == std::string::npos ? -1L : static_cast<long>(lf), out});
    ++number;
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return lines;
}

// Lines of lengths around the places where the check may go wrong (block
// edges at 64 bytes, the limit at 80, long lines across the read buffer),
// most of them clean and some full of the bytes it looks for, ending in LF,
// CR LF, CR CR LF, a blank or a tab before the end, or nothing at the very
// end.
std::string randomInput(std::mt19937& rng, bool huge) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const int lengths[] = {0, 1, 2, 3, 61, 62, 63, 64, 65, 66, 78, 79, 80, 81, 82, 127, 128, 129};
  std::string s;
  const int count = 1 + pick(huge ? 6 : 40);
  for (int n = 0; n < count; ++n) {
    int length = pick(4) == 0 ? pick(200) : lengths[pick(sizeof lengths / sizeof *lengths)];
    if (huge && pick(3) == 0) length = 60000 + pick(140000);
    // Most lines hold letters and blanks only; some a tab, CR or LF too.
    const int special = pick(3) == 0 ? 8 : 0;
    std::string line;
    for (int k = 0; k < length; ++k) line += "aaaaaaa \t\r\n"[special != 0 && pick(special) == 0 ? 8 + pick(3) : pick(8)];
    switch (pick(6)) {
      case 0: line += ' '; break;
      case 1: line += '\t'; break;
      case 2: line += '\r'; break;
      default: break;
    }
    s += line;
    const bool last = n == count - 1;
    switch (pick(last ? 4 : 3)) {
      case 0: s += "\n"; break;
      case 1: s += "\r\n"; break;
      case 2: s += " \r\n"; break;
      default: break;  // the last line without LF
    }
  }
  return s;
}

std::string widthName(program::scan_width w) {
  return w == program::scan_width::plain ? "plain" : w == program::scan_width::sse2 ? "sse2" : "avx2";
}

class LineauditCheckScan : public testing::TestWithParam<program::scan_width> {
 protected:
  void SetUp() override {
    if (GetParam() > program::widestScan()) GTEST_SKIP() << "the processor lacks this scan";
  }
};

TEST_P(LineauditCheckScan, GivesTheFindingsOfTheLineByLineReferenceAndStopsWhereItShould) {
  std::mt19937 rng(20261226);
  vorn::mem_pool pool(2048, 4);
  const vorn::sh_ptr<vorn::text> path = vorn::newText(pool, "dir/p.c");
  for (int round = 0; round < 400; ++round) {
    const bool huge = round % 40 == 0;
    const std::string input = randomInput(rng, huge);
    for (bool dos : {false, true}) {
      const std::vector<ref_line> lines = referenceLines(input, dos, "dir/p.c");
      // No limit, or one that stops the feed after almost every line.
      const int limit = round % 3 == 0 ? INT_MAX : 1 + static_cast<int>(rng() % 120);
      const bool keepReport = rng() % 2 == 0;  // then the report may be full when a feed begins
      vorn::sh_ptr<vorn::text> report = vorn::newText(pool, "");
      lineaudit::line_check check(dos, path, report, GetParam());
      std::size_t next = 0;  // the first reference line not yet reported
      long at = 0;
      while (at < static_cast<long>(input.size())) {
        long size = 1 + static_cast<long>(rng() % (huge ? 70000 : 150));
        if (rng() % 10 == 0) size = 65536;
        const long pieceEnd = std::min(at + size, static_cast<long>(input.size()));
        while (at < pieceEnd) {
          // The reference stop: after the first line ending in the piece after
          // which the report holds limit bytes or more.
          long stop = pieceEnd;
          long held = report->length;
          std::string piece;
          for (std::size_t k = next; k < lines.size() && lines[k].lf >= 0 && lines[k].lf < pieceEnd; ++k) {
            piece += lines[k].findings;
            held += static_cast<long>(lines[k].findings.size());
            next = k + 1;
            if (held >= limit) {
              stop = lines[k].lf + 1;
              break;
            }
          }
          const int before = report->length;
          const char* p = check.feed(input.data() + at, input.data() + pieceEnd, limit);
          ASSERT_EQ(p - input.data(), stop) << widthName(GetParam()) << " round " << round << " dos " << dos;
          ASSERT_EQ(std::string(report->buf + before, report->length - before), piece)
              << widthName(GetParam()) << " round " << round << " dos " << dos << " at " << at;
          at = stop;
          if (!keepReport) report->resize(0);
        }
      }
      // What is left is a last line without LF, checked at the end.
      std::string rest;
      for (; next < lines.size(); ++next) rest += lines[next].findings;
      const int before = report->length;
      check.finish();
      ASSERT_EQ(std::string(report->buf + before, report->length - before), rest)
          << widthName(GetParam()) << " round " << round << " dos " << dos;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, LineauditCheckScan,
                         testing::Values(program::scan_width::plain, program::scan_width::sse2,
                                         program::scan_width::avx2));

}  // namespace
