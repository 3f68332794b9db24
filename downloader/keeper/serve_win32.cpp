// The keeper's side of the channel on Windows (keeper/channel_win32.h): one download after
// another, each for an sd.exe run of the crawler that started the keeper, on the one server end
// of a named pipe that the crawler made and handed down.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/outcome.h"
#include "keeper/channel_win32.h"
#include "keeper/serve.h"
#include "keeper/wire.h"
#include "platform/files.h"
#include "sd_contract.h"

namespace sd {

namespace {

HANDLE g_crawler = nullptr;  // the crawler's process, signalled when it has ended
// The download being served (the pipe it is served on, null between downloads, its number, and
// its temporary file once there is one), shared with the watch that ends the keeper.
SRWLOCK g_lock = SRWLOCK_INIT;
HANDLE g_served = nullptr;
unsigned long g_download = 0;
std::string g_temporary;

// Ctrl-C and Ctrl-Break reach every program of the console: the keeper's downloads are ended
// through the sd.exe run that handed each one over, which gets them too.
BOOL WINAPI ignore_interrupts(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

bool creation_time(HANDLE process, ULONGLONG* time) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return false;
  *time = (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return true;
}

// The client at the other end of the pipe, opened to take its handles, when it is a run of the
// crawler's: started by the crawler (and after it, so that it is no process of an earlier owner
// of the crawler's process id); null otherwise.
HANDLE our_crawlers_run(HANDLE pipe) {
  ULONG client = 0;
  if (!GetNamedPipeClientProcessId(pipe, &client)) return nullptr;
  if (parent_of(client) != GetProcessId(g_crawler)) return nullptr;
  HANDLE run = OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, client);
  ULONGLONG crawler_started = 0, run_started = 0;
  if (run != nullptr && creation_time(g_crawler, &crawler_started) &&
      creation_time(run, &run_started) && run_started >= crawler_started) {
    return run;
  }
  if (run != nullptr) CloseHandle(run);
  return nullptr;
}

// A run's message: its request (or plan), its working folder and its output handles' values.
struct Message {
  MessageKind kind = MessageKind::kDownload;
  Request request;
  std::vector<std::string> extras;  // the folder, standard output, standard error
};

bool receive_message(HANDLE pipe, Message* message) {
  std::string got;
  const DWORD deadline = GetTickCount() + kPatienceMs;
  Header header = {};
  for (;;) {
    const DWORD now = GetTickCount();
    if (static_cast<LONG>(deadline - now) <= 0) return false;
    if (receive_some(pipe, &got, deadline - now, g_crawler) <= 0) return false;
    if (got.size() < sizeof header) continue;
    std::memcpy(&header, got.data(), sizeof header);
    if (!decode_header(header, &message->kind)) return false;
    if (got.size() >= sizeof header + header.length) break;
  }
  return got.size() == sizeof header + header.length &&
         decode_body(got.substr(sizeof header), &message->request, &message->extras) &&
         message->extras.size() == 3;
}

// The run's handle `value` (a number, in the run's process) as a handle of the keeper's.
HANDLE take_handle(HANDLE run, const std::string& value) {
  char* end = nullptr;
  const unsigned long long number = std::strtoull(value.c_str(), &end, 10);
  HANDLE taken = nullptr;
  if (end == value.c_str() || *end != '\0' ||
      !DuplicateHandle(run, reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(number)),
                       GetCurrentProcess(), &taken, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return taken;
}

// Standard output (1) or error (2) on `handle`, for the C runtime and for the console calls.
void use_as(int fd, HANDLE handle) {
  HANDLE own = nullptr;
  DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &own, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  const int opened = _open_osfhandle(reinterpret_cast<intptr_t>(own), _O_WRONLY | _O_TEXT);
  std::fflush(fd == 1 ? stdout : stderr);
  if (opened >= 0) {
    _dup2(opened, fd);
    _close(opened);
  }
  SetStdHandle(fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE,
               reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}

// Out of the run's folder, so that the keeper holds none of them.
void leave_folder() {
  char system[MAX_PATH];
  if (GetSystemDirectoryA(system, MAX_PATH) > 0) SetCurrentDirectoryA(system);
}

int serve(const Worker& worker, HANDLE pipe, HANDLE run, const Message& message, HANDLE nothing) {
  HANDLE output = take_handle(run, message.extras[1]), error = take_handle(run, message.extras[2]);
  use_as(1, output != nullptr ? output : nothing);
  use_as(2, error != nullptr ? error : nothing);
  static unsigned long served = 0;
  AcquireSRWLockExclusive(&g_lock);
  g_served = pipe;
  g_download = ++served;
  ReleaseSRWLockExclusive(&g_lock);
  const int status =
      SetCurrentDirectoryA(message.extras[0].c_str())
          ? worker.download(message.request)
          : report({kWriteFailed, "could not enter the working folder"}, message.request.address);
  AcquireSRWLockExclusive(&g_lock);
  g_served = nullptr;
  g_download = 0;
  g_temporary.clear();  // moved into place, or removed
  ReleaseSRWLockExclusive(&g_lock);
  std::fflush(stdout);
  std::fflush(stderr);
  use_as(1, nothing);
  use_as(2, nothing);
  if (output != nullptr) CloseHandle(output);
  if (error != nullptr) CloseHandle(error);
  leave_folder();
  return status;
}

// Hands the plan's downloads, each with the settings of the run that handed the plan over beneath
// its own, to the worker, their destinations in that run's folder. The plan is read on as the
// pass moves: the plan file stays open, and the crawler can remove it meanwhile.
void serve_plan(const Worker& worker, const Message& message) {
  const std::string& folder = message.extras[0];
  FILE* file = nullptr;
  if (SetCurrentDirectoryA(folder.c_str()) != FALSE) file = open_plan(message.request.address);
  leave_folder();
  const bool slashed = !folder.empty() && (folder.back() == '\\' || folder.back() == '/');
  worker.look_ahead(std::make_shared<PlanFile>(
                        file, message.request.settings, folder + (slashed ? "" : "\\"),
                        message.request.address, message.kind == MessageKind::kGrowingPlan),
                    "");
}

// The handles the crawler handed down: the pipe's server end and the crawler's process.
bool inherited(const std::string& given, HANDLE* pipe) {
  unsigned long long numbers[2] = {};
  char extra;
  if (std::sscanf(given.c_str(), "%llu %llu %c", &numbers[0], &numbers[1], &extra) != 2) {
    return false;
  }
  *pipe = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(numbers[0]));
  g_crawler = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(numbers[1]));
  DWORD flags = 0;
  return GetNamedPipeInfo(*pipe, &flags, nullptr, nullptr, nullptr) &&
         (flags & PIPE_SERVER_END) != 0 && GetProcessId(g_crawler) != 0;
}

// Waits for the next run to connect; false when the crawler has ended.
bool await_client(HANDLE pipe) {
  OVERLAPPED pending = {};
  pending.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  bool connected = ConnectNamedPipe(pipe, &pending) != FALSE;
  if (!connected) {
    const DWORD error = GetLastError();
    connected = error == ERROR_PIPE_CONNECTED;
    if (error == ERROR_IO_PENDING) {
      HANDLE waited[2] = {g_crawler, pending.hEvent};
      const DWORD woke = WaitForMultipleObjects(2, waited, FALSE, INFINITE);
      if (woke != WAIT_OBJECT_0 + 1) CancelIo(pipe);
      DWORD unused = 0;
      connected = GetOverlappedResult(pipe, &pending, &unused, TRUE) && woke == WAIT_OBJECT_0 + 1;
    }
  }
  CloseHandle(pending.hEvent);
  return connected || WaitForSingleObject(g_crawler, 0) != WAIT_OBJECT_0;
}

// True when the download served on `served` (null between downloads) is no longer wanted: anything
// the run sends now (kInterrupted), or its end, gives it up, and so does the crawler's end.
bool abandoned_on(HANDLE served) {
  if (served == nullptr) return false;
  DWORD waiting = 0;
  if (!PeekNamedPipe(served, nullptr, 0, nullptr, &waiting, nullptr) || waiting > 0) return true;
  return WaitForSingleObject(g_crawler, 0) == WAIT_OBJECT_0;
}

// Removes the temporary file of the download being served, if any.
void remove_temporary() {
  AcquireSRWLockExclusive(&g_lock);
  if (!g_temporary.empty()) DeleteFileA(g_temporary.c_str());
  g_temporary.clear();
  ReleaseSRWLockExclusive(&g_lock);
}

// The keeper's watch, beside the downloads: when the crawler has ended, or a download given up
// has not let go in time, the keeper ends at once and leaves no temporary file behind (the
// crawler's later downloads then do their own transfers).
DWORD WINAPI watch(void*) {
  unsigned long given_up = 0;
  DWORD since = 0;
  for (;;) {
    if (WaitForSingleObject(g_crawler, 100) == WAIT_OBJECT_0) break;
    AcquireSRWLockExclusive(&g_lock);
    const unsigned long download = g_download;
    const HANDLE served = g_served;
    ReleaseSRWLockExclusive(&g_lock);
    if (download == 0 || !abandoned_on(served)) {
      given_up = 0;
    } else if (given_up != download) {
      given_up = download;
      since = GetTickCount();
    } else if (GetTickCount() - since > static_cast<DWORD>(kGivingUpMs)) {
      break;
    }
  }
  remove_temporary();
  ExitProcess(kOk);
  return 0;
}

// The run reads the last answer, then closes its end: only then is the pipe made ready for the
// next one (disconnecting throws away what was not read).
void part_from_client(HANDLE pipe) {
  std::string rest;
  const DWORD deadline = GetTickCount() + kPatienceMs;
  while (static_cast<LONG>(deadline - GetTickCount()) > 0 &&
         receive_some(pipe, &rest, deadline - GetTickCount(), g_crawler) > 0) {
    rest.clear();
  }
  DisconnectNamedPipe(pipe);
}

}  // namespace

int serve_downloads(const Worker& worker, const std::string& handles) {
  HANDLE pipe = nullptr;
  if (!inherited(handles, &pipe)) {
    std::fprintf(stderr, "sd.exe: --keep: no pipe and crawler handed down in %s\n",
                 kKeeperHandlesSetting);
    return kUsage;
  }
  SetConsoleCtrlHandler(ignore_interrupts, TRUE);
  HANDLE watcher = CreateThread(nullptr, 0, watch, nullptr, 0, nullptr);
  if (watcher != nullptr) CloseHandle(watcher);
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  HANDLE nothing =
      CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, 0, nullptr);
  while (WaitForSingleObject(g_crawler, 0) != WAIT_OBJECT_0) {
    if (!await_client(pipe)) break;
    HANDLE run = our_crawlers_run(pipe);
    Message message;
    if (run == nullptr) {
      send_all(pipe, &kRefusedAnswer, 1);
    } else if (receive_message(pipe, &message)) {
      const int status = serve_message(
          worker, message.kind, message.request, [&] { serve_plan(worker, message); },
          [&] { return serve(worker, pipe, run, message, nothing); });
      const std::string answer = status_answer(status);
      send_all(pipe, answer.data(), answer.size());
    }
    if (run != nullptr) CloseHandle(run);
    part_from_client(pipe);
  }
  worker.drop();
  CloseHandle(pipe);
  return kOk;
}

void note_temporary(const std::string& path) {
  if (g_served == nullptr) return;
  AcquireSRWLockExclusive(&g_lock);
  g_temporary = path;
  ReleaseSRWLockExclusive(&g_lock);
  const std::string message = kTemporaryAnswer + path + '\0';
  send_all(g_served, message.data(), message.size());
}

// A Windows console has no Ctrl-Z that stops a program.
bool download_stopped() {
  return false;
}

bool download_abandoned() {
  AcquireSRWLockExclusive(&g_lock);
  const HANDLE served = g_served;
  ReleaseSRWLockExclusive(&g_lock);
  return abandoned_on(served);
}

}  // namespace sd
