// The channel between an sd.exe run and the keeper, on a local socket.
//
// An sd.exe run connects to the keeper's socket and sends one request: a header (the tag "SDJ1"
// and the length of what follows) carrying three descriptors (its standard output, its standard
// error, its working folder), then its address, its destination and its environment entries,
// each ended by a NUL byte. The keeper does the download with those. It answers with 'T' and the
// path of the download's temporary file, ended by a NUL byte, when it makes one (the run removes
// it should the keeper end before the download does), and at the end with 'S' and one byte,
// the exit status. The run that handed the download over announces that it was interrupted by
// closing its side for writing; the keeper, seeing that (or the run's end), gives the download
// up, and still answers. A run that is not its crawler's is answered 'R' (refused) at once, and
// does its download itself.

#include <cstddef>
#include <cstdint>

namespace sd {

constexpr char kTag[4] = {'S', 'D', 'J', '1'};
// The most a request may hold: an address and a destination of the crawler's (100 KB each at
// the most) and an environment.
constexpr std::uint32_t kMaxRequest = 4u << 20;
constexpr int kDescriptors = 3;  // standard output, standard error, working folder

struct Header {
  char tag[4];
  std::uint32_t length;
};

/// Sends all of `data`; false when the connection broke.
bool send_all(int fd, const char* data, std::size_t size);

/// Receives exactly `size` bytes; false when the connection ended or broke first.
bool receive_all(int fd, char* data, std::size_t size);

}  // namespace sd
