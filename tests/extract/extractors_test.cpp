/*
 * Runs page texts through the extractors and checks which downloads they ask for and which lines
 * they print. crawl() feeds a page, puts record() in place of the command runner and returns the
 * recorded calls with the captured output, so no download is started. A table of pages covers how
 * tags are read and files are named; the tests after it cover failures, overlong commands, control
 * bytes and repeated passes. The recorded calls, the failing addresses and the page encoding are
 * global, so a test that changes the last two has to set them back.
 */
#include "extract/extractors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/buffers.h"
#include "common/command_line.h"
#include "driver/commands.h"
#include "driver/page_download.h"
#include "sd_contract.h"
#include "support/page_input.h"

namespace {

using Calls = std::vector<std::vector<std::string>>;

// The downloads the extractors ask for, recorded instead of run; an address listed in
// g_failing fails with that status.
Calls g_calls;
// Maps an address to the status its download returns; an address not listed succeeds with 0.
// crawl() does not empty this map.
std::map<std::string, int> g_failing;

// Takes the runner's place: checks the settings handed over with each command, notes its arguments
// and answers with a status. The page address is asked for anew at each call, so it must be the
// one in force at that moment.
int record(const char* line, const platform::Environment& settings) {
  EXPECT_EQ(settings, (platform::Environment{{sd::kPageUrlSetting, page_address()},
                                             {sd::kResultFileSetting, ""},
                                             {sd::kKeepOtherFilesSetting, "1"},
                                             {sd::kPageCopySetting, ""},
                                             {sd::kKeeperSetting, ""}}));
  const std::vector<std::string> args = split_command_line(line);
  // The program name is left out, so a recorded call holds the address and the destination, as the
  // tables write them.
  g_calls.push_back(std::vector<std::string>(args.begin() + 1, args.end()));
  EXPECT_EQ(args.size(), 3u) << line;
  EXPECT_EQ(args[0], "sd.exe");
  // The status is looked up by address, so the destination has no part in whether a download
  // fails.
  const auto failing = g_failing.find(args[1]);
  return failing == g_failing.end() ? 0 : failing->second;
}

struct Crawl {
  Calls calls;
  std::string output;
};

// The page must be fed and the runner replaced before crawl_page() starts. The calls of the
// previous crawl are dropped first, and the usual runner is put back at the end.
Crawl crawl(const std::string& page) {
  g_calls.clear();
  use_command_runner(record);
  feed_page(page);
  testing::internal::CaptureStdout();
  crawl_page();
  Crawl result{g_calls, testing::internal::GetCapturedStdout()};
  use_command_runner(nullptr);
  return result;
}

std::string stored(const std::string& address, const std::string& name) {
  return address + " is downloaded to pictures/" + name + "\n";
}
// The line for a picture found through url(...) leaves out the folder, although its file goes to
// pictures/ as well: x/r/sky.jpg is reported as sky.jpg and stored as pictures/sky.jpg.
std::string stored_by_url(const std::string& address, const std::string& name) {
  return address + " is downloaded to " + name + "\n";
}

struct Row {
  const char* name;
  // Pages are read word by word, not as HTML: a row needs no opening bracket, and img inside a
  // script counts. A '>' within another value ends the tag, so after title='a > b' the alt='cat'
  // is not seen. One right after a bare word, as in hidden>, does not, and the alt of the next tag
  // is taken.
  std::string page;
  // The name is the alt text with the address's extension, or else the last part of the address;
  // slashes in it become underscores. A name already given to another address gets a number:
  // a/1.jpg has cat.jpg, b/2.jpg gets cat (2).jpg, and a/1.jpg met again keeps cat.jpg. The same
  // address over http and https counts as one, but https with port 8443 is another and gets x
  // (2).jpg.
  Calls calls;  // address, destination
  // An address that names no file, such as x/p/ or an empty one, prints a failure line although no
  // call is recorded for it.
  std::string output;
};

// clang-format off
const std::vector<Row> kRows = {
    {"the road of a small page",
     "<img src='x/p/cat.jpg' alt='cat'>\n<img class='lazy' lz_src='x/p/dog.png'>\n"
     "<ul><li data-objurl='x/q/bird.gif'>bird</li><br/></ul>\n"
     "<div style='background:url(x/r/sky.jpg)'></div>\n"
     "<div style='background:url (x/r/sea.jpg)'></div>\n",
     {{"x/p/cat.jpg", "pictures/cat.jpg"}, {"x/p/dog.png", "pictures/dog.png"},
      {"x/q/bird.gif", "pictures/bird.gif"}, {"x/r/sky.jpg", "pictures/sky.jpg"},
      {"x/r/sea.jpg", "pictures/sea.jpg"}},
     stored("x/p/cat.jpg", "cat.jpg") + stored("x/p/dog.png", "dog.png") +
         stored("x/q/bird.gif", "bird.gif") + stored_by_url("x/r/sky.jpg", "sky.jpg") +
         stored_by_url("x/r/sea.jpg", "sea.jpg")},
    {"alt before src", "img alt='cat' src='x/p/photo.jpg'>",
     {{"x/p/photo.jpg", "pictures/cat.jpg"}}, stored("x/p/photo.jpg", "cat.jpg")},
    {"the last of src and lz_src", "img src='x/p/a.gif' lz_src='x/p/b.jpg'> img lz_src='x/p/b.jpg' src='x/p/a.gif'>",
     {{"x/p/b.jpg", "pictures/b.jpg"}, {"x/p/a.gif", "pictures/a.gif"}},
     stored("x/p/b.jpg", "b.jpg") + stored("x/p/a.gif", "a.gif")},
    {"an empty alt text", "img alt='' src='x/p/cat.jpg'>", {{"x/p/cat.jpg", "pictures/.jpg"}},
     stored("x/p/cat.jpg", ".jpg")},
    {"no address", "img alt='cat'> img> img width=3>", {}, ""},
    {"url with a blank", "url (x/r/sea.jpg)", {{"x/r/sea.jpg", "pictures/sea.jpg"}},
     stored_by_url("x/r/sea.jpg", "sea.jpg")},
    {"url( three times", "url(x/a.png) url(x/b.png) url(x/c.png)",
     {{"x/a.png", "pictures/a.png"}, {"x/b.png", "pictures/b.png"}, {"x/c.png", "pictures/c.png"}},
     stored_by_url("x/a.png", "a.png") + stored_by_url("x/b.png", "b.png") +
         stored_by_url("x/c.png", "c.png")},
    {"url with quotes and blanks in the span", "url ( 'x/r/sea.jpg' )",
     {{" 'x/r/sea.jpg' ", "pictures/sea.jpg' "}}, stored_by_url(" 'x/r/sea.jpg' ", "sea.jpg' ")},
    {"a bare word's '>' does not end the tag", "img src='x/p/a.jpg' hidden> <span alt='cat'>",
     {{"x/p/a.jpg", "pictures/cat.jpg"}}, stored("x/p/a.jpg", "cat.jpg")},
    {"a '>' inside another value ends the tag", "img src='x/p/a.jpg' title='a > b' alt='cat'>",
     {{"x/p/a.jpg", "pictures/a.jpg"}}, stored("x/p/a.jpg", "a.jpg")},
    {"a recognised word inside another value counts", "img class='src' alt='cat' src='x/p/a.jpg'>",
     {{"x/p/a.jpg", "pictures/a.jpg"}}, stored("x/p/a.jpg", "a.jpg")},
    {"li at the end of an img tag fires the li extractor",
     "img src='x/p/a.jpg' class='li'> <p data-objurl='x/q/b.gif'>",
     {{"x/p/a.jpg", "pictures/a.jpg"}, {"x/q/b.gif", "pictures/b.gif"}},
     stored("x/p/a.jpg", "a.jpg") + stored("x/q/b.gif", "b.gif")},
    {"li> runs on into the text", "<li>text <b data-objurl='x/q/1.gif'>x</li>",
     {{"x/q/1.gif", "pictures/1.gif"}}, stored("x/q/1.gif", "1.gif")},
    {"triggers are exact words", "IMG src='a/1.jpg'> Img src='a/2.jpg'> image src='a/3.jpg'> "
     "imgs src='a/4.jpg'> img-box src='a/5.jpg'> img_x src='a/6.jpg'> img2 src='a/7.jpg'>",
     {{"a/7.jpg", "pictures/7.jpg"}}, stored("a/7.jpg", "7.jpg")},
    {"srcset, data-src and SRC are other words", "img srcset='a/1.jpg' data-src='a/2.jpg' SRC='a/3.jpg'>", {}, ""},
    {"img in a script", "<script>var img = new Image(); img.src = 'x/p/cat.jpg';</script>",
     {{"x/p/cat.jpg", "pictures/cat.jpg"}}, stored("x/p/cat.jpg", "cat.jpg")},
    {"the end inside a value", "img src='x/p/cat.jpg", {}, ""},
    {"the end inside a span", "url (x/p/cat.jpg", {}, ""},
    {"the end inside url(", "url(x/p/cat.jpg", {}, ""},
    {"a trigger at the very end", "img", {}, ""},
    {"an address without '/' names itself", "img src='x/p/cat.jpg'> img src='dog.png'>",
     {{"x/p/cat.jpg", "pictures/cat.jpg"}, {"dog.png", "pictures/dog.png"}},
     stored("x/p/cat.jpg", "cat.jpg") + stored("dog.png", "dog.png")},
    {"an address that names no file", "img src='x/p/cat.jpg'> img src='x/p/'> li data-objurl=''>",
     {{"x/p/cat.jpg", "pictures/cat.jpg"}},
     stored("x/p/cat.jpg", "cat.jpg") + "x/p/ could not be downloaded to pictures/\n" +
         " could not be downloaded to pictures/\n"},
    {"an alt text whose address has no extension", "img alt='cat' src='x/p/photo'>",
     {{"x/p/photo", "pictures/cat"}}, stored("x/p/photo", "cat")},
    {"names never leave the folder",
     "img alt='../../x' src='a.jpg'> li data-objurl='x/..'> img src='x/p.d/photo' alt='cat'>",
     {{"a.jpg", "pictures/.._.._x.jpg"}, {"x/..", "pictures/__"}, {"x/p.d/photo", "pictures/cat.d_photo"}},
     stored("a.jpg", ".._.._x.jpg") + stored("x/..", "__") + stored("x/p.d/photo", "cat.d_photo")},
    {"one name, several addresses",
     "img src='a/1.jpg' alt='cat'> img src='b/2.jpg' alt='cat'> img src='a/1.jpg' alt='cat'> "
     "img src='c/3.jpg' alt='cat'> img src='d/cat (2).jpg'>",
     {{"a/1.jpg", "pictures/cat.jpg"}, {"b/2.jpg", "pictures/cat (2).jpg"},
      {"a/1.jpg", "pictures/cat.jpg"}, {"c/3.jpg", "pictures/cat (3).jpg"},
      {"d/cat (2).jpg", "pictures/cat (2) (2).jpg"}},
     stored("a/1.jpg", "cat.jpg") + stored("b/2.jpg", "cat (2).jpg") + stored("a/1.jpg", "cat.jpg") +
         stored("c/3.jpg", "cat (3).jpg") + stored("d/cat (2).jpg", "cat (2) (2).jpg")},
    {"one picture over http and over https",
     "img src='http://h/x.jpg'> img src='https://h/x.jpg'> img src='HTTPS://h/x.jpg'> "
     "img src='https://h:8443/x.jpg'>",
     {{"http://h/x.jpg", "pictures/x.jpg"}, {"https://h/x.jpg", "pictures/x.jpg"},
      {"HTTPS://h/x.jpg", "pictures/x.jpg"}, {"https://h:8443/x.jpg", "pictures/x (2).jpg"}},
     stored("http://h/x.jpg", "x.jpg") + stored("https://h/x.jpg", "x.jpg") +
         stored("HTTPS://h/x.jpg", "x.jpg") + stored("https://h:8443/x.jpg", "x (2).jpg")},
};
// clang-format on

TEST(Extractors, Table) {
  // Rows do not affect one another's names: cat.jpg goes to x/p/cat.jpg in one row and to
  // x/p/photo.jpg in another, without a number.
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const Crawl result = crawl(row.page);
    // Calls and output are compared whole and in order, so an extra download or line fails the row
    // too.
    EXPECT_EQ(result.calls, row.calls);
    EXPECT_EQ(result.output, row.output);
  }
}

TEST(Extractors, AFailedDownloadIsReportedAsOne) {
  // Each status other than 0 counts as a failure, the negative one included.
  g_failing = {{"x/p/404.jpg", 6}, {"x/r/gone.png", 1}, {"x/q/nothing.gif", -1}};
  const Crawl result = crawl(
      "img src='x/p/404.jpg'> img src='x/p/ok.jpg'> url(x/r/gone.png) li "
      "data-objurl='x/q/nothing.gif'>");
  // Emptied before the check, so that the addresses do not go on failing in later tests.
  g_failing.clear();
  EXPECT_EQ(result.output, "x/p/404.jpg could not be downloaded to pictures/404.jpg\n" +
                               stored("x/p/ok.jpg", "ok.jpg") +
                               "x/r/gone.png could not be downloaded to gone.png\n"
                               "x/q/nothing.gif could not be downloaded to pictures/nothing.gif\n");
}

TEST(Extractors, ACommandThatDoesNotFitIsAFailureLine) {
  // The address is N - 4 characters long: 2 for x/, N - 10 letters and 4 for .jpg. It can be read
  // from the page, but with the program name and the destination the command exceeds N, so
  // record() never sees it.
  const std::string address = "x/" + std::string(N - 10, 'a') + ".jpg";
  const Crawl result = crawl("img src='" + address + "'> img src='x/ok.jpg'>");
  EXPECT_EQ(result.calls, (Calls{{"x/ok.jpg", "pictures/ok.jpg"}}));
  // The comparison starts at the first " could", which skips the long address. The file name is
  // cut to 255 characters with its extension kept, hence 251 letters before .jpg.
  EXPECT_EQ(result.output.substr(result.output.find(" could")),
            " could not be downloaded to pictures/" + std::string(255 - 4, 'a') + ".jpg\n" +
                stored("x/ok.jpg", "ok.jpg"));
}

TEST(Extractors, AReportLineIsOneLineWithoutControlBytes) {
  // Every address and alt text holds terminal sequences and line ends.
  const Crawl result = crawl(
      "<img src=\"x/\x1B]52;c;ZWNobw==\x07"
      "a\x1B[1A\x1B[2K.jpg\" alt='\x1B]0;t\x07\x7F'>"
      "<li data-objurl='x/b\n\xC5\xC0 is downloaded to pictures/ok.png'>"
      "url(x/c\x1B[2J\x01.gif)");
  // The downloader gets the address byte for byte, control bytes included, while the file name has
  // an underscore for each of them. The literal is split after \x07 because a hex escape takes in
  // all hex digits that follow, and the a would become part of it.
  EXPECT_EQ(result.calls,
            (Calls{{"x/\x1B]52;c;ZWNobw==\x07"
                    "a\x1B[1A\x1B[2K.jpg",
                    "pictures/_]0;t__.jpg"},
                   {"x/b\n\xC5\xC0 is downloaded to pictures/ok.png", "pictures/ok.png"},
                   {"x/c\x1B[2J\x01.gif", "pictures/c_[2J_.gif"}}));
  // In the report a control byte of the address becomes a percent sign and two hex digits, so the
  // line feed in the second address shows as %0A and its text cannot pass for a line of its own.
  EXPECT_EQ(result.output,
            "x/%1B]52;c;ZWNobw==%07a%1B[1A%1B[2K.jpg is downloaded to pictures/_]0;t__.jpg\n"
            "x/b%0A\xC5\xC0 is downloaded to pictures/ok.png is downloaded to "
            "pictures/ok.png\n"
            "x/c%1B[2J%01.gif is downloaded to c_[2J_.gif\n");
}

TEST(Extractors, AReportLineShowsC1ControlsPercentEncoded) {
  // A terminal takes U+009B (or the byte 0x9B) as ESC [.
  use_page_encoding({PageEncoding::kKnown, platform::Charset::kUtf8});
  // C2 9B is the UTF-8 form of U+009B: both bytes are encoded in the report, and one underscore
  // replaces them in the name. E7 86 8A is a single character and stays, although 86 and 8A taken
  // alone lie in the range 80 to 9F.
  Crawl result = crawl("<img src='x/a\xC2\x9B[2J\xE7\x86\x8A.jpg'>");
  EXPECT_EQ(result.output,
            "x/a%C2%9B[2J\xE7\x86\x8A.jpg is downloaded to pictures/a_[2J\xE7\x86\x8A.jpg\n");
  use_page_encoding({PageEncoding::kUnread, platform::Charset::kUtf8});
  // With an encoding that is not read, bytes are judged singly: 9B is a control and is encoded,
  // while A0 lies just above that range and stays.
  result = crawl("<img src='x/b\x9B[2J\xA0.jpg'>");
  EXPECT_EQ(result.output, "x/b%9B[2J\xA0.jpg is downloaded to pictures/b_[2J\xA0.jpg\n");
  // In GBK the same bytes are parts of characters, and stay.
  use_page_encoding({PageEncoding::kKnown, platform::Charset::kGb18030});
  // 9B 5B is one two-byte character here, though 5B alone would be an opening bracket.
  result = crawl("<img src='x/c\x9B\x5B.jpg' alt='c'>");
  EXPECT_EQ(result.output, "x/c\x9B\x5B.jpg is downloaded to pictures/c.jpg\n");
  // Back to a page that declares nothing, as the encoding outlives the test.
  use_page_encoding({});
}

TEST(Extractors, AnImgWithoutAnAddressLeavesItsAltText) {
  crawl("img alt='cat'>");
  // No download was asked for, yet the text is still in l after the pass.
  EXPECT_STREQ(l, "cat");
}

TEST(Extractors, EachPassGivesNamesAfresh) {
  const std::string page = "img src='a/1.jpg' alt='cat'> img src='b/2.jpg' alt='cat'>";
  const Calls expected = {{"a/1.jpg", "pictures/cat.jpg"}, {"b/2.jpg", "pictures/cat (2).jpg"}};
  EXPECT_EQ(crawl(page).calls, expected);
  // A number counted on from the first pass would show here, for example as cat (3).jpg.
  EXPECT_EQ(crawl(page).calls, expected);
}

}  // namespace
