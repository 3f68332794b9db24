#include "driver/page_encoding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

static bool operator==(const PageEncoding& a, const PageEncoding& b) {
  return a.kind == b.kind && (a.kind != PageEncoding::kKnown || a.charset == b.charset);
}

static std::ostream& operator<<(std::ostream& out, const PageEncoding& encoding) {
  return out << "kind " << encoding.kind << " charset " << static_cast<int>(encoding.charset);
}

namespace {

using platform::Charset;

constexpr PageEncoding kUndeclared{};
constexpr PageEncoding kUnread{PageEncoding::kUnread, Charset::kUtf8};
constexpr PageEncoding known(Charset charset) {
  return {PageEncoding::kKnown, charset};
}

TEST(PageEncoding, LabelsAsTheEncodingStandardMapsThem) {
  const std::vector<std::pair<std::string, PageEncoding>> rows = {
      {"gb2312", known(Charset::kGb18030)},
      {" GBK\t", known(Charset::kGb18030)},
      {"x-gbk", known(Charset::kGb18030)},
      {"GB18030", known(Charset::kGb18030)},
      {"utf-8", known(Charset::kUtf8)},
      {"UTF8", known(Charset::kUtf8)},
      {"big5", known(Charset::kBig5)},
      {"Shift_JIS", known(Charset::kShiftJis)},
      {"iso-8859-1", known(Charset::kWindows1252)},
      {"latin1", known(Charset::kWindows1252)},
      {"windows-1252", known(Charset::kWindows1252)},
      {"euc-kr", kUnread},
      {"utf-8x", kUnread},
      {"", kUndeclared},
      {"  ", kUndeclared},
  };
  for (const auto& [label, expected] : rows) {
    EXPECT_EQ(encoding_of_label(label), expected) << label;
  }
}

TEST(PageEncoding, ThePrescanFindsTheMetaABrowserFinds) {
  const std::string filler(1100, 'x');
  const std::vector<std::pair<std::string, PageEncoding>> rows = {
      {"<meta charset=gbk>", known(Charset::kGb18030)},
      {"<!doctype html><html><head><META CHARSET = \"Big5\"/>", known(Charset::kBig5)},
      {"<meta http-equiv=Content-Type content='text/html; charset=gb2312'>",
       known(Charset::kGb18030)},
      {"<meta content=\"text/html;charset = 'shift_jis'\" http-equiv=\"content-type\">",
       known(Charset::kShiftJis)},
      // A content without the pragma, and a pragma without a charset, say nothing.
      {"<meta content='text/html; charset=gbk'><p>", kUndeclared},
      {"<meta http-equiv=content-type content='text/html'>", kUndeclared},
      // The first of an attribute counts; the first <meta> that says something wins.
      {"<meta charset=gbk charset=utf-8>", known(Charset::kGb18030)},
      {"<meta name=x><meta charset=utf-8><meta charset=gbk>", known(Charset::kUtf8)},
      // UTF-16 in a <meta> is read as UTF-8; an encoding not read here is said as such.
      {"<meta charset=utf-16le>", known(Charset::kUtf8)},
      {"<meta charset=koi8-r>", kUnread},
      {"<meta charset=''><meta charset=gbk>", known(Charset::kGb18030)},
      // Not a <meta>: in a comment, in another tag's attribute, a longer tag name, in script text
      // after a tag that ends the prescan's view, or beyond the first 1024 bytes.
      {"<!-- <meta charset=gbk> --><meta charset=big5>", known(Charset::kBig5)},
      {"<!--><meta charset=gbk>", known(Charset::kGb18030)},
      {"<a title='<meta charset=gbk>'><meta charset=utf-8>", known(Charset::kUtf8)},
      {"<metadata charset=gbk>", kUndeclared},
      {"<!x <meta charset=gbk>", kUndeclared},
      {filler + "<meta charset=gbk>", kUndeclared},
      {"<meta charset=gbk", kUndeclared},
      {"", kUndeclared},
  };
  for (const auto& [head, expected] : rows) {
    EXPECT_EQ(prescan_for_encoding(head), expected) << head.substr(0, 80);
  }
}

TEST(PageEncoding, ByteOrderMarkThenContentTypeThenMeta) {
  const std::string meta = "<meta charset=gbk>";
  EXPECT_EQ(page_encoding_of("\xEF\xBB\xBF" + meta, "big5"), known(Charset::kUtf8));
  EXPECT_EQ(page_encoding_of(std::string("\xFF\xFE<\0m\0", 6), ""), kUnread);
  EXPECT_EQ(page_encoding_of(meta, "big5"), known(Charset::kBig5));
  EXPECT_EQ(page_encoding_of(meta, "x-mac-roman"), kUnread);
  EXPECT_EQ(page_encoding_of(meta, ""), known(Charset::kGb18030));
  EXPECT_EQ(page_encoding_of("<p>", ""), kUndeclared);
}

}  // namespace

namespace {

// A page that says nothing is read in one encoding, decided for the whole page.
TEST(PageEncoding, APageThatSaysNothingIsUtf8ThroughoutOrGbk) {
  const std::string gbk_that_is_utf8 =
      "\xCD\xBC\xC6\xAC \xD0\xA1\xCD\xBC \xD4\xAD\xCD\xBC";  // 图片 小图 原图
  const std::string panda_gbk = "\xD0\xDC\xC3\xA8", panda_utf8 = "\xE7\x86\x8A\xE7\x8C\xAB";
  const std::string long_ascii(70000, 'a');  // a character cut by the reader's block
  const std::vector<std::pair<std::string, Charset>> rows = {
      {"<img alt='" + gbk_that_is_utf8 + "'>", Charset::kUtf8},
      {"<img alt='" + gbk_that_is_utf8 + "'><img alt='" + panda_gbk + "'>", Charset::kGb18030},
      {"<img alt='" + panda_utf8 + "'>", Charset::kUtf8},
      {"<img alt='" + panda_utf8 + "'><img alt='" + panda_gbk + "'>", Charset::kGb18030},
      {long_ascii.substr(0, 65535) + panda_utf8 + long_ascii, Charset::kUtf8},
      {long_ascii.substr(0, 65535) + panda_utf8.substr(0, 2), Charset::kGb18030},
      {"<p>" + panda_utf8 + "\x1A" + panda_gbk, Charset::kUtf8},  // 0x1A ends the page
      {"", Charset::kUtf8},
  };
  const std::string path = testing::TempDir() + "undeclared-page.html";
  for (const auto& [page, charset] : rows) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(page.data(), 1, page.size(), file);
    std::fclose(file);
    EXPECT_EQ(undeclared_encoding(path), known(charset)) << page.substr(0, 40);
  }
  std::remove(path.c_str());
}

}  // namespace
