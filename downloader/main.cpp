// sd.exe ADDRESS DESTINATION: fetches one http or https address into one file. The exit
// statuses are listed in outcome.h.

#include <cstdio>
#include <string>

#include "address.h"
#include "fetch.h"
#include "outcome.h"
#include "output_file.h"
#include "settings.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: sd.exe ADDRESS DESTINATION\n");
    return sd::kUsage;
  }
  const std::string address = argv[1], destination = argv[2];
  const sd::Settings settings = sd::read_settings();

  std::string url;
  sd::Outcome outcome = sd::resolve_address(address, settings.page_url, &url);
  if (outcome.status != sd::kStored) return sd::report(outcome, address);

  sd::OutputFile output;
  outcome = output.open(destination);
  if (outcome.status != sd::kStored) return sd::report(outcome, url);
  std::string final_url;
  outcome = sd::fetch(url, settings, output, &final_url);
  if (outcome.status == sd::kStored) outcome = output.commit(final_url);
  return sd::report(outcome, url);
}
