#pragma once
// The pictures a pass has stored so far, by address, as the keeper remembers them while it fetches
// a pass's plan ahead: a picture that the pass names again, under the same name or another, is
// not fetched again while the file stored earlier in the pass is still as it was stored. Only the
// latest ones are remembered, so that a long page costs no more memory than a short one.

#include <string>

#include "transfer/fetch.h"

namespace sd {

/// A picture stored in this pass: where, what the file was once stored, and the reply it came in.
struct StoredPicture {
  std::string destination;
  std::string identity;  // platform/files.h's file_identity
  Reply reply;
};

/// A new pass of the page at `page` begins (a plan of its pictures has come): nothing stored in it
/// yet. An empty page: no pass, and nothing is noted until the next one begins.
void begin_pass(const std::string& page);

/// The download of `request` stored its picture at `destination` (or found it unchanged).
void note_stored(const PreparedRequest& request, const std::string& destination,
                 const Reply& reply);

/// The picture stored earlier in this pass from the address of `request`, a picture of its page,
/// while its file (its destination, in the working folder of the pass) is still as it was
/// stored; null when there is none.
const StoredPicture* stored_earlier(const PreparedRequest& request);

/// True when a picture was stored from the address of `request` in this pass, whatever its file
/// has become since (its run looks).
bool stored_in_pass(const PreparedRequest& request);

}  // namespace sd
