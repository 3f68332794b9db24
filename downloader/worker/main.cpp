// sd-fetch ADDRESS DESTINATION: fetches one http or https address into one file; the transfers of
// sd.exe are done here. `sd-fetch --keep` is the keeper (contract/sd_contract.h): it does download
// after download in one process, keeping connections open between them. What a download reads
// besides its arguments, and its exit statuses, are in contract/sd_contract.h.

#include <cstdio>
#include <cstring>
#include <string>

#include "address/address.h"
#include "common/outcome.h"
#include "keeper/serve.h"
#include "store/output_file.h"
#include "transfer/fetch.h"
#include "worker/read_settings.h"

namespace {

// Hands the final address and the reply's charset back to the program that asked for the download.
sd::Outcome write_result(const std::string& path, const sd::Reply& reply) {
  if (path.empty()) return {};
  const std::string told = reply.final_url + sd::kResultSeparator + reply.charset;
  FILE* file = std::fopen(path.c_str(), "wb");
  bool written = file != nullptr && std::fwrite(told.data(), 1, told.size(), file) == told.size();
  if (file != nullptr) written = std::fclose(file) == 0 && written;
  if (written) return {};
  return {sd::kWriteFailed, "could not write the result file " + path};
}

int download(const char* address_argument, const char* destination_argument) {
  const std::string address = address_argument, destination = destination_argument;
  sd::Settings settings;
  sd::Outcome outcome = sd::read_settings(&settings);
  if (!outcome.ok()) return sd::report(outcome, address);

  sd::WebAddress url;
  outcome = sd::resolve_address(address, settings.has_page ? &settings.page : nullptr, &url);
  if (!outcome.ok()) return sd::report(outcome, address);

  sd::OutputFile output;
  outcome = output.open(destination, settings.keep_other_files ? url.href() : "");
  if (!outcome.ok()) return sd::report(outcome, url.href());
  // A keeper's run removes it should the keeper end before the download does.
  sd::note_temporary(output.temporary());
  sd::Reply reply;
  outcome = sd::fetch(url, settings, sd::download_abandoned, output, output.conditions(url.href()),
                      &reply);
  if (outcome.ok() && reply.unchanged) {
    output.discard();  // the file stored earlier stays, byte for byte
  } else if (outcome.ok()) {
    outcome = output.commit(reply.final_url, reply.validators);
  }
  if (outcome.ok()) outcome = write_result(settings.result_file, reply);
  // Nobody waits for the reason of a download that was given up; a kept file is no failure to
  // the caller that asked for it, which picks another name.
  if (sd::download_abandoned() || outcome.status == sd::kOtherFile) return outcome.status;
  return sd::report(outcome, url.href());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], sd::kKeepArgument) == 0) {
    return sd::serve_downloads(download);
  }
  if (argc != 3) return sd::usage();
  return download(argv[1], argv[2]);
}
