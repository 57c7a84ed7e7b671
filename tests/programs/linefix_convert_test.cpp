// The conversion of linefix against the reference conversion of the tests:
// random inputs of every line shape, in every mode with and without 'e',
// into outputs with room for all of the conversion, just not enough, or any
// amount.
#include "linefix_reference.h"

#include <linefix/convert>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using linefix::line_ends;

// Lines made of the bytes that matter (blanks, CRs, other control bytes)
// around plain ones, ending in LF, CR LF, CR CR LF, blanks before either,
// or nothing at the very end; now and then one longer than the others.
std::string randomInput(std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<std::string> pieces{"w", "word", " ", "\t", "\r", "\f", "\v", std::string(1, '\0'), "\xff"};
  const std::vector<std::string> ends{"\n", "\r\n", "\r\r\n", " \n", " \t\r\n", "\t \n", "\r \n", ""};
  std::string s;
  const int lines = pick(12);
  for (int n = 0; n < lines; ++n) {
    const int length = pick(8) == 0 ? 200 + pick(2000) : pick(6);
    for (int k = 0; k < length; ++k) s += pieces[pick(static_cast<int>(pieces.size()))];
    // Only the last line may go without LF.
    s += ends[pick(static_cast<int>(ends.size()) - (n == lines - 1 ? 0 : 1))];
  }
  return s;
}

struct mode_case {
  line_ends ends;
  int code;  // the mode as the reference takes it
};

class LinefixConvert : public testing::TestWithParam<std::tuple<mode_case, bool>> {};

TEST_P(LinefixConvert, GivesTheReferenceConversionOrSaysItIsUnchangedOrTooLarge) {
  const mode_case m = std::get<0>(GetParam());
  const bool strip = std::get<1>(GetParam());
  std::mt19937 rng(20261226 + m.code * 2 + (strip ? 1 : 0));
  const char guard = '#';
  for (int round = 0; round < 3000; ++round) {
    const std::string input = randomInput(rng);
    const std::string expected = linefix_test::reference(input, m.code, strip);
    const int size = static_cast<int>(expected.size());
    // Room for exactly the conversion, one byte less, or any amount.
    int room;
    switch (round % 3) {
      case 0: room = size; break;
      case 1: room = size > 0 ? size - 1 : 0; break;
      default: room = static_cast<int>(rng() % (input.size() * 2 + 4)); break;
    }
    std::string out(static_cast<std::size_t>(room) + 16, guard);
    const int got = linefix::convertLines(input.data(), static_cast<int>(input.size()), m.ends, strip, &out[0], room);
    SCOPED_TRACE(testing::Message() << "round " << round << ", room " << room);
    if (expected == input) {
      ASSERT_EQ(got, linefix::unchangedInput);
      ASSERT_EQ(out, std::string(out.size(), guard)) << "nothing is copied for an unchanged input";
    } else if (size > room) {
      ASSERT_EQ(got, linefix::exceedsRoom);
    } else {
      ASSERT_EQ(got, size);
      ASSERT_EQ(out.substr(0, static_cast<std::size_t>(size)), expected);
    }
    ASSERT_EQ(out.substr(static_cast<std::size_t>(room)), std::string(16, guard)) << "nothing past the room";
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, LinefixConvert,
                         testing::Combine(testing::Values(mode_case{line_ends::keep, 0}, mode_case{line_ends::toCrLf, 1},
                                                          mode_case{line_ends::toLf, 2}),
                                          testing::Bool()));

}  // namespace
