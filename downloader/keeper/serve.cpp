// What the keeper does with a message of its crawler's run, alike on both systems
// (keeper/serve.h); serve_posix.cpp and serve_win32.cpp receive it and answer.

#include "keeper/serve.h"

#include "keeper/channel.h"
#include "sd_contract.h"

namespace sd {

int serve_message(const Worker& worker, MessageKind kind, const Request& request,
                  const std::function<void()>& plan, const std::function<int()>& download) {
  switch (kind) {
    case MessageKind::kPlan:
    case MessageKind::kGrowingPlan:
      plan();
      return kOk;
    case MessageKind::kConnect:
      worker.connect(request);
      return kOk;
    case MessageKind::kDownload:
      break;
  }
  return download();
}

std::string status_answer(int status) {
  return {kStatusAnswer, static_cast<char>(status)};
}

}  // namespace sd
