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

#include "keeper/wire.h"

namespace sd {

constexpr char kTemporaryAnswer = 'T', kStatusAnswer = 'S', kRefusedAnswer = 'R';
constexpr char kInterrupted = 'I';
/// Reads the keeper's messages at the front of `said` (what the run has received so far): each
/// temporary file named is taken out into `temporary`; returns kStatusAnswer, with `status`, once
/// the answer is there, kRefusedAnswer when the keeper refused, and 0 while more must come.
char take_answer(std::string* said, std::string* temporary, unsigned char* status);

/// How long a keeper told of an interrupt may take to answer before its run stops waiting (a
/// keeper held up in a read that waits for a stalled server gives the download up on its own
/// later), and, on Windows, how long a download given up may still hold the keeper (a transfer
/// that waits for a stalled server is seen to be given up only when its read returns).
constexpr int kGivingUpMs = 2000;
/// A request's patience: a run that connects and then says nothing does not hold the keeper up.
constexpr int kPatienceMs = 5000;

/// How a run's wait for the keeper's answer ended.
enum class Answered { kStatus, kRefused, kKeeperEnded, kNoAnswerInTime };

/// What the run that handed `request` over does once its wait ended as `answered` (with the
/// keeper's `status`): -1 when the download is its own again (refused before anything was done,
/// or a plan, which asks for nothing, left without an answer); the status the keeper answered;
/// otherwise the reason, reported, that the keeper ended during the download.
int status_after(Answered answered, MessageKind kind, unsigned char status, const Request& request);

// A run stopped by Ctrl-Z says so before it stops, and again when it is continued (Linux): the
// keeper then neither transfers nor draws for it in between, as a stopped job does nothing.
constexpr char kStopped = 'P', kContinued = 'C';

}  // namespace sd
