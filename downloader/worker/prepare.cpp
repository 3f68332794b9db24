/*
 * Reads a request's settings, resolves its address, checks its destination and gathers its
 * conditions, in that order, since each step uses what the earlier ones left in `prepared`; the
 * first failure ends it.
 */
#include "worker/prepare.h"

#include "address/address.h"
#include "store/output_file.h"
#include "worker/read_settings.h"

namespace sd {

Outcome prepare(const Request& request, PreparedRequest* prepared,
                const std::shared_ptr<const Settings>& like) {
  if (like != nullptr && like->given == request.settings) {
    prepared->settings = like;
  } else {
    // Filled apart and handed over only once it reads well, so a bad setting leaves
    // `prepared->settings` as it was.
    auto settings = std::make_shared<Settings>();
    const Outcome outcome = read_settings(request.settings, settings.get());
    if (!outcome.ok()) return outcome;
    prepared->settings = std::move(settings);
  }
  const Settings& settings = *prepared->settings;
  Outcome outcome = resolve_address(request.address, settings.has_page ? &settings.page : nullptr,
                                    &prepared->url);
  if (!outcome.ok()) {
    prepared->url = {};
    return outcome;
  }
  outcome = OutputFile::check_destination(request.destination,
                                          settings.keep_other_files ? &prepared->url : nullptr);
  if (!outcome.ok()) return outcome;
  // Comes last because the conditions depend on the resolved address.
  prepared->conditions = OutputFile::conditions_for(request.destination, prepared->url);
  return {};
}

}  // namespace sd
