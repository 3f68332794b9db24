// One download of sd.exe, and the worker's program around it.

#include "worker/download.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "address/address.h"
#include "address/shown.h"
#include "common/outcome.h"
#include "keeper/serve.h"
#include "keeper/wire.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "store/output_file.h"
#include "transfer/failures.h"
#include "transfer/fetch.h"
#include "worker/prepare.h"
#include "worker/read_settings.h"
#include "worker/stored_in_pass.h"

namespace sd {

namespace {

// Hands the final address and the reply's charset back to the program that asked for the
// download, and whether new bytes were fetched.
Outcome write_result(const std::string& path, const Reply& reply, bool unchanged) {
  if (path.empty()) return {};
  std::string told = reply.final_url.href() + kResultSeparator + reply.charset;
  if (unchanged) told += kResultSeparator + std::string(kResultUnchanged);
  FILE* file = std::fopen(path.c_str(), "wb");
  bool written = file != nullptr && std::fwrite(told.data(), 1, told.size(), file) == told.size();
  if (file != nullptr) written = std::fclose(file) == 0 && written;
  if (written) return {};
  return {kWriteFailed, "could not write the result file " + path};
}

// The plan that grows as its page comes, and the path it was handed over as: the plan handed
// over again once the page is stored is that one, now whole (read to its end mark already, or to
// be read on).
struct Growing {
  std::string path;
  std::weak_ptr<PlanFile> plan;
};
Growing g_growing;

// The plan's downloads, each as its request will be made, read as the look-ahead asks for them,
// into the keeper's `folder`. Not those into a destination that holds another address's file
// (their download makes no request); a file without a record may be this very picture: its run
// compares it with the body fetched ahead. A plan that grows as its page comes is read as far as
// it goes, and read on as it grows.
void look_ahead(std::shared_ptr<PlanFile> plan, const std::string& folder) {
  const bool again = !g_growing.path.empty() && plan->path() == g_growing.path && !plan->grows();
  const std::shared_ptr<PlanFile> growing = g_growing.plan.lock();
  g_growing = {};
  if (again) {
    if (growing != nullptr) growing->whole();
    read_on_look_ahead();
    return;
  }
  const bool grows = plan->grows();
  if (grows) g_growing = {plan->path(), plan};
  // A new pass, whose page its first download names (the policy reads it at once, before any
  // run of the pass); an empty plan is none.
  begin_pass("");
  begin_look_ahead(
      [plan, shared = std::shared_ptr<const Settings>(),
       first = true](PreparedRequest* next) mutable {
        Request request;
        while (plan->next(&request)) {
          PreparedRequest one;
          if (!prepare(request, &one, shared).ok()) continue;
          shared = one.settings;
          if (first && one.settings->has_page) begin_pass(one.settings->page.href());
          first = false;
          if (stored_in_pass(one)) continue;  // its run takes the file stored earlier
          *next = std::move(one);
          return Planned::kOne;
        }
        return plan->waiting() ? Planned::kNotYet : Planned::kEnd;
      },
      folder, grows);
}

// The page a pass is about to download, while the user answers: its host is looked up and its
// connection made. A page whose settings or address would be refused is not connected to: its
// download says why.
void connect(const Request& request) {
  auto settings = std::make_shared<Settings>();
  PreparedRequest page;
  if (!read_settings(request.settings, settings.get()).ok() ||
      !resolve_address(request.address, nullptr, &page.url).ok()) {
    return;
  }
  page.settings = std::move(settings);
  connect_ahead(page);
}

// Takes the picture stored earlier in this pass, instead of asking for it again: the same file
// is found unchanged, another destination gets its bytes (and, at commit, the record its reply
// gave it).
Outcome take_stored(const StoredPicture& earlier, const std::string& destination,
                    OutputFile& output, Reply* reply) {
  *reply = earlier.reply;
  reply->unchanged = earlier.destination == destination;  // (found unchanged there or not)
  if (reply->unchanged) return {};
  FILE* in = std::fopen(earlier.destination.c_str(), "rb");
  if (in == nullptr) return {kWriteFailed, "the picture stored earlier could not be read"};
  const Outcome outcome = output.write_from(in, "the picture stored earlier could not be read");
  std::fclose(in);
  // Changed meanwhile: it is no longer the picture that was stored.
  if (outcome.ok() && file_identity(earlier.destination) != earlier.identity) {
    return {kWriteFailed, "the picture stored earlier changed while it was copied"};
  }
  return outcome;
}

}  // namespace

int download(const Request& request) {
  PreparedRequest prepared;
  Outcome outcome = prepare(request, &prepared);
  // A kept file is no failure to the caller that asked for it, which picks another name.
  if (outcome.status == kOtherFile) return outcome.status;
  if (!outcome.ok()) {
    return report(outcome, shortened(prepared.url.scheme.empty() ? request.address
                                                                 : shown_address(prepared.url)));
  }
  const Settings& settings = *prepared.settings;
  // The address as a browser shows it; the request names it as it is sent.
  const std::string shown = shortened(shown_address(prepared.url));
  OutputFile output;
  outcome = output.open(request.destination, settings.keep_other_files ? &prepared.url : nullptr);
  if (outcome.status == kOtherFile) return outcome.status;
  if (!outcome.ok()) return report(outcome, shown);
  output.copy_to(settings.page_copy);
  say_on_interrupt(shown);
  // A keeper's run removes it should the keeper end before the download does.
  note_temporary(output.temporary());
  Reply reply;
  // A picture that this pass stored already is not fetched again.
  const StoredPicture* earlier = stored_earlier(prepared);
  if (earlier != nullptr) {
    outcome = take_stored(*earlier, request.destination, output, &reply);
  } else {
    outcome = fetch(prepared, {download_abandoned, download_stopped}, output, &reply);
    // Given up at the last moment (a body fetched ahead is handed over whole at once): nothing
    // is stored for a run that no longer waits.
    if (outcome.ok() && download_abandoned()) outcome = given_up();
  }
  if (outcome.ok() && reply.unchanged) {
    output.discard();  // the file stored earlier stays, byte for byte, and so does its charset
    reply.charset = OutputFile::charset_of(request.destination);
  } else if (outcome.ok()) {
    outcome = output.commit(prepared.url, reply.final_url, reply.validators, reply.charset);
  }
  // No new bytes: found unchanged, the very bytes there, or those of the earlier picture.
  const bool unchanged = reply.unchanged || earlier != nullptr || output.adopted();
  if (outcome.ok()) note_stored(prepared, request.destination, reply);
  if (outcome.ok()) outcome = write_result(settings.result_file, reply, unchanged);
  // A kept file is no failure to the caller that asked for it, which picks another name. A
  // download given up says "interrupted" (given_up), as one of sd.exe's own would.
  if (outcome.status == kOtherFile) return outcome.status;
  return report(outcome, shown);
}

int worker_main(int argc, char** argv) {
  write_reasons_on_terminal();
  if (argc == 2 && std::strcmp(argv[1], kKeepArgument) == 0) {
    return serve_downloads({download, look_ahead, connect, wait_looking_ahead, end_look_ahead},
                           environment_value(kKeeperHandlesSetting));
  }
  if (argc == 2 && std::strcmp(argv[1], kCheckArgument) == 0) {
    Settings settings;
    const Outcome outcome = read_settings(settings_from_environment(), &settings);
    if (outcome.ok()) return kOk;
    report(outcome, "");
    return kSettingRefused;
  }
  if (argc != 3) return usage();
  return download({argv[1], argv[2], settings_from_environment()});
}

}  // namespace sd
