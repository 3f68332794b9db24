#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sd_plan.h"

namespace {

using namespace std::string_literals;

using sd::DownloadRecord;

// The records a plan's text gives, read as a plan file is; `whole` says whether the reader came
// to the text's end.
std::vector<DownloadRecord> read_plan(const std::string& text, bool* whole = nullptr) {
  std::vector<DownloadRecord> read;
  FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
  if (text.empty()) file = std::tmpfile();
  sd::PlanReader reader(file);
  for (DownloadRecord record; reader.next(&record);) read.push_back(record);
  if (whole != nullptr) *whole = std::ftell(file) == static_cast<long>(text.size());
  std::fclose(file);
  return read;
}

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
  }
}

// The settings a record has, without those given empty (the same as none), by name.
std::map<std::string, std::string> given(const DownloadRecord& record) {
  std::map<std::string, std::string> settings;
  for (const auto& [name, value] : record.settings) {
    if (!value.empty()) settings[name] = value;
  }
  return settings;
}

TEST(PlanRecord, APlanWritesWhatItsDownloadsShareOnce) {
  const std::string page(50000, 'p');
  const std::vector<DownloadRecord> plan = {
      {"a.jpg", "pictures/a.jpg", {{"SD_PAGE_URL", page}, {"SD_KEEP_OTHER_FILES", "1"}}},
      {"b.jpg", "pictures/b.jpg", {{"SD_PAGE_URL", page}, {"SD_KEEP_OTHER_FILES", "1"}}},
      {"", "pictures/c.jpg", {{"SD_PAGE_URL", page}, {"SD_RESULT_FILE", "r"}}},
      {"d.jpg", "pictures/d.jpg", {}},
      {"e.jpg", "pictures/e.jpg", {{"SD_PAGE_URL", "http://other/"}}},
  };
  sd::PlanWriter writer;
  std::string text;
  for (const DownloadRecord& record : plan) ASSERT_TRUE(writer.add(record, &text));
  EXPECT_LT(text.size(), page.size() + 400);  // the page's address once
  bool whole = false;
  const std::vector<DownloadRecord> read = read_plan(text, &whole);
  EXPECT_TRUE(whole);
  ASSERT_EQ(read.size(), plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    EXPECT_EQ(read[i].address, plan[i].address);
    EXPECT_EQ(read[i].destination, plan[i].destination);
    EXPECT_EQ(given(read[i]), given(plan[i])) << i;
  }
  EXPECT_TRUE(read_plan("").empty());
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

TEST(PlanRecord, APlanEndsWhereItHoldsNoWholeRecord) {
  // (the text, the records read before the fault)
  const std::vector<std::pair<std::string, std::size_t>> broken = {
      {"a"s, 0},                             // no field ends
      {"a\0"s, 0},                           // no destination
      {"a\0b\0"s, 0},                        // no end of the record
      {"a\0b\0S=1\0"s, 0},                   // no end after the settings
      {"a\0b\0NOVALUE\0\0"s, 0},             // a setting without '='
      {"a\0b\0=v\0\0"s, 0},                  // a setting without a name
      {"a\0b\0\0c\0d\0"s, 1},                // a whole record, then half of one
      {"a\0b\0\0c\0d\0=v\0\0e\0f\0\0"s, 1},  // and nothing after the fault
  };
  for (const auto& [text, before] : broken) {
    EXPECT_EQ(read_plan(text).size(), before) << text;
  }
}

TEST(PlanRecord, APlanThatGrowsIsReadAsItIsWrittenUpToItsEndMark) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  FILE* reading = std::fopen(("/proc/self/fd/" + std::to_string(fileno(file))).c_str(), "rb");
  ASSERT_NE(reading, nullptr);
  sd::PlanReader reader(reading, true);
  sd::PlanWriter writer;
  const auto append = [&](const std::string& bytes) {
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fflush(file);
  };
  const auto record = [&](const std::string& address) {
    std::string text;
    EXPECT_TRUE(
        writer.add({address, "pictures/" + address, {{"SD_PAGE_URL", "http://h/"}}}, &text));
    return text;
  };
  DownloadRecord read;
  EXPECT_FALSE(reader.next(&read));  // nothing yet
  EXPECT_TRUE(reader.waiting());
  const std::string a = record("a.jpg"), b = record("b.jpg");
  append(a + b.substr(0, 7));  // one record and the start of the next
  ASSERT_TRUE(reader.next(&read));
  EXPECT_EQ(read.address, "a.jpg");
  EXPECT_FALSE(reader.next(&read));
  EXPECT_TRUE(reader.waiting());
  append(b.substr(7));  // the rest of it: read from its start
  ASSERT_TRUE(reader.next(&read));
  EXPECT_EQ(read.address, "b.jpg");
  EXPECT_EQ(read.destination, "pictures/b.jpg");
  EXPECT_EQ(given(read), (std::map<std::string, std::string>{{"SD_PAGE_URL", "http://h/"}}));
  std::string end;
  sd::encode_plan_end(&end);
  append(end + record("c.jpg"));  // nothing after the end mark is read
  EXPECT_FALSE(reader.next(&read));
  EXPECT_FALSE(reader.waiting());
  EXPECT_FALSE(reader.next(&read));
  std::fclose(reading);
  std::fclose(file);
}

TEST(PlanRecord, APlanThatGrowsEndsAtABrokenRecordOrOnceItIsWhole) {
  FILE* broken = std::tmpfile();
  std::fwrite("a\0b\0=v\0\0", 1, 8, broken);
  std::rewind(broken);
  sd::PlanReader reader(broken, true);
  DownloadRecord read;
  EXPECT_FALSE(reader.next(&read));
  EXPECT_FALSE(reader.waiting());
  std::fclose(broken);

  FILE* half = std::tmpfile();
  std::fwrite("a\0b\0\0c\0", 1, 8, half);
  std::rewind(half);
  sd::PlanReader whole(half, true);
  ASSERT_TRUE(whole.next(&read));
  EXPECT_FALSE(whole.next(&read));
  EXPECT_TRUE(whole.waiting());
  whole.whole();
  EXPECT_FALSE(whole.next(&read));
  EXPECT_FALSE(whole.waiting());
  std::fclose(half);
}

}  // namespace
