// The sd.exe run's side of the channel to the keeper on Windows (keeper/channel_win32.h).

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/outcome.h"
#include "keeper/channel_win32.h"
#include "keeper/hand_over.h"
#include "keeper/wire.h"
#include "platform/terminal.h"
#include "sd_contract.h"

namespace sd {

namespace {

HANDLE g_interrupt = nullptr;  // signalled by Ctrl-C or Ctrl-Break

BOOL WINAPI note_interrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  SetEvent(g_interrupt);
  return TRUE;
}

// The pipe of the keeper named `keeper`, when it is the crawler's: INVALID_HANDLE_VALUE otherwise.
HANDLE open_keeper(const std::string& keeper) {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 2 && pipe == INVALID_HANDLE_VALUE; ++attempt) {
    // The keeper lets no server of its pipe impersonate the run.
    pipe = CreateFileA(keeper.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                       nullptr);
    // Between two downloads the keeper is briefly busy making its pipe ready again.
    if (pipe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY) {
      WaitNamedPipeA(keeper.c_str(), 2000);
    }
  }
  if (pipe == INVALID_HANDLE_VALUE) return pipe;
  ULONG server = 0;
  const DWORD crawler = parent_of(GetCurrentProcessId());
  // The server's process is the one that made the pipe (the crawler, which hands it to its
  // keeper), or on a system that tells the one that serves it, the keeper the crawler started.
  if (!GetNamedPipeServerProcessId(pipe, &server) || server == GetCurrentProcessId() ||
      crawler == 0 || (server != crawler && parent_of(server) != crawler)) {
    CloseHandle(pipe);
    return INVALID_HANDLE_VALUE;
  }
  return pipe;
}

// The message for `request`, with this run's working folder and the values of its output handles,
// for the keeper to duplicate; empty when it cannot be made.
std::string message_for(MessageKind kind, const Request& request) {
  char folder[MAX_PATH];
  const DWORD length = GetCurrentDirectoryA(MAX_PATH, folder);
  if (length == 0 || length >= MAX_PATH) return "";
  std::vector<std::string> extras = {folder};
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    extras.push_back(std::to_string(reinterpret_cast<std::uintptr_t>(GetStdHandle(which))));
  }
  return encode_message(kind, request, extras);
}

// Waits for the keeper's answer; an interrupt meanwhile is passed on. When the keeper ended
// without answering, the temporary file it named is removed.
Answered await_answer(HANDLE pipe, unsigned char* status, std::string* temporary) {
  std::string said;
  bool passed_on = false;
  DWORD deadline = 0;
  for (;;) {
    const char answer = take_answer(&said, temporary, status);
    if (answer == kStatusAnswer) return Answered::kStatus;
    if (answer == kRefusedAnswer) return Answered::kRefused;
    if (!passed_on && WaitForSingleObject(g_interrupt, 0) == WAIT_OBJECT_0) {
      send_all(pipe, &kInterrupted, 1);
      passed_on = true;
      deadline = GetTickCount() + kGivingUpMs;
    }
    DWORD wait = INFINITE;
    if (passed_on) {
      const LONG left = static_cast<LONG>(deadline - GetTickCount());
      if (left <= 0) return Answered::kNoAnswerInTime;
      wait = static_cast<DWORD>(left);
    }
    if (receive_some(pipe, &said, wait, passed_on ? nullptr : g_interrupt) < 0) {
      if (!temporary->empty()) DeleteFileA(temporary->c_str());
      return Answered::kKeeperEnded;
    }
  }
}

}  // namespace

int hand_over(const std::string& keeper, MessageKind kind, const Request& request) {
  write_reasons_on_terminal();
  const std::string message = message_for(kind, request);
  if (message.empty()) return -1;
  HANDLE pipe = open_keeper(keeper);
  if (pipe == INVALID_HANDLE_VALUE) return -1;
  g_interrupt = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(note_interrupt, TRUE);
  unsigned char status = 0;
  std::string temporary;
  const Answered answer = send_all(pipe, message.data(), message.size())
                              ? await_answer(pipe, &status, &temporary)
                              : Answered::kRefused;
  CloseHandle(pipe);
  // A picture that the keeper had stored when the interrupt came is stored, and the run says so.
  const bool stored = answer == Answered::kStatus && status == kOk;
  if (!stored && WaitForSingleObject(g_interrupt, 0) == WAIT_OBJECT_0) {
    // The download is given up, as a download of this run's own would be: nothing stays of it.
    if (!temporary.empty()) DeleteFileA(temporary.c_str());
    clear_progress_line_after_signal();
    // The keeper says why when it answered; a keeper still held up cannot.
    if (answer != Answered::kStatus) report({kTransferFailed, "interrupted"}, request.address);
    ExitProcess(STATUS_CONTROL_C_EXIT);
  }
  SetConsoleCtrlHandler(note_interrupt, FALSE);
  return status_after(answer, kind, status, request);
}

}  // namespace sd
