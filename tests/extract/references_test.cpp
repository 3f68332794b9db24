#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/buffers.h"
#include "driver/commands.h"
#include "extract/extractors.h"
#include "support/page_input.h"

namespace {

std::vector<std::string> g_addresses;

int record(const char* line, const platform::Environment&) {
  g_addresses.push_back(line);
  return 0;
}

// What one img tag with `value` as its src (after "x/") and as its alt text asks for and reports.
std::string crawl_img(const std::string& value) {
  g_addresses.clear();
  use_command_runner(record);
  feed_page("<img src=\"x/" + value + "\" alt=\"" + value + "\">");
  testing::internal::CaptureStdout();
  crawl_page();
  use_command_runner(nullptr);
  return testing::internal::GetCapturedStdout();
}

struct Row {
  std::string value;
  std::string decoded;  // the address after "x/", and the name
};

// clang-format off
const std::vector<Row> kRows = {
    {"w=640&amp;h=480", "w=640&h=480"},
    {"Tom &amp; Jerry", "Tom & Jerry"},
    {"&lt;&gt;&apos;&quot;", "<>'\""},
    {"&#38;&#x26;&#X26;&#0038;", "&&&&"},
    {"&#32;&#126;&#x7e;", " ~~"},
    {"&amp;amp;", "&amp;"},
    // Left as they stand: other names, other characters, malformed references.
    {"&copy;&nbsp;&AMP;&ampx;", "&copy;&nbsp;&AMP;&ampx;"},
    {"&#x4E2D;&#20013;", "&#x4E2D;&#20013;"},
    {"&#0;&#10;&#31;&#127;&#x80;", "&#0;&#10;&#31;&#127;&#x80;"},
    {"&;& amp;&#;&#x;&#x26 &#38", "&;& amp;&#;&#x;&#x26 &#38"},
    {"&#99999999999999999999999999999999999999;", "&#99999999999999999999999999999999999999;"},
    {"a&amp", "a&amp"},
    {"a&", "a&"},
};
// clang-format on

TEST(CharacterReferences, AttributeValuesAreDecodedAsBrowsersDo) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.value);
    const std::string output = crawl_img(row.value);
    ASSERT_EQ(g_addresses.size(), 1u);
    EXPECT_EQ(output, "x/" + row.decoded + " is downloaded to pictures/" + row.decoded + "\n");
  }
}

TEST(CharacterReferences, ListItemsAreDecodedAndUrlSpansAreNot) {
  g_addresses.clear();
  use_command_runner(record);
  feed_page("<li data-objurl='a.png?x=1&amp;y=2'> url(b.png?x=1&amp;y=2)");
  testing::internal::CaptureStdout();
  crawl_page();
  use_command_runner(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "a.png?x=1&y=2 is downloaded to pictures/a.png?x=1&y=2\n"
            "b.png?x=1&amp;y=2 is downloaded to b.png?x=1&amp;y=2\n");
}

TEST(CharacterReferences, AValueOfTheWholeBufferStaysWithinIt) {
  // The longest value, made of references, decodes into fewer bytes; one cut short stays.
  std::string value;
  while (value.size() + 5 <= N - 1) value += "&amp;";
  value.resize(N - 1, 'a');
  value.replace(value.size() - 4, 4, "&amp");
  g_addresses.clear();
  use_command_runner(record);
  feed_page("<li data-objurl='" + value + "'>");
  testing::internal::CaptureStdout();
  crawl_page();
  use_command_runner(nullptr);
  testing::internal::GetCapturedStdout();
  const std::size_t references = (N - 1 - 4) / 5;
  EXPECT_EQ(std::string(s),
            std::string(references, '&') + std::string(N - 1 - 4 - references * 5, 'a') + "&amp");
}

}  // namespace
