/*
 * Checks how picture names are made from addresses, alt texts and page bytes, and that each ends
 * up as one entry of the pictures folder. The first tests run the buffer functions, which change a
 * destination in place and return whether the address gave them anything. The next ones put texts
 * through confine_file_name and create real files under a temporary root, so a name that left its
 * folder would show in the listing. The encoding table covers the step before that: its results
 * may still hold a '/', which only confine_file_name replaces.
 */
#include "extract/names.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/buffers.h"
#include "support/page_input.h"

namespace {

// One call on a filled destination. Rows with result false expect `after` to equal `before`, since
// a failed derivation must leave the old name whole. "last" takes what follows the final '/', so
// "cat.jpg" without one fails. "append" adds from the final '.' of the whole address, even inside
// a query: "photo.jpg?v=2.1" turns "cat" into "cat.1". "form" takes what follows that dot and
// fails when nothing does, while "append" accepts a bare dot.
struct Row {
  const char* derivation;  // "last", "append", "form"
  std::string before;      // what the destination held
  std::string address;
  bool result;
  std::string after;
};

// clang-format off
const std::vector<Row> kRows = {
    {"last", "previous.png", "x/p/cat.jpg", true, "cat.jpg"},
    {"last", "previous.png", "x/p/cat.jpg?w=1#top", true, "cat.jpg?w=1#top"},
    {"last", "previous.png", "/cat.jpg", true, "cat.jpg"},
    {"last", "a-much-longer-name.png", "x/b.gif", true, "b.gif"},
    {"last", "previous.png", "x/p/", false, "previous.png"},
    {"last", "previous.png", "cat.jpg", false, "previous.png"},
    {"last", "previous.png", "", false, "previous.png"},
    {"last", "previous.png", "x\\p\\cat.jpg", false, "previous.png"},
    {"last", "previous.png", "x/p/..", true, ".."},
    {"append", "cat", "x/p/photo.jpg", true, "cat.jpg"},
    {"append", "cat", "x/p/photo", false, "cat"},
    {"append", "cat", "x/p/photo.", true, "cat."},
    {"append", "cat", "x/p/photo.jpg?v=2.1", true, "cat.1"},
    {"append", "cat", "x/p.d/photo", true, "cat.d/photo"},
    {"append", "", "x/p/photo.jpg", true, ".jpg"},
    {"form", "previous", "x/p/cat.jpg", true, "jpg"},
    {"form", "previous", "x/p/cat.", false, "previous"},
    {"form", "previous", "x/p/cat", false, "previous"},
};
// clang-format on

TEST(NameDerivations, Table) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.derivation) + " " + row.address);
    // A fresh buffer for each row, already holding a name: a shorter result such as "b.gif" must
    // end with its own NUL, or the tail of the longer old name would show.
    TestBuffer destination(row.before);
    bool result = false;
    // `derivation` is a C string, so one side has to be a std::string; == on two pointers would
    // compare addresses, not text.
    if (row.derivation == std::string("last"))
      result = FindLast(destination.data(), row.address.c_str());
    if (row.derivation == std::string("append"))
      result = FindFormAppend(destination.data(), row.address.c_str());
    if (row.derivation == std::string("form"))
      result = FindForm(destination.data(), row.address.c_str());
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(destination.str(), row.after);
  }
}

TEST(NameDerivations, AnAltTextTooLongForItsExtensionIsCut) {
  // N - 3 letters leave room for two more bytes before the closing NUL, but ".jpg" needs four.
  TestBuffer destination(std::string(N - 3, 'a'));
  EXPECT_TRUE(FindFormAppend(destination.data(), "x/p/photo.jpg"));
  // The text gives way, not the extension: two letters are dropped, and N - 5 + 4 = N - 1 bytes
  // fill the buffer up to its NUL.
  EXPECT_EQ(destination.str(), std::string(N - 5, 'a') + ".jpg");
  EXPECT_EQ(destination.data()[N - 1], '\0');
}

std::string repeat(const std::string& text, int times) {
  std::string out;
  while (times-- > 0) out += text;
  return out;
}

// Every entry below `folder`, as paths relative to it.
std::set<std::string> tree(const std::string& folder, const std::string& prefix = "") {
  std::set<std::string> entries;
  DIR* dir = opendir((folder + "/" + prefix).c_str());
  // A folder that can't be opened counts as empty, so a missing one shows up as a difference in
  // the compared sets.
  if (dir == nullptr) return entries;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // Without this skip the recursion would enter "." again and again and climb out through "..".
    if (name == "." || name == "..") continue;
    entries.insert(prefix + name);
    if (entry->d_type == DT_DIR) {
      // The prefix grows by "name/", so entries further down keep their path from `folder`, as in
      // "pictures/cat.jpg".
      for (const std::string& below : tree(folder, prefix + name + "/")) entries.insert(below);
    }
  }
  closedir(dir);
  return entries;
}

struct NameRow {
  std::string text;
  // Which use of the same name this is: 1 leaves it as it is, 2 turns "cat.jpg" into "cat
  // (2).jpg", with the number before the extension.
  unsigned copy;
  std::string expected;  // empty: checked by `check` instead
  std::function<void(const std::string&)> check = nullptr;
};

TEST(ConfinedNames, EveryTextNamesOneFileInsideThePicturesFolder) {
  const std::string utf8_long = repeat("\xE5\x9B\xBE", 100) + ".jpg";    // 300 bytes and ".jpg"
  const std::string gbk_long = repeat("\xC5\xC0\xB3\xE6", 75) + ".jpg";  // no UTF-8
  const std::vector<NameRow> rows = {
      {"cat.jpg", 1, "cat.jpg"},
      {"\xE7\x8C\xAB ?#&.jpg", 1, "\xE7\x8C\xAB ?#&.jpg"},
      {"\xC3\xA8 \\x.png", 1, "\xC3\xA8 \\x.png"},
      {"a\\..\\..\\x", 1, "a\\..\\..\\x"},
      {"..", 1, "__"},
      {".", 1, "_"},
      {"", 1, "_"},
      {"/", 1, "_"},
      {"a/b", 1, "a_b"},
      {"\x1B]0;x\x07\r\n\t\x7F\x01.jpg", 1, "_]0;x______.jpg"},
      {"../../etc/passwd", 1, ".._.._etc_passwd"},
      {"/etc/x", 1, "_etc_x"},
      {"cat.d/photo", 1, "cat.d_photo"},
      {"cat.jpg", 2, "cat (2).jpg"},
      {".jpg", 3, " (3).jpg"},
      {utf8_long, 1, "",
       [](const std::string& name) { EXPECT_EQ(name, repeat("\xE5\x9B\xBE", 83) + ".jpg"); }},
      {gbk_long, 1, "",
       [](const std::string& name) {
         // ".jpg" leaves 251 of 255 bytes. 62 repeats are 248 and one more two-byte character
         // makes 250; the 251st byte would be half a character, so it is dropped and the name has
         // 254 bytes.
         EXPECT_EQ(name, repeat("\xC5\xC0\xB3\xE6", 62) + "\xC5\xC0.jpg");
       }},
      {std::string(300, 'a') + ".jpg", 12, "",
       [](const std::string& name) { EXPECT_EQ(name, std::string(255 - 9, 'a') + " (12).jpg"); }},
      {std::string(300, 'a') + "." + std::string(40, 'b'), 1, "",
       [](const std::string& name) {
         // The final dot starts 41 bytes here; kept as an extension they would leave only 214
         // letters. They count as plain text instead and fall to the cut.
         EXPECT_EQ(name, std::string(255, 'a'));  // no extension that long
       }},
  };
  // A writable array, because mkdtemp replaces the X's in place.
  char root[] = "/tmp/crawler-names-XXXXXX";
  ASSERT_NE(mkdtemp(root), nullptr);
  // One level below the root, so that a file made through "../" would land in the root, where the
  // listing sees it.
  const std::string folder = std::string(root) + "/pictures";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  for (const NameRow& row : rows) {
    SCOPED_TRACE(row.text);
    TestBuffer name(row.text);
    confine_file_name(name.data(), row.copy);
    if (row.check) {
      row.check(name.str());
    } else {
      EXPECT_EQ(name.str(), row.expected);
    }
    // Counted in bytes, not characters, as file systems limit names.
    EXPECT_LE(name.str().size(), kMaxFileNameBytes);
    const std::string path = folder + "/" + name.str();
    // O_EXCL makes the open fail if the path exists, so "." and ".." can't pass; a name with a '/'
    // would fail for want of its subfolder.
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    ASSERT_GE(fd, 0) << path;
    close(fd);
    // Exactly the folder and one file: this catches both a file elsewhere under the root and a
    // second entry.
    EXPECT_EQ(tree(root), (std::set<std::string>{"pictures", "pictures/" + name.str()}));
    // The next row expects an empty folder again.
    unlink(path.c_str());
  }
  // rmdir removes only empty folders, so the inner one goes first.
  rmdir(folder.c_str());
  rmdir(root);
}

TEST(NameTexts, NamesAreReadInThePagesEncoding) {
  using platform::Charset;
  // With kUnread the bytes pass through unconverted, apart from control bytes, which become '_';
  // numeric references such as "&#29066;" stay undecoded too, though "&amp;" is still read.
  const PageEncoding undeclared{}, unread{PageEncoding::kUnread, Charset::kUtf8};
  const PageEncoding gbk{PageEncoding::kKnown, Charset::kGb18030};
  const PageEncoding utf8{PageEncoding::kKnown, Charset::kUtf8};
  const PageEncoding big5{PageEncoding::kKnown, Charset::kBig5};
  const PageEncoding sjis{PageEncoding::kKnown, Charset::kShiftJis};
  const PageEncoding latin{PageEncoding::kKnown, Charset::kWindows1252};
  // Hides the outer Row within this test. `read` picks the entry point: name_text for raw bytes,
  // segment_name for percent-encoded address parts, alt_name for text with character references.
  struct Row {
    std::function<std::string(const std::string&, const PageEncoding&)> read;
    PageEncoding encoding;
    std::string bytes, text;
  };
  // clang-format off
  const std::vector<Row> rows = {
      // The same characters from each encoding; a name of an undeclared page by its bytes.
      {name_text, gbk, "\xD0\xDC\xC3\xA8", "\xE7\x86\x8A\xE7\x8C\xAB"},
      {name_text, undeclared, "\xD0\xDC\xC3\xA8", "\xE7\x86\x8A\xE7\x8C\xAB"},
      {name_text, undeclared, "\xE7\x86\x8A\xE7\x8C\xAB", "\xE7\x86\x8A\xE7\x8C\xAB"},
      {name_text, utf8, "\xE7\x86\x8A\xE7\x8C\xAB", "\xE7\x86\x8A\xE7\x8C\xAB"},
      {name_text, big5, "\xBA\xB5", "\xE7\x86\x8A"},
      {name_text, sjis, "\x83\x4C", "\xE3\x82\xAD"},
      {name_text, latin, "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
      // GB18030's four-byte characters; bytes that are no character are U+FFFD.
      {name_text, gbk, "\x81\x30\x84\x36\x94\x39\xCF\x34", "\xC2\xA5\xF0\x9F\x90\xBC"},
      {name_text, gbk, "\x81\x30\x81\x30", "_"},
      {name_text, utf8, "a\xFF\xC3", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {name_text, utf8, "\xF5\x97\xC0\xAF\xED\xA0\x80", repeat("\xEF\xBF\xBD", 7)},
      {name_text, unread, "\xD0\xDC", "\xD0\xDC"},
      // Control characters, C1 ones of text included, never reach a name.
      {name_text, utf8, "a\x1B[2J\xC2\x9B\x7F", "a_[2J__"},
      {name_text, undeclared, "\xC2\x85x", "_x"},
      // Nor do the characters that hide what a name is: bidirectional controls and invisible
      // ones, raw, as references and percent-encoded; nor bytes 0x80 to 0x9F of an unread page.
      {alt_name, utf8, "holiday&#x202E;gpj", "holiday_gpj"},
      {name_text, utf8, "ca\xE2\x80\x8Bt", "ca_t"},
      {name_text, utf8, "\xE2\x81\xA6x\xE2\x81\xA9\xEF\xBB\xBF\xC2\xAD\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F\xE2\x81\xA0",
       "_x_______"},
      {name_text, utf8, "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\x8C\xE2\x80\x8D", "______"},
      {segment_name, utf8, "a%E2%80%AEb%C2%9B.jpg", "a_b_.jpg"},
      // Every character of the categories Cc, Cf, Zl and Zp, not only those on a list: line and
      // paragraph separators, a Mongolian vowel separator, interlinear annotation, tags, the
      // invisible plus; characters beside them that show stay.
      {alt_name, utf8, "cat&#x2028;dog&#8233;", "cat_dog_"},
      {name_text, utf8, "a\xE1\xA0\x8E" "b\xEF\xBF\xB9" "c\xF3\xA0\x81\x81" "d\xE2\x81\xA4", "a_b_c_d_"},
      {segment_name, utf8, "x%E2%80%A8y%F0%91%82%BDz%D8%80.jpg", "x_y_z_.jpg"},
      {name_text, utf8, "\xE3\x80\x80\xE2\x80\xAF\xF0\x9F\x98\x80\xEF\xBF\xBC", "\xE3\x80\x80\xE2\x80\xAF\xF0\x9F\x98\x80\xEF\xBF\xBC"},
      {name_text, unread, "a\x9B" "b\x85\xA0", "a_b_\xA0"},
      {alt_name, unread, "x\x9Bz", "x_z"},
      {segment_name, unread, "y\x90.png", "y_.png"},
      // Percent-encoded bytes of a last segment, decoded when they make UTF-8 text.
      {segment_name, gbk, "%E7%86%8A\xC3\xA8.png", "\xE7\x86\x8A\xE7\x8C\xAB.png"},
      {segment_name, utf8, "a%2Fb%5C%00%0a%3A.jpg", "a/b\\__:.jpg"},
      {segment_name, utf8, "%D0%DC.png", "%D0%DC.png"},
      {segment_name, utf8, "%C0%AF.png", "%C0%AF.png"},
      {segment_name, utf8, "%ED%A0%80.png", "%ED%A0%80.png"},
      {segment_name, utf8, "100%.png%2", "100%.png%2"},
      {segment_name, utf8, "%e7%86%8a%zz", "\xE7\x86\x8A%zz"},
      {segment_name, unread, "%E7%86%8A", "%E7%86%8A"},
      // Alt texts: every reference, once, after the page's bytes are read as text.
      {alt_name, gbk, "\xD0\xDC&#x732B;&amp;lt;", "\xE7\x86\x8A\xE7\x8C\xAB&lt;"},
      {alt_name, undeclared, "&#29066;&nbsp;&#10;", "\xE7\x86\x8A _"},
      {alt_name, unread, "\xD0\xDC&#29066;&amp;", "\xD0\xDC&#29066;&"},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    // Order matters in these results: references are decoded once, so "&amp;lt;" ends as "&lt;".
    // Percent-encoded bytes are taken as UTF-8 even on a GBK page, while the raw bytes beside them
    // are read as GBK; "%D0%DC", which is no UTF-8, stays as written.
    EXPECT_EQ(row.read(row.bytes, row.encoding), row.text);
  }
}

// Covers a text that needs replacing, an empty one and one that needs cutting. Two separate
// buffers must agree, so a name can't depend on earlier calls.
TEST(ConfinedNames, TheSameTextAlwaysGivesTheSameName) {
  for (const std::string& text : {std::string("../x"), std::string(), std::string(400, '\xCD')}) {
    TestBuffer first(text), second(text);
    confine_file_name(first.data());
    confine_file_name(second.data());
    EXPECT_EQ(first.str(), second.str());
  }
}

}  // namespace
