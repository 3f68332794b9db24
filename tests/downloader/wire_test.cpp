/*
 * Checks the message form in which a request travels to the keeper, and the reading of a plan's
 * records. encode_message() turns a request into a string, and read() takes it apart again, header
 * first and then body. A message that is cut or altered must be refused by read(), and one that
 * cannot be represented must come out of the encoder as an empty string. The plan is read from
 * memory through sd::PlanFile, so no file is needed on disk.
 */
#include "keeper/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

sd::Request request_with(std::initializer_list<std::pair<int, const char*>> settings) {
  sd::Request request{"x/p/cat.jpg", "pictures/cat.jpg", {}};
  for (const auto& [index, value] : settings) request.settings[index] = value;
  return request;
}

// A message as the keeper reads it: its header, then its body.
struct Read {
  // The other fields are to be relied on only when this is true.
  bool ok;
  sd::MessageKind kind;
  sd::Request request;
  std::vector<std::string> extras;
};

Read read(const std::string& message) {
  Read result{false, sd::MessageKind::kDownload, {}, {}};
  sd::Header header;
  // Without this return the copy below would read past the end of a short message.
  if (message.size() < sizeof header) return result;
  std::memcpy(&header, message.data(), sizeof header);
  // The length must equal the bytes after the header exactly, and the body is decoded only once
  // that holds.
  result.ok = sd::decode_header(header, &result.kind) &&
              header.length == message.size() - sizeof header &&
              sd::decode_body(message.substr(sizeof header), &result.request, &result.extras);
  return result;
}

TEST(Wire, ARequestReachesTheKeeperWholeWithTheChannelsFields) {
  const sd::Request sent = request_with({{sd::kPageUrl, "http://a/page.html"},
                                         {sd::kMaxBytes, "1000"},
                                         {sd::kHttpProxy, "http://127.0.0.1:3128"},
                                         {sd::kNoProxyUpper, "localhost"}});
  for (const auto kind : {sd::MessageKind::kDownload, sd::MessageKind::kPlan}) {
    // The empty last field must arrive as a field, not vanish, so the list keeps its three
    // entries.
    for (const std::vector<std::string>& extras :
         std::vector<std::vector<std::string>>{{}, {"C:\\crawl", "84", ""}}) {
      const Read got = read(sd::encode_message(kind, sent, extras));
      ASSERT_TRUE(got.ok);
      EXPECT_EQ(got.kind, kind);
      EXPECT_EQ(got.request.address, sent.address);
      EXPECT_EQ(got.request.destination, sent.destination);
      EXPECT_EQ(got.request.settings, sent.settings);
      EXPECT_EQ(got.extras, extras);
    }
  }
}

TEST(Wire, WhatIsNoMessageOfOursIsRefused) {
  const std::string good = sd::encode_message(sd::MessageKind::kDownload, request_with({}), {});
  ASSERT_TRUE(read(good).ok);
  std::string other_tag = good;
  other_tag[0] = 'X';
  EXPECT_FALSE(read(other_tag).ok);
  // The header still counts the byte that was cut off, so the length comparison fails before the
  // body is decoded.
  EXPECT_FALSE(read(good.substr(0, good.size() - 1)).ok);
  // A body that ends within its record.
  std::string cut = good.substr(0, good.size() - 1);
  sd::Header header;
  std::memcpy(&header, cut.data(), sizeof header);
  // The length now agrees with the shortened body, so the comparison passes and decode_body itself
  // has to refuse.
  --header.length;
  std::memcpy(&cut[0], &header, sizeof header);
  EXPECT_FALSE(read(cut).ok);
  // Nothing the record form cannot hold is sent.
  EXPECT_EQ(sd::encode_message(sd::MessageKind::kDownload, {"a\0b"s, "d", {}}, {}), "");
  // The s suffix keeps the zero byte, making a string of three bytes. The extra fields are held to
  // the same rule as the address.
  EXPECT_EQ(sd::encode_message(sd::MessageKind::kDownload, request_with({}), {"C:\0"s}), "");
  // The address alone takes up kMaxMessage bytes, so the message with its header is beyond it.
  EXPECT_EQ(sd::encode_message(sd::MessageKind::kDownload,
                               {std::string(sd::kMaxMessage, 'a'), "d", {}}, {}),
            "");
}

TEST(Wire, APlansDownloadsHaveTheRunsSettingsBeneathTheirOwn) {
  sd::SettingTexts base;
  base[sd::kStallTimeout] = "7";
  base[sd::kResultFile] = "/tmp/result";
  base[sd::kHttpsProxy] = "http://proxy:1";
  // A record is an address, a destination and NAME=value fields, each ended by a zero byte; an
  // empty field closes the record. Without the s suffix the string would stop after a.jpg.
  const std::string plan =
      "a.jpg\0pictures/a.jpg\0SD_PAGE_URL=http://h/\0SD_RESULT_FILE=\0SD_KEEPER=/tmp/k\0\0"
      "b.jpg\0pictures/b.jpg\0\0"s;
  std::vector<sd::Request> read;
  {
    sd::PlanFile file(fmemopen(const_cast<char*>(plan.data()), plan.size(), "rb"), base,
                      "/run/folder/", "/tmp/plan", false);
    for (sd::Request request; file.next(&request);) read.push_back(request);
  }
  ASSERT_EQ(read.size(), 2u);
  sd::SettingTexts first = base;
  first[sd::kPageUrl] = "http://h/";
  first[sd::kResultFile] = "";  // given empty: it is empty
  EXPECT_EQ(read[0].address, "a.jpg");
  EXPECT_EQ(read[0].destination, "/run/folder/pictures/a.jpg");  // where the run is
  EXPECT_EQ(read[0].settings, first);  // SD_KEEPER is no setting of a download
  // The second record gives no settings of its own: it has the first one's.
  EXPECT_EQ(read[1].settings, first);
  sd::Request request;
  // a plan that could not be opened
  EXPECT_FALSE(sd::PlanFile(nullptr, base, "", "", false).next(&request));
}

}  // namespace
