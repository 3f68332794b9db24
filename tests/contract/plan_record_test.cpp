#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sd_plan.h"

namespace {

using namespace std::string_literals;

using sd::DownloadRecord;

// A record and the bytes it is written as.
struct Row {
  DownloadRecord record;
  std::string written;
};

TEST(PlanRecord, EveryRecordIsReadBackAsItWasWritten) {
  const std::vector<Row> rows = {
      {{"x/p/cat.jpg", "pictures/cat.jpg", {{"SD_PAGE_URL", "http://a/"}}},
       "x/p/cat.jpg\0pictures/cat.jpg\0SD_PAGE_URL=http://a/\0\0"s},
      // An empty address is a field like any other, not the record's end.
      {{"", "pictures/x.jpg", {}}, "\0pictures/x.jpg\0\0"s},
      {{"", "", {}}, "\0\0\0"s},
      // An empty value, and values that hold '='.
      {{"a", "b", {{"SD_RESULT_FILE", ""}, {"SD_PAGE_URL", "http://h/?q=a=b"}}},
       "a\0b\0SD_RESULT_FILE=\0SD_PAGE_URL=http://h/?q=a=b\0\0"s},
      // Bytes of any value but NUL, as a page wrote them.
      {{"\xC5\xC0\xFF\x01 \"|&", "pictures/\xD6\xD0.jpg", {{"SD_KEEP_OTHER_FILES", "1"}}},
       "\xC5\xC0\xFF\x01 \"|&\0pictures/\xD6\xD0.jpg\0SD_KEEP_OTHER_FILES=1\0\0"s},
  };
  std::string plan;
  for (const Row& row : rows) {
    std::string written;
    ASSERT_TRUE(sd::encode_record(row.record, &written)) << row.record.address;
    EXPECT_EQ(written, row.written) << row.record.address;
    std::size_t at = 0;
    DownloadRecord read;
    ASSERT_TRUE(sd::decode_record(written, &at, &read)) << row.record.address;
    EXPECT_EQ(at, written.size());
    EXPECT_EQ(read.address, row.record.address);
    EXPECT_EQ(read.destination, row.record.destination);
    EXPECT_EQ(read.settings, row.record.settings);
    plan += written;
  }
  // A plan is its records one after another, read back in order.
  std::vector<DownloadRecord> read;
  ASSERT_TRUE(sd::decode_plan(plan, &read));
  ASSERT_EQ(read.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(read[i].address, rows[i].record.address);
    EXPECT_EQ(read[i].settings, rows[i].record.settings);
  }
  EXPECT_TRUE(sd::decode_plan("", &read));
  EXPECT_TRUE(read.empty());
}

TEST(PlanRecord, WhatTheFormCannotHoldIsNotWritten) {
  const std::vector<DownloadRecord> refused = {
      {"a\0b"s, "d", {}},
      {"a", "d\0"s, {}},
      {"a", "d", {{"", "v"}}},
      {"a", "d", {{"NAME=X", "v"}}},
      {"a", "d", {{"NAME", "v\0"s}}},
  };
  for (const DownloadRecord& record : refused) {
    std::string out = "kept";
    EXPECT_FALSE(sd::encode_record(record, &out));
    EXPECT_EQ(out, "kept");
  }
}

TEST(PlanRecord, TextThatIsNoWholeRecordIsRefused) {
  const std::vector<std::string> broken = {
      "a"s,                  // no field ends
      "a\0"s,                // no destination
      "a\0b\0"s,             // no end of the record
      "a\0b\0S=1\0"s,        // no end after the settings
      "a\0b\0NOVALUE\0\0"s,  // a setting without '='
      "a\0b\0=v\0\0"s,       // a setting without a name
      "a\0b\0\0c\0d\0"s,     // a whole record, then half of one
  };
  for (const std::string& text : broken) {
    std::vector<DownloadRecord> read = {{"was", "here", {}}};
    EXPECT_FALSE(sd::decode_plan(text, &read)) << text;
    EXPECT_EQ(read.size(), 1u);  // left as it was
  }
}

}  // namespace
