/*
 * Checks the scanner functions that copy a span of the page into a buffer: a quoted value, a
 * bracketed span, or the part up to a stop character. Each check feeds a page, runs one reader on
 * a fresh buffer, then compares the result, the buffer and the rest of the page. The rest comes
 * last because reading it uses the page up.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/buffers.h"
#include "scanner/scanner.h"
#include "support/page_input.h"

namespace {

using namespace std::string_literals;

// reader: 'T' GetText, '(' '[' '{' '<' the bracket readers, 'P' GetPartUntil with `count` and
// `stops`.
struct Row {
  const char* name;
  char reader;
  std::string page;
  int result;
  std::string buffer;  // the buffer's string afterwards; it held "before" or `prefill`
  std::string rest;
  int count = 0;  // GetPartUntil's count of stop characters; a negative count is no stops
  // Kept as ints so that a row can go outside the range of a signed byte: -1 matches the byte
  // 0xFF, while 255 matches nothing and the reader runs to the end.
  std::vector<int> stops = {};
  // Shows how far a failed read got: an unclosed value abc over pqrstuvw leaves abcstuvw, three
  // bytes replaced and no terminator. It must be shorter than N to stay a terminated string.
  const char* prefill = "before";
};

bool call(const Row& row, char* buffer) {
  switch (row.reader) {
    case 'T':
      return GetText(buffer);
    case '(':
      return GetSmallBracket(buffer);
    case '[':
      return GetMiddleBracket(buffer);
    case '{':
      return GetBigBracket(buffer);
    case '<':
      return GetTipBracket(buffer);
  }
  const std::vector<int>& stops = row.stops;
  // The count is passed as the row gives it, not taken from the size of `stops`, so that a row can
  // pass -1; the other rows keep the two equal. At most two stops are handed on.
  switch (stops.size()) {
    case 0:
      return GetPartUntil(buffer, row.count);
    case 1:
      return GetPartUntil(buffer, row.count, stops[0]);
    default:
      return GetPartUntil(buffer, row.count, stops[0], stops[1]);
  }
}

// clang-format off
const std::vector<Row> kRows = {
    {"text: empty value", 'T', "=\"\" more", 1, "", " more"},
    {"text: apostrophes hold a double quote", 'T', "='a\"b' x", 1, "a\"b", " x"},
    {"text: double quotes hold an apostrophe", 'T', "\"x'y\"", 1, "x'y", ""},
    {"text: a line end inside", 'T', "'line\nnext'", 1, "line\nnext", ""},
    {"text: CR LF, 0xFF and '>' inside", 'T', "'a\xFF\r\n>b'", 1, "a\xFF\n>b", ""},
    {"text: passes over '>' and text", 'T', "> text \"v\"z", 1, "v", "z"},
    {"text: no quote at all", 'T', "no quote > here", 0, "before", ""},
    {"text: end inside the value", 'T', "\"abc", 0, "abcstuvw", "", 0, {}, "pqrstuvw"},
    {"text: 0x1A ends the data inside the value", 'T', "'ab\x1A" "cd'", 0, "abfore", ""},
    {"small: no nesting", '(', "x((a))y", 1, "(a", ")y"},
    {"small: empty span", '(', "()", 1, "", ""},
    {"small: a closing bracket first is passed over", '(', "a)b(c)", 1, "c", ""},
    {"small: end inside the span", '(', "(abc", 0, "abcore", ""},
    {"small: no opening bracket", '(', "none)", 0, "before", ""},
    {"small: quotes and blanks stay", '(', "url ( 'x/r/sea.jpg' )", 1, " 'x/r/sea.jpg' ", ""},
    {"middle", '[', "x[1]y", 1, "1", "y"},
    {"big", '{', "{a{b}c}", 1, "a{b", "c}"},
    {"tip", '<', "a<b<c>d", 1, "b<c", "d"},
    {"part: after the last blank", 'P', "ab cd;ef", 1, "cd", "ef", 1, {';'}},
    {"part: a blank right before the stop", 'P', "ab ;", 1, "", "", 1, {';'}},
    {"part: the stop first", 'P', ";x", 1, "", "x", 1, {';'}},
    {"part: two stops", 'P', "abcdef ghi", 1, "abcd", "f ghi", 2, {'e', 'h'}},
    {"part: no stops", 'P', "one two three", 1, "three", "", 0},
    {"part: at the end already", 'P', "", 1, "", "", 0},
    {"part: a blank as the stop", 'P', "ab cd", 1, "ab", "cd", 1, {' '}},
    {"part: tabs, line feeds and 0xFF are stored", 'P', "x a\tb\nc\xFF;", 1, "a\tb\nc\xFF", "", 1, {';'}},
    {"part: a byte above 0x7F as a negative stop", 'P', "ab\xFF" "cd", 1, "ab", "cd", 1, {-1}},
    {"part: a stop outside a signed byte never matches", 'P', "ab\xFF" "cd", 1, "ab\xFF" "cd", "", 1, {255}},
    {"part: a negative count is no stops", 'P', "a b", 1, "b", "", -1},
};
// clang-format on

TEST(SpanReaders, Table) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    feed_page(row.page);
    TestBuffer buffer(row.prefill);
    EXPECT_EQ(call(row, buffer.data()), row.result);
    EXPECT_EQ(buffer.str(), row.buffer);
    EXPECT_EQ(rest_of_page(), row.rest);
  }
}

TEST(SpanReaders, PartUntilLeavesEarlierCharactersBehindTheTerminator) {
  feed_page("abcdef gh;");
  TestBuffer buffer;
  EXPECT_TRUE(GetPartUntil(buffer.data(), 1, ';'));
  // The blank sends writing back to index 0: abcdef and the blank had filled 0 to 6, then gh and
  // its NUL replace 0 to 2, and the other four bytes stay.
  EXPECT_EQ(std::string(buffer.data(), 7), "gh\0def "s);
}

TEST(SpanReaders, ANulByteIsStored) {
  feed_page("'a\0b'c"s);
  TestBuffer buffer("before");
  EXPECT_TRUE(GetText(buffer.data()));
  // Compared by length, since str() would stop at the NUL after a. Index 3 held the o of the
  // prefill, so the NUL there was written by the reader.
  EXPECT_EQ(std::string(buffer.data(), 4), "a\0b\0"s);
  EXPECT_EQ(rest_of_page(), "c");
}

TEST(SpanReaders, AValueLongerThanTheBufferIsCutAndConsumedToItsEnd) {
  const std::string value(N + 10, 'v');
  const std::vector<std::pair<std::string, char>> pages = {
      {"='" + value + "'z", 'T'}, {"(" + value + ")z", '('}, {value + ";z", 'P'}};
  for (const auto& [page, reader] : pages) {
    SCOPED_TRACE(reader);
    feed_page(page);
    TestBuffer buffer;
    Row row{"", reader, "", 0, "", "", 1, {';'}};
    EXPECT_TRUE(call(row, buffer.data()));
    // N - 1 characters are kept, leaving room for the terminator. The other 11 are read and
    // dropped, or the rest would not be just z.
    EXPECT_EQ(buffer.str(), std::string(N - 1, 'v'));
    EXPECT_EQ(buffer.data()[N - 1], '\0');
    EXPECT_EQ(rest_of_page(), "z");
  }
}

}  // namespace
