/*
 * Parses the keeper's messages from bytes that may arrive split anywhere.
 */
#include "keeper/channel.h"

namespace sd {

char take_answer(std::string* said, std::string* temporary, unsigned char* status) {
  while (!said->empty()) {
    // An 'S' still lacking its status byte reaches the break below, stays in `said` and waits.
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

}  // namespace sd
