#include "qwk/console_texts.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "qwk/console.h"
#include "tests/support/test_support.h"

namespace tobrane {
namespace {

std::string written(const ConsoleTexts& texts) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return "(no temporary file)";
  texts.write(file);
  std::string bytes = test::read_stream(file);
  std::fclose(file);
  return bytes;
}

std::string count_text(int value) {
  char text[COUNT_TEXT_SIZE];
  return std::string(text, format_count(value, text));
}

// One step of a run's texts: a count, or a line when text is set.
struct Step {
  int count;
  const char* text;
};

// Runs of counts across every change of width (5 digits to 6, 9 to 10, the
// sign), broken by lines and by counts that do not follow, built alongside
// the bytes they stand for; the texts write those bytes, and cut back to the
// end of any step they write its prefix and go on from there as built afresh.
TEST(ConsoleTexts, WriteAndCutGiveTheBytesOfTheCountsAndLines) {
  std::vector<Step> steps = {{0, "Area #1: 1-"}};
  for (int n = 1; n <= 12; ++n) steps.push_back({n, nullptr});
  steps.push_back({0, "Error: Can't read message\n"});
  steps.push_back({0, "Error: Can't mark message\n"});
  for (int n = 99990; n <= 100010; ++n) steps.push_back({n, nullptr});
  steps.push_back({7, nullptr});
  steps.push_back({7, nullptr});
  for (int n = 999999990; n <= 1000000005; ++n) steps.push_back({n, nullptr});
  // Numbers past INT_MAX print as the signed numbers they wrap to.
  for (int n : {INT_MAX - 2, INT_MAX - 1, INT_MAX, INT_MIN, INT_MIN + 1, INT_MIN + 2}) steps.push_back({n, nullptr});
  for (int n = -100003; n <= -99995; ++n) steps.push_back({n, nullptr});
  steps.push_back({0, "\n"});

  ConsoleTexts texts;
  std::string expected;
  std::vector<std::size_t> ends = {0};
  for (const Step& step : steps) {
    if (step.text != nullptr) {
      texts.add(step.text);
      expected += step.text;
    } else {
      texts.add_count(step.count);
      expected += count_text(step.count);
    }
    ends.push_back(expected.size());
    ASSERT_EQ(texts.size(), expected.size());
  }
  EXPECT_EQ(written(texts), expected);

  for (std::size_t i = 0; i < ends.size(); ++i) {
    ConsoleTexts cut = texts;
    cut.cut(ends[i]);
    ASSERT_EQ(cut.size(), ends[i]) << "step " << i;
    // Whatever follows the cut, as the scan going on from there adds it.
    cut.add_count(steps[0].count + 5);
    cut.add("Error: Can't open message\n");
    const std::string tail = count_text(steps[0].count + 5) + "Error: Can't open message\n";
    ASSERT_EQ(written(cut), expected.substr(0, ends[i]) + tail) << "step " << i;
    EXPECT_EQ(cut.size(), ends[i] + tail.size());
  }
  texts.clear();
  EXPECT_TRUE(texts.empty());
  EXPECT_EQ(written(texts), "");
}

}  // namespace
}  // namespace tobrane
