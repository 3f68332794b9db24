#include "driver/page_download.h"

#include <algorithm>
#include <cstdio>

#include "common/buffers.h"
#include "driver/commands.h"
#include "driver/keeper.h"
#include "driver/plan.h"
#include "driver/state.h"
#include "extract/extractors.h"
#include "platform/platform.h"
#include "scanner/scanner.h"
#include "sd_contract.h"

namespace {

// The first `limit` bytes of a file (all of a small one); empty when it cannot be read.
std::string read_file(const std::string& path, std::size_t limit) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char chunk[4096];
    std::size_t got;
    while (text.size() < limit && (got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
      text.append(chunk, got);
    }
    std::fclose(file);
  }
  return text.substr(0, limit);
}

// What the downloader wrote into a result file: the final address, the reply's charset label,
// and whether no new bytes were fetched; all empty when it wrote nothing.
struct Told {
  std::string address, label;
  bool unchanged = false;
};

Told told_in(const std::string& path) {
  Told told;
  if (path.empty()) return told;
  std::string fields[3];
  const std::string text = read_file(path, 64 * 1024);
  for (std::size_t start = 0, field = 0; field < 3 && start <= text.size(); ++field) {
    const std::size_t end = std::min(text.find(sd::kResultSeparator, start), text.size());
    fields[field] = text.substr(start, end - start);
    start = end + 1;
  }
  return {fields[0], fields[1], fields[2] == sd::kResultUnchanged};
}

// How often the page's download is looked at while its page is planned as it comes.
constexpr int kPagePollMs = 2;

// True once the page's download has ended, waiting up to `wait_ms` for it.
bool page_ended(int wait_ms) {
  PageArrival& arrival = pass().page.arrival;
  if (!arrival.ended) arrival.ended = platform::command_ended(wait_ms, &arrival.status);
  return arrival.ended;
}

// Asked by the scanner at the end of the page's bytes so far: what the plan noted goes to the
// keeper, and more may come while the download runs (and once more after it has ended, for what
// came last).
bool more_of_page() {
  flush_plan();
  if (pass().page.arrival.ended) return false;
  page_ended(kPagePollMs);
  return true;
}

// The page's plan made from its copy while its download runs, as a browser's preload scanner
// reads a page that still arrives: once the copy's head has come and the page's first bytes tell
// its encoding. A page that declares none is planned once it is stored, as its encoding is
// decided from the whole page: a plan made in another encoding would ask for the pictures of a
// re-crawl by names that are not theirs, so without the conditions of their stored files. The
// pass's page address and encoding are the copy's meanwhile.
void plan_as_page_comes(const std::string& copy) {
  std::string text;
  std::size_t first = std::string::npos, second = std::string::npos;
  for (;;) {
    const bool ended = page_ended(0);
    text = read_file(copy, 64 * 1024 + kPrescanBytes);
    first = text.find(sd::kResultSeparator);
    second = first == std::string::npos ? first : text.find(sd::kResultSeparator, first + 1);
    if (second != std::string::npos && (text.size() - second - 1 >= kPrescanBytes || ended)) break;
    if (ended || platform::interrupted()) return;
    page_ended(kPagePollMs);
  }
  PageArrival& arrival = pass().page.arrival;
  arrival.address = text.substr(0, first);
  arrival.label = text.substr(first + 1, second - first - 1);
  arrival.skip = static_cast<long>(second + 1);
  arrival.encoding = page_encoding_of(text.substr(second + 1, kPrescanBytes), arrival.label);
  if (arrival.encoding.kind == PageEncoding::kUndeclared || arrival.address.empty()) return;
  pass().page.address = arrival.address;
  pass().page.encoding = arrival.encoding;
  start_plan();
  if (open_growing_page(copy.c_str(), arrival.skip, more_of_page)) crawl_page();
  stop_noting();
  arrival.planned = true;
}

// The size of the file at `path`; -1 when it cannot be read.
long file_size(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return -1;
  const long size = std::fseek(file, 0, SEEK_END) == 0 ? std::ftell(file) : -1;
  std::fclose(file);
  return size;
}

}  // namespace

bool download_page() {
  Page& page = pass().page;
  page.address = n;
  pre();
  // The downloader writes the page's final address into a private file of ours: the only record
  // that every file system keeps.
  end_page();
  page.result_file = platform::make_private_file();
  // With look-ahead, the page is planned as it comes: the downloader copies its bytes as they
  // arrive, and the keeper reads the plan as it grows.
  PageArrival& arrival = page.arrival;
  arrival = {};
  std::string copy;
  if (look_ahead_wanted()) {
    prepare_plan();
    copy = platform::make_private_file();
  }
  const bool as_it_comes = !copy.empty() && !plan_path().empty();
  // Set even when empty: a copy or a plan named in the crawler's own environment is not this
  // pass's.
  const platform::Environment settings = {
      {sd::kPageUrlSetting, ""},
      {sd::kResultFileSetting, page.result_file},
      {sd::kPageCopySetting, as_it_comes ? copy : ""},
      {sd::kLookAheadPlanSetting, as_it_comes ? plan_path() : ""}};
  int status;
  if (as_it_comes && start_m(settings)) {
    plan_handed_with_page();
    plan_as_page_comes(copy);
    page_ended(-1);
    status = arrival.status;
  } else {
    status = run_m(settings);
  }
  if (!copy.empty()) {
    arrival.copied = file_size(copy) - arrival.skip;
    platform::remove_private_file(copy);
  }
  const Told told = told_in(page.result_file);
  if (page.result_file.empty()) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "crawler: no private file could be made in the folder for temporary files: the "
                 "page's pictures are resolved against the address typed, not where it led\n");
  }
  page.address = n;
  page.encoding = {};
  // A page that was not stored has no pictures to crawl, and the page file may be an old one.
  if (status != sd::kOk) return false;
  if (!told.address.empty()) page.address = told.address;
  page.encoding = page_encoding_of(read_file(f, kPrescanBytes), told.label);
  if (page.encoding.kind == PageEncoding::kUndeclared) page.encoding = undeclared_encoding(f);
  // The plan made as the page came is the page's when the page stored is what came, from where
  // it came, in the encoding it told.
  arrival.planned = arrival.planned && told.address == arrival.address &&
                    told.label == arrival.label && page.encoding.kind == arrival.encoding.kind &&
                    page.encoding.charset == arrival.encoding.charset &&
                    file_size(f) == arrival.copied;
  return true;
}

bool page_planned_as_it_came() {
  return pass().page.arrival.planned;
}

const std::string& pass_result_file() {
  return pass().page.result_file;
}

void clear_pass_result() {
  if (pass().page.result_file.empty()) return;
  if (FILE* file = std::fopen(pass().page.result_file.c_str(), "wb")) std::fclose(file);
}

bool picture_was_unchanged() {
  return told_in(pass().page.result_file).unchanged;
}

void end_page() {
  if (!pass().page.result_file.empty()) platform::remove_private_file(pass().page.result_file);
  pass().page.result_file.clear();
}

const std::string& page_address() {
  return pass().page.address;
}

const PageEncoding& page_encoding() {
  return pass().page.encoding;
}

void use_page_encoding(const PageEncoding& encoding) {
  pass().page.encoding = encoding;
}
