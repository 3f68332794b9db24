#pragma once
// The sd.exe run's side of the channel to the keeper of the crawler that started it
// (contract/sd_contract.h, keeper/channel.h): the front hands its download, or a plan, over.

#include <string>

#include "common/request.h"
#include "keeper/wire.h"

namespace sd {

/// Hands this run's download (with its standard output and error and its working folder) to the
/// keeper listening at the local socket (on Windows: the named pipe) `keeper`, waits for it and
/// returns its exit status. Returns -1, having handed nothing over, when no keeper of this user's
/// can be reached there, or when the keeper refuses the download (this run is not its crawler's):
/// the run then downloads by itself. When the keeper ends during the download, says so and returns
/// kTransferFailed. An interrupting signal (Ctrl-C) makes the keeper give the download up (nothing
/// is stored), after which this process ends as a download of its own would.
///
/// A plan (kPlan) is a request whose address is the plan file (contract/sd_plan.h) and whose
/// settings lie beneath those of each download in it; -1 when the keeper cannot take it.
int hand_over(const std::string& keeper, MessageKind kind, const Request& request);

}  // namespace sd
