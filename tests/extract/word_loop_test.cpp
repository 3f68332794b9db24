// The fast word loop against the plain one, on pages made to find where they could part: text
// mode's bytes at every position, words around the buffer's length, trigger words across the
// stdio buffer's edges, the end of input inside everything, and random pages full of triggers;
// each with stdio buffers of 1 byte, of 7 and of the crawler's own 64 KiB.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/buffers.h"
#include "support/word_loop_check.h"

namespace {

const std::string kBase =
    "<p>a url(x/r/sky.jpg) b</p><img src='x/p/cat.jpg' alt='cat'><li data-objurl=\"x/q/b.gif\">"
    "url (x/r/sea.jpg)<img lz_src='a.png'><li>img>li>url(<IMG SRC='n.jpg'>";

void expect_same(const std::string& page, const std::string& what) {
  for (std::size_t buffer_size : {std::size_t{1}, std::size_t{7}, std::size_t{0}}) {
    // A read a byte costs a system call a byte: only small pages are read so.
    if (buffer_size != 0 && page.size() > 4096) continue;
    const std::string difference = compare_word_loops(page, buffer_size);
    ASSERT_EQ(difference, "") << what << ", stdio buffer " << buffer_size;
  }
}

TEST(WordLoop, TextModeBytesAtEveryPosition) {
  for (const std::string rare : {"\r\n", "\r", "\x1a", "\r\r\n"}) {
    for (std::size_t at = 0; at <= kBase.size(); ++at) {
      expect_same(kBase.substr(0, at) + rare + kBase.substr(at), "at " + std::to_string(at));
    }
  }
}

TEST(WordLoop, TheEndOfInputInsideEverything) {
  for (std::size_t length = 0; length <= kBase.size(); ++length) {
    expect_same(kBase.substr(0, length), "cut to " + std::to_string(length));
  }
}

TEST(WordLoop, WordsAroundTheLongestAWordBufferHolds) {
  for (std::size_t length = N - 3; length <= N + 2; ++length) {
    for (const std::string ending : {"", "url", "img", "li"}) {
      const std::string word = std::string(length - ending.size(), 'w') + ending;
      expect_same(word + " " + kBase, "a word of " + std::to_string(length));
      expect_same(kBase + word, "a last word of " + std::to_string(length));
      expect_same("img " + word + "='p.jpg' src='q.jpg'>", "inside a tag");
    }
  }
}

TEST(WordLoop, TriggersAcrossTheStdioBuffersEdge) {
  for (std::size_t shift = 0; shift < 8; ++shift) {
    const std::string padding(64 * 1024 - shift, ' ');
    for (const std::string trigger :
         {"url(p.jpg)", "img src='p.jpg'>", "li data-objurl='p.gif'>", "url", "img", "\r\n"}) {
      expect_same(padding + trigger + " " + kBase, "shifted by " + std::to_string(shift));
    }
  }
}

TEST(WordLoop, RandomPagesFullOfTriggers) {
  const std::vector<std::string> pieces = {
      "url",    "img",  "li",          "URL",  "curl", "imgs",     "lix",  "(",
      ")",      "'",    "\"",          " ",    ">",    "<",        "=",    "src",
      "lz_src", "alt",  "data-objurl", "a",    "-",    "_",        "\r",   "\n",
      "\r\n",   "\x1a", "\t",          ".jpg", "/",    "\xC5\xC0", "\xFF", std::string(1, '\0'),
      "&amp;",  "url(", "img>",        "li>"};
  std::mt19937 random(12345);
  for (int page_number = 0; page_number < 300; ++page_number) {
    std::string page;
    const int count = static_cast<int>(random() % 200);
    for (int i = 0; i < count; ++i) page += pieces[random() % pieces.size()];
    expect_same(page, "random page " + std::to_string(page_number));
  }
}

}  // namespace
