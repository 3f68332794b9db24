#include "driver/page_download.h"

#include <algorithm>
#include <cstdio>

#include "common/buffers.h"
#include "driver/commands.h"
#include "driver/state.h"
#include "platform/platform.h"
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

}  // namespace

bool download_page() {
  pass().page.address = n;
  pre();
  // The downloader writes the page's final address into a private file of ours: the only record
  // that every file system keeps.
  end_page();
  pass().page.result_file = platform::make_private_file();
  const int status =
      run_m({{sd::kPageUrlSetting, ""}, {sd::kResultFileSetting, pass().page.result_file}});
  const Told told = told_in(pass().page.result_file);
  if (pass().page.result_file.empty()) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "crawler: no private file could be made in the folder for temporary files: the "
                 "page's pictures are resolved against the address typed, not where it led\n");
  }
  pass().page.encoding = {};
  // A page that was not stored has no pictures to crawl, and the page file may be an old one.
  if (status != sd::kOk) return false;
  if (!told.address.empty()) pass().page.address = told.address;
  pass().page.encoding = page_encoding_of(read_file(f, kPrescanBytes), told.label);
  if (pass().page.encoding.kind == PageEncoding::kUndeclared)
    pass().page.encoding = undeclared_encoding(f);
  return true;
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
