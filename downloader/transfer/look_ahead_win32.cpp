// The Windows keeper does not fetch ahead yet: its transfers are WinHTTP's synchronous ones, one
// at a time.

#include "transfer/look_ahead.h"

namespace sd {

void look_ahead(std::vector<Planned>, const std::string&) {}

void drop_look_ahead() {}

}  // namespace sd
