/*
 * Checks the scanner functions that read the page word by word or character by character. A table
 * row feeds one page and makes its calls in order on one buffer, so that it shows both what a call
 * stores and what a later, failing call leaves alone. The tests after the table cover words longer
 * than the buffer, the character remembered as the end of a word, and the exact set of word
 * characters.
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

// One reader call: 'W' GetWord, 'U' GetWordUntil(stop), 'C' GetChar (result is the character).
struct Call {
  char reader;
  char stop;
  // For 'W' and 'U' 1 means a word was read and 0 that none was. For 'C' it has to be an int, as
  // the byte 0xFF gives 255 and must differ from EOF.
  int result;
  // The string after this call, not compared for 'C', which is given no buffer. A failed call can
  // still have written: abx with the stop x leaves abfore, two letters stored over the prefill and
  // no terminator.
  std::string buffer;
};

struct Row {
  const char* name;
  std::string page;
  std::vector<Call> calls;
  // The character that ends a word is consumed with it: abc123def gives abc and leaves 23def,
  // without the 1.
  std::string rest;  // what the next reads find
};

// clang-format off
const std::vector<Row> kRows = {
    {"empty page", "", {{'W', 0, 0, "before"}}, ""},
    {"no word character", "12 = 3\n\xC5\xC0", {{'W', 0, 0, "before"}}, ""},
    {"word at the very end", "  abc", {{'W', 0, 1, "abc"}, {'W', 0, 0, "abc"}}, ""},
    {"shorter word replaces a longer one", "abcdefghij x", {{'W', 0, 1, "abcdefghij"}, {'W', 0, 1, "x"}}, ""},
    {"digits split words", "abc123def", {{'W', 0, 1, "abc"}}, "23def"},
    {"underscore and hyphen join", "lz_src data-objurl - ", {{'W', 0, 1, "lz_src"}, {'W', 0, 1, "data-objurl"}, {'W', 0, 1, "-"}}, ""},
    {"case is kept", "IMG", {{'W', 0, 1, "IMG"}}, ""},
    {"code page 936 text separates", "ab\xC5\xC0\xB3\xE6" "cd", {{'W', 0, 1, "ab"}, {'W', 0, 1, "cd"}}, ""},
    {"0xFF is an ordinary byte", "\xFF" "ab\xFF\xFF" "cd", {{'W', 0, 1, "ab"}, {'W', 0, 1, "cd"}, {'W', 0, 0, "cd"}}, ""},
    {"NUL separates", "ab\0cd"s, {{'W', 0, 1, "ab"}, {'W', 0, 1, "cd"}}, ""},
    {"CR LF arrives as one line feed", "ab\r\n\r\ncd", {{'W', 0, 1, "ab"}}, "\ncd"},
    {"a lone CR stays", "ab\rcd\r", {{'W', 0, 1, "ab"}}, "cd\r"},
    {"CR CR LF", "ab\r\r\ncd", {{'W', 0, 1, "ab"}}, "\ncd"},
    {"0x1A ends the data", "ab\x1A" "cd", {{'W', 0, 1, "ab"}, {'W', 0, 0, "ab"}, {'W', 0, 0, "ab"}}, ""},
    {"0x1A first", "\x1A" "abc", {{'W', 0, 0, "before"}}, ""},
    {"0x1A after CR", "ab\r\x1A" "cd", {{'W', 0, 1, "ab"}, {'W', 0, 0, "ab"}}, ""},
    {"until: stop before a word", ">abc", {{'U', '>', 0, "before"}}, "abc"},
    {"until: stop ends the word", "alt>x", {{'U', '>', 1, "alt"}}, "x"},
    {"until: digits then the stop", "=100>img", {{'U', '>', 0, "before"}}, "img"},
    {"until: words up to the end of the tag", " src='x'>b", {{'U', '>', 1, "src"}, {'U', '>', 1, "x"}, {'U', '>', 0, "x"}}, "b"},
    {"until: end of input", "", {{'U', '>', 0, "before"}}, ""},
    {"until: end of input after blanks", "  ", {{'U', '>', 0, "before"}}, ""},
    {"until: a stop that is a word character", "  abxcd", {{'U', 'x', 0, "abfore"}}, "cd"},
    {"until: a word-character stop first", "x", {{'U', 'x', 0, "before"}}, ""},
    {"until: a 0xFF stop", "a\xFF" "b", {{'U', '\xFF', 1, "a"}}, "b"},
    {"get char passes over line feeds", "\n\nab", {{'C', 0, 'a', ""}}, "b"},
    {"get char: CR LF is a line feed", "\r\n\r\n\tb", {{'C', 0, '\t', ""}}, "b"},
    {"get char: a lone CR", "\rb", {{'C', 0, '\r', ""}}, "b"},
    {"get char: bytes above 0x7F", "\xFF", {{'C', 0, 0xFF, ""}, {'C', 0, EOF, ""}}, ""},
    {"get char at the end", "\n\n", {{'C', 0, EOF, ""}, {'C', 0, EOF, ""}}, ""},
};
// clang-format on

TEST(WordReaders, Table) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    feed_page(row.page);
    // Made once for the row and not for each call: after abc at the end of a page, the next
    // GetWord returns 0 and the buffer must still hold abc.
    TestBuffer buffer("before");
    for (const Call& call : row.calls) {
      int result = 0;
      if (call.reader == 'W') result = GetWord(buffer.data());
      if (call.reader == 'U') result = GetWordUntil(buffer.data(), call.stop);
      if (call.reader == 'C') result = GetChar();
      EXPECT_EQ(result, call.result);
      if (call.reader != 'C') {
        EXPECT_EQ(buffer.str(), call.buffer);
      }
    }
    EXPECT_EQ(rest_of_page(), row.rest);
  }
}

TEST(WordReaders, AWordLongerThanTheBufferIsCutAndConsumedWhole) {
  const std::string word(N + 5, 'a');
  for (bool until : {false, true}) {
    feed_page(word + "!b");
    TestBuffer buffer;
    EXPECT_TRUE(until ? GetWordUntil(buffer.data(), '>') : GetWord(buffer.data()));
    // The word has N + 5 letters: N - 1 are stored and 6 are dropped. The ! that ends it is
    // consumed too, so that only b is left.
    EXPECT_EQ(buffer.str(), std::string(N - 1, 'a'));
    EXPECT_EQ(buffer.data()[N - 1], '\0');
    EXPECT_EQ(rest_of_page(), "b");
  }
}

TEST(WordReaders, RememberWhatEndedTheLastWord) {
  feed_page("url(x) url img");
  TestBuffer buffer;
  ASSERT_TRUE(GetWord(buffer.data()));
  EXPECT_EQ(last_word_end(), '(');
  // Reads the x between the brackets, just to get past it. The reads are asserted because each
  // later check depends on the position the earlier ones left.
  ASSERT_TRUE(GetWord(buffer.data()));
  ASSERT_TRUE(GetWordUntil(buffer.data(), '>'));
  EXPECT_EQ(last_word_end(), ' ');
  ASSERT_TRUE(GetWord(buffer.data()));
  // The end of the page counts as the end of a word: img is still returned, and EOF is what is
  // remembered.
  EXPECT_EQ(last_word_end(), EOF);
}

TEST(WordReaders, IsLetterIsExactlyTheWordCharacters) {
  // The boundaries of the letter ranges and the two extra word characters.
  const std::vector<std::pair<int, bool>> rows = {
      {'@', false}, {'A', true},  {'Z', true},   {'[', false},  {'`', false},  {'a', true},
      {'z', true},  {'{', false}, {'-', true},   {'_', true},   {'0', false},  {'9', false},
      {' ', false}, {0, false},   {0x7F, false}, {0x80, false}, {0xFF, false}, {EOF, false}};
  for (const auto& [c, expected] : rows) EXPECT_EQ(IsLetter(c), expected) << c;
}

}  // namespace
