// sd.exe ADDRESS DESTINATION: fetches one http or https address into one file. What it reads
// besides its arguments, and its exit statuses, are in common/sd_contract.h.

#include <cstdio>
#include <string>

#include "address.h"
#include "fetch.h"
#include "outcome.h"
#include "output_file.h"
#include "settings.h"

namespace {

// Hands the final address back to the program that asked for the download.
sd::Outcome write_result(const std::string& path, const std::string& final_url) {
  if (path.empty()) return {};
  FILE* file = std::fopen(path.c_str(), "wb");
  bool written = file != nullptr &&
                 std::fwrite(final_url.data(), 1, final_url.size(), file) == final_url.size();
  if (file != nullptr) written = std::fclose(file) == 0 && written;
  if (written) return {};
  return {sd::kWriteFailed, "could not write the result file " + path};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: sd.exe ADDRESS DESTINATION\n", stderr);
    return sd::kUsage;
  }
  const std::string address = argv[1], destination = argv[2];
  sd::Settings settings;
  sd::Outcome outcome = sd::read_settings(&settings);
  if (!outcome.ok()) return sd::report(outcome, address);

  std::string url;
  outcome = sd::resolve_address(address, settings.page_url, &url);
  if (!outcome.ok()) return sd::report(outcome, address);

  sd::OutputFile output;
  outcome = output.open(destination);
  if (!outcome.ok()) return sd::report(outcome, url);
  std::string final_url;
  outcome = sd::fetch(url, settings, output, &final_url);
  if (outcome.ok()) outcome = output.commit(final_url);
  if (outcome.ok()) outcome = write_result(settings.result_file, final_url);
  return sd::report(outcome, url);
}
