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
  std::string decoded;  // the address after "x/"
  std::string name;     // the alt text as a name: every reference decoded
};

// clang-format off
const std::vector<Row> kRows = {
    {"w=640&amp;h=480", "w=640&h=480", "w=640&h=480"},
    {"Tom &amp; Jerry", "Tom & Jerry", "Tom & Jerry"},
    {"&lt;&gt;&apos;&quot;", "<>'\"", "<>'\""},
    {"&#38;&#x26;&#X26;&#0038;", "&&&&", "&&&&"},
    {"&#32;&#126;&#x7e;", " ~~", " ~~"},
    {"&amp;amp;", "&amp;", "&amp;"},
    // In an address other characters stay as they stand; a name is text and takes them all.
    {"&copy;&nbsp;&AMP;&ampx;", "&copy;&nbsp;&AMP;&ampx;", "\xC2\xA9 &AMP;&ampx;"},
    {"&#x4E2D;&#20013;&eacute;&Omega;&hellip;&euro;", "&#x4E2D;&#20013;&eacute;&Omega;&hellip;&euro;",
     "\xE4\xB8\xAD\xE4\xB8\xAD\xC3\xA9\xCE\xA9\xE2\x80\xA6\xE2\x82\xAC"},
    {"&#x1F43C;&#xD800;&#x110000;", "&#x1F43C;&#xD800;&#x110000;",
     "\xF0\x9F\x90\xBC\xEF\xBF\xBD\xEF\xBF\xBD"},
    // Control characters never reach a name; 0x80 to 0x9F are windows-1252's, as browsers read.
    {"&#0;&#10;&#31;&#127;&#x80;&#x9B;", "&#0;&#10;&#31;&#127;&#x80;&#x9B;",
     "\xEF\xBF\xBD___\xE2\x82\xAC\xE2\x80\xBA"},
    {"&#xC2;&#x9B;", "&#xC2;&#x9B;", "\xC3\x82\xE2\x80\xBA"},
    // Malformed references stay everywhere.
    {"&;& amp;&#;&#x;&#x26 &#38", "&;& amp;&#;&#x;&#x26 &#38", "&;& amp;&#;&#x;&#x26 &#38"},
    {"&#99999999999999999999999999999999999999;", "&#99999999999999999999999999999999999999;",
     "\xEF\xBF\xBD"},
    {"a&amp", "a&amp", "a&amp"},
    {"a&", "a&", "a&"},
};
// clang-format on

TEST(CharacterReferences, AttributeValuesAreDecodedAsBrowsersDo) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.value);
    const std::string output = crawl_img(row.value);
    ASSERT_EQ(g_addresses.size(), 1u);
    EXPECT_EQ(output, "x/" + row.decoded + " is downloaded to pictures/" + row.name + "\n");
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
