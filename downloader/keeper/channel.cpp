/*
 * Reads the keeper's answers out of the bytes received so far, and turns the way a wait ended into
 * the run's next step. An unfinished message stays in the buffer, so take_answer can be called
 * again once more bytes are added.
 */
#include "keeper/channel.h"

#include "common/outcome.h"

namespace sd {

char take_answer(std::string* said, std::string* temporary, unsigned char* status) {
  while (!said->empty()) {
    // An 'S' whose status byte has not come yet reaches the break below and is kept.
    if ((*said)[0] == kStatusAnswer && said->size() >= 2) {
      *status = static_cast<unsigned char>((*said)[1]);
      return kStatusAnswer;
    }
    if ((*said)[0] == kRefusedAnswer) return kRefusedAnswer;
    const std::size_t end = said->find('\0');
    if ((*said)[0] != kTemporaryAnswer || end == std::string::npos) break;
    *temporary = said->substr(1, end - 1);
    said->erase(0, end + 1);
  }
  return 0;
}

int status_after(Answered answered, MessageKind kind, unsigned char status,
                 const Request& request) {
  switch (answered) {
    case Answered::kStatus:
      // A status is one byte, 0 to 255, so it can't be mistaken for -1.
      return status;
    case Answered::kRefused:
      return -1;
    case Answered::kKeeperEnded:
    case Answered::kNoAnswerInTime:
      break;
  }
  if (kind != MessageKind::kDownload) return -1;
  return report({kTransferFailed, "transfer failed: the keeper ended during the download"},
                request.address);
}

}  // namespace sd
