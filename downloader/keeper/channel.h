#pragma once
// The channel between an sd.exe run and the keeper: what both systems' forms share.
//
// An sd.exe run connects to the keeper and sends one message on the wire (keeper/wire.h): its
// download, or a plan. The keeper does the download. It answers with 'T' and the path of the
// download's temporary file, ended by a NUL byte, when it makes one (the run removes it should the
// keeper end before the download does), and at the end with 'S' and one byte, the exit status (a
// plan is answered kOk at once). A run that is not its crawler's is answered 'R' (refused) at
// once, and does its download itself. The run that handed the download over and is interrupted
// says so; the keeper, seeing that (or the run's end), gives the download up, and still answers.
//
// On Linux (channel_posix.h) the channel is a local socket, and the header comes with three
// descriptors (the run's standard output, standard error and working folder); an interrupted run
// closes its side for writing. On Windows (channel_win32.h) it is a named pipe, and the message
// names the run's working folder and its standard output and error handles (for the keeper to
// duplicate); an interrupted run sends the byte kInterrupted.

#include <string>

namespace sd {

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
