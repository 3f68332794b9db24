// One download of sd.exe, and the worker's program around it.

#include "worker/download.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "address/address.h"
#include "common/outcome.h"
#include "keeper/serve.h"
#include "platform/terminal.h"
#include "store/output_file.h"
#include "transfer/fetch.h"
#include "transfer/look_ahead.h"
#include "worker/read_settings.h"

namespace sd {

namespace {

// Hands the final address and the reply's charset back to the program that asked for the download.
Outcome write_result(const std::string& path, const Reply& reply) {
  if (path.empty()) return {};
  const std::string told = reply.final_url + kResultSeparator + reply.charset;
  FILE* file = std::fopen(path.c_str(), "wb");
  bool written = file != nullptr && std::fwrite(told.data(), 1, told.size(), file) == told.size();
  if (file != nullptr) written = std::fclose(file) == 0 && written;
  if (written) return {};
  return {kWriteFailed, "could not write the result file " + path};
}

}  // namespace

int download(const char* address_argument, const char* destination_argument) {
  const std::string address = address_argument, destination = destination_argument;
  Settings settings;
  Outcome outcome = read_settings(&settings);
  if (!outcome.ok()) return report(outcome, address);

  WebAddress url;
  outcome = resolve_address(address, settings.has_page ? &settings.page : nullptr, &url);
  if (!outcome.ok()) return report(outcome, address);

  OutputFile output;
  outcome = output.open(destination, settings.keep_other_files ? url.href() : "");
  // A kept file is no failure to the caller that asked for it, which picks another name.
  if (outcome.status == kOtherFile) return outcome.status;
  if (!outcome.ok()) return report(outcome, url.href());
  say_on_interrupt(url.href());
  // A keeper's run removes it should the keeper end before the download does.
  note_temporary(output.temporary());
  Reply reply;
  outcome = fetch(url, settings, download_abandoned, download_stopped, output,
                  output.conditions(url.href()), &reply);
  if (outcome.ok() && reply.unchanged) {
    output.discard();  // the file stored earlier stays, byte for byte
  } else if (outcome.ok()) {
    outcome = output.commit(reply.final_url, reply.validators);
  }
  if (outcome.ok()) outcome = write_result(settings.result_file, reply);
  // A kept file is no failure to the caller that asked for it, which picks another name. A
  // download given up says "interrupted" (given_up), as one of sd.exe's own would.
  if (outcome.status == kOtherFile) return outcome.status;
  return report(outcome, url.href());
}

namespace {

std::vector<Planned> g_planned;

// The request that download() will make for these arguments in this environment and folder, as
// download() decides it; none when it will make none.
void plan(const char* address, const char* destination) {
  Settings settings;
  WebAddress url;
  if (!read_settings(&settings).ok() ||
      !resolve_address(address, settings.has_page ? &settings.page : nullptr, &url).ok() ||
      OutputFile::kept_without_request(destination, settings.keep_other_files ? url.href() : "")) {
    return;
  }
  const Validators conditions = OutputFile::conditions_for(destination, url.href());
  g_planned.push_back({url, settings, conditions});
}

void start_plan(const std::string& folder) {
  look_ahead(std::move(g_planned), folder);
  g_planned.clear();
}

}  // namespace

int worker_main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], kKeepArgument) == 0) {
    return serve_downloads({download, plan, start_plan});
  }
  if (argc != 3) return usage();
  return download(argv[1], argv[2]);
}

}  // namespace sd
