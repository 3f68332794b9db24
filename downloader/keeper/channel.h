#pragma once
// The channel between an sd.exe run and the keeper: what both systems' forms share.
//
// An sd.exe run connects to the keeper and sends one request: a header (a tag and the length of
// what follows), then its address, its destination and further fields, each ended by a NUL byte.
// The keeper does the download with those. It answers with 'T' and the path of the download's
// temporary file, ended by a NUL byte, when it makes one (the run removes it should the keeper end
// before the download does), and at the end with 'S' and one byte, the exit status. A run that
// is not its crawler's is answered 'R' (refused) at once, and does its download itself. The run
// that handed the download over and is interrupted says so; the keeper, seeing that (or the
// run's end), gives the download up, and still answers.
//
// On Linux (channel_posix.h) the channel is a local socket; the header carries three descriptors
// (the run's standard output, standard error and working folder) and the fields after the two
// arguments are the run's environment; an interrupted run closes its side for writing. On Windows
// (channel_win32.h) it is a named pipe; the fields after the two arguments are the run's working
// folder, the values of its standard output and error handles (for the keeper to duplicate), then
// the run's settings of the contract; an interrupted run sends the byte kInterrupted.

#include <cstdint>
#include <string>

namespace sd {

constexpr char kTag[4] = {'S', 'D', 'J', '1'};
// A plan instead of a download (Linux): its fields are the path of the plan file, an empty field,
// then the run's environment. The plan file holds, for each download the pass is about to ask
// for, in order: its address, its destination, and the settings the crawler gives it
// ("NAME=value"), each ended by a NUL byte, then an empty field. The keeper answers 'S' and
// kOk at once, and fetches the plan's downloads ahead; an empty plan drops what it fetched ahead.
constexpr char kPlanTag[4] = {'S', 'D', 'L', '1'};
// The most a request may hold: an address and a destination of the crawler's (100 KB each at
// the most) and an environment.
constexpr std::uint32_t kMaxRequest = 4u << 20;

struct Header {
  char tag[4];
  std::uint32_t length;
};

constexpr char kTemporaryAnswer = 'T', kStatusAnswer = 'S', kRefusedAnswer = 'R';
constexpr char kInterrupted = 'I';
/// Reads the keeper's messages at the front of `said` (what the run has received so far): each
/// temporary file named is taken out into `temporary`; returns kStatusAnswer, with `status`, once
/// the answer is there, kRefusedAnswer when the keeper refused, and 0 while more must come.
char take_answer(std::string* said, std::string* temporary, unsigned char* status);

// A run stopped by Ctrl-Z says so before it stops, and again when it is continued (Linux): the
// keeper then neither transfers nor draws for it in between, as a stopped job does nothing.
constexpr char kStopped = 'P', kContinued = 'C';

}  // namespace sd
