#pragma once
// Look-ahead on WinHTTP (transfer/fetch.h's begin_look_ahead): the keeper fetches the requests that
// the crawler's pass is about to make, in their order, several at a time, in WinHTTP's asynchronous
// mode (its own threads carry them, while the keeper waits on its pipe), and hands each one to
// the download that then makes exactly that request. Bodies wait in the keeper's memory, within
// the window's bytes.

#include "common/outcome.h"
#include "store/output_file.h"
#include "transfer/fetch.h"

namespace sd {

/// Serves the download from the fetch ahead that made exactly its request (taken out of the
/// look-ahead with every planned fetch before it, which is dropped): waits for it, showing its
/// progress, stores its body in `output` and sets `*outcome`. False when there is none, or when
/// it holds nothing to hand on (it never started, or its body would have passed the window's
/// bytes): the download then makes the request by itself.
bool serve_from_look_ahead(const PreparedRequest& request, const Watch& watch, OutputFile& output,
                           Reply* reply, Outcome* outcome);

}  // namespace sd
