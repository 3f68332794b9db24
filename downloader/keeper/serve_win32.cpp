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
#include "sd_contract.h"

namespace sd {

namespace {

HANDLE g_served = nullptr;   // the pipe while a download is served for a run, null between
HANDLE g_crawler = nullptr;  // the crawler's process, signalled when it has ended
// The download being served (its number, and its temporary file once there is one), for the
// watch that ends the keeper.
CRITICAL_SECTION g_lock;
unsigned long g_download = 0;
std::string g_temporary;

// How long a download given up may still hold the keeper: a transfer that waits for a stalled
// server is seen to be given up only when its read returns.
constexpr DWORD kGivingUpMs = 2000;

// A request's patience: a run that connects and then says nothing does not hold the keeper up.
constexpr DWORD kPatienceMs = 5000;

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

struct Request {
  std::string text;
  std::vector<const char*> fields;  // address, destination, folder, output, error, settings...
};

bool receive_request(HANDLE pipe, Request* request) {
  std::string got;
  const DWORD deadline = GetTickCount() + kPatienceMs;
  Header header = {};
  for (;;) {
    const DWORD now = GetTickCount();
    if (static_cast<LONG>(deadline - now) <= 0) return false;
    if (receive_some(pipe, &got, deadline - now, g_crawler) <= 0) return false;
    if (got.size() < sizeof header) continue;
    std::memcpy(&header, got.data(), sizeof header);
    if (std::memcmp(header.tag, kTag, sizeof kTag) != 0 || header.length == 0 ||
        header.length > kMaxRequest) {
      return false;
    }
    if (got.size() >= sizeof header + header.length) break;
  }
  if (got.size() != sizeof header + header.length || got.back() != '\0') return false;
  request->text = got.substr(sizeof header);
  for (std::size_t start = 0; start < request->text.size();) {
    request->fields.push_back(&request->text[start]);
    start += std::strlen(&request->text[start]) + 1;
  }
  return request->fields.size() >= 5;
}

// The run's handle `value` (a number, in the run's process) as a handle of the keeper's.
HANDLE take_handle(HANDLE run, const char* value) {
  char* end = nullptr;
  const unsigned long long number = std::strtoull(value, &end, 10);
  HANDLE taken = nullptr;
  if (end == value || *end != '\0' ||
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

// The contract's settings of the keeper's environment go, then the run's are put in their place.
void use_settings(const std::vector<const char*>& settings) {
  std::vector<std::string> own;
  for (char** entry = _environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "SD_", 3) == 0) own.emplace_back(*entry, std::strcspn(*entry, "="));
  }
  for (const std::string& name : own) _putenv((name + "=").c_str());
  for (const char* entry : settings) {
    if (std::strncmp(entry, "SD_", 3) == 0 && std::strchr(entry, '=') != nullptr) _putenv(entry);
  }
}

int serve(int (*download)(const char*, const char*), HANDLE pipe, HANDLE run,
          const Request& request, HANDLE nothing) {
  HANDLE output = take_handle(run, request.fields[3]), error = take_handle(run, request.fields[4]);
  use_as(1, output != nullptr ? output : nothing);
  use_as(2, error != nullptr ? error : nothing);
  use_settings(std::vector<const char*>(request.fields.begin() + 5, request.fields.end()));
  static unsigned long served = 0;
  g_served = pipe;
  EnterCriticalSection(&g_lock);
  g_download = ++served;
  LeaveCriticalSection(&g_lock);
  const int status =
      SetCurrentDirectoryA(request.fields[2])
          ? download(request.fields[0], request.fields[1])
          : report({kWriteFailed, "could not enter the working folder"}, request.fields[0]);
  EnterCriticalSection(&g_lock);
  g_download = 0;
  g_temporary.clear();  // moved into place, or removed
  LeaveCriticalSection(&g_lock);
  g_served = nullptr;
  std::fflush(stdout);
  std::fflush(stderr);
  use_as(1, nothing);
  use_as(2, nothing);
  if (output != nullptr) CloseHandle(output);
  if (error != nullptr) CloseHandle(error);
  use_settings({});
  // Out of the run's folder, so that the keeper holds none of them.
  char system[MAX_PATH];
  if (GetSystemDirectoryA(system, MAX_PATH) > 0) SetCurrentDirectoryA(system);
  return status;
}

// The handles the crawler handed down: the pipe's server end and the crawler's process.
bool inherited(HANDLE* pipe) {
  const char* given = std::getenv(kKeeperHandlesSetting);
  unsigned long long numbers[2] = {};
  char extra;
  if (given == nullptr ||
      std::sscanf(given, "%llu %llu %c", &numbers[0], &numbers[1], &extra) != 2) {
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

// Removes the temporary file of the download being served, if any.
void remove_temporary() {
  EnterCriticalSection(&g_lock);
  if (!g_temporary.empty()) DeleteFileA(g_temporary.c_str());
  g_temporary.clear();
  LeaveCriticalSection(&g_lock);
}

// The keeper's watch, beside the downloads: when the crawler has ended, or a download given up
// has not let go in time, the keeper ends at once and leaves no temporary file behind (the
// crawler's later downloads then do their own transfers).
DWORD WINAPI watch(void*) {
  unsigned long given_up = 0;
  DWORD since = 0;
  for (;;) {
    if (WaitForSingleObject(g_crawler, 100) == WAIT_OBJECT_0) break;
    EnterCriticalSection(&g_lock);
    const unsigned long download = g_download;
    LeaveCriticalSection(&g_lock);
    if (download == 0 || !download_abandoned()) {
      given_up = 0;
    } else if (given_up != download) {
      given_up = download;
      since = GetTickCount();
    } else if (GetTickCount() - since > kGivingUpMs) {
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

int serve_downloads(const Worker& worker) {
  HANDLE pipe = nullptr;
  if (!inherited(&pipe)) {
    std::fprintf(stderr, "sd.exe: --keep: no pipe and crawler handed down in %s\n",
                 kKeeperHandlesSetting);
    return kUsage;
  }
  SetConsoleCtrlHandler(ignore_interrupts, TRUE);
  InitializeCriticalSection(&g_lock);
  HANDLE watcher = CreateThread(nullptr, 0, watch, nullptr, 0, nullptr);
  if (watcher != nullptr) CloseHandle(watcher);
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  HANDLE nothing =
      CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, 0, nullptr);
  while (WaitForSingleObject(g_crawler, 0) != WAIT_OBJECT_0) {
    if (!await_client(pipe)) break;
    HANDLE run = our_crawlers_run(pipe);
    Request request;
    if (run == nullptr) {
      send_all(pipe, &kRefusedAnswer, 1);
    } else if (receive_request(pipe, &request)) {
      const int status = serve(worker.download, pipe, run, request, nothing);
      const char answer[2] = {kStatusAnswer, static_cast<char>(status)};
      send_all(pipe, answer, sizeof answer);
    }
    if (run != nullptr) CloseHandle(run);
    part_from_client(pipe);
  }
  CloseHandle(pipe);
  return kOk;
}

void note_temporary(const std::string& path) {
  if (g_served == nullptr) return;
  EnterCriticalSection(&g_lock);
  g_temporary = path;
  LeaveCriticalSection(&g_lock);
  const std::string message = kTemporaryAnswer + path + '\0';
  send_all(g_served, message.data(), message.size());
}

// A Windows console has no Ctrl-Z that stops a program.
bool download_stopped() {
  return false;
}

bool download_abandoned() {
  if (g_served == nullptr) return false;
  DWORD waiting = 0;
  // Anything the run sends now (kInterrupted), or its end, gives the download up.
  if (!PeekNamedPipe(g_served, nullptr, 0, nullptr, &waiting, nullptr) || waiting > 0) return true;
  return WaitForSingleObject(g_crawler, 0) == WAIT_OBJECT_0;
}

}  // namespace sd
