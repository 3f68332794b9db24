/*
 * Wraps overlapped pipe I/O in calls that return only once their operation is over. Each read or
 * write takes a fresh Pending; one that does not complete at once goes to finish, which settles it
 * before its event and buffer go. send_all waits without limit, while receive_some can be cut
 * short by time or a second event. parent_of stands apart and searches a process snapshot.
 */
#include "keeper/channel_win32.h"

#include <tlhelp32.h>

namespace sd {

namespace {

// Waits for an overlapped operation on `pipe` that is pending; false when it failed or was
// cancelled (time ran out, or `also` was signalled).
bool finish(HANDLE pipe, OVERLAPPED* pending, DWORD milliseconds, HANDLE also, DWORD* count) {
  HANDLE waited[2] = {pending->hEvent, also};
  // If both are signalled the lower index is reported, so a finished operation wins over `also`.
  const DWORD woke = WaitForMultipleObjects(also != nullptr ? 2 : 1, waited, FALSE, milliseconds);
  if (woke != WAIT_OBJECT_0) CancelIo(pipe);
  // After a cancel, the operation ends (finished or cancelled) before its buffer goes.
  return GetOverlappedResult(pipe, pending, count, TRUE) && woke == WAIT_OBJECT_0;
}

class Pending : public OVERLAPPED {
 public:
  // Manual-reset, so the wait in finish does not use up the signal before GetOverlappedResult.
  Pending() : OVERLAPPED() { hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
  ~Pending() {
    if (hEvent != nullptr) CloseHandle(hEvent);
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
};

}  // namespace

bool send_all(HANDLE pipe, const char* data, std::size_t size) {
  while (size > 0) {
    Pending pending;
    DWORD sent = 0;
    // 100000 bytes go as 65536, then 34464.
    const DWORD part = size > 65536 ? 65536 : static_cast<DWORD>(size);
    if (!WriteFile(pipe, data, part, &sent, &pending)) {
      if (GetLastError() != ERROR_IO_PENDING || !finish(pipe, &pending, INFINITE, nullptr, &sent)) {
        return false;
      }
    } else if (!GetOverlappedResult(pipe, &pending, &sent, TRUE)) {
      return false;
    }
    if (sent == 0) return false;
    data += sent;
    size -= sent;
  }
  return true;
}

int receive_some(HANDLE pipe, std::string* got, DWORD milliseconds, HANDLE also) {
  char chunk[4096];
  Pending pending;
  DWORD count = 0;
  if (!ReadFile(pipe, chunk, sizeof chunk, &count, &pending)) {
    const DWORD error = GetLastError();
    // A message longer than the chunk: this part is kept, and the next call reads the rest.
    if (error == ERROR_MORE_DATA) {
      GetOverlappedResult(pipe, &pending, &count, TRUE);
    } else if (error != ERROR_IO_PENDING) {
      return -1;
    } else if (!finish(pipe, &pending, milliseconds, also, &count)) {
      const DWORD why = GetLastError();
      // The read may have completed before the cancel took effect; its bytes have left the pipe,
      // so they are returned.
      if (count > 0) {
        got->append(chunk, count);
        return static_cast<int>(count);
      }
      return why == ERROR_OPERATION_ABORTED || why == ERROR_SUCCESS ? 0 : -1;
    }
  } else {
    GetOverlappedResult(pipe, &pending, &count, TRUE);
  }
  if (count == 0) return -1;
  got->append(chunk, count);
  return static_cast<int>(count);
}

DWORD parent_of(DWORD pid) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32 entry = {};
  // Process32First fails unless the size is set.
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = Process32First(snapshot, &entry); more && parent == 0;
       more = Process32Next(snapshot, &entry)) {
    if (entry.th32ProcessID == pid) parent = entry.th32ParentProcessID;
  }
  CloseHandle(snapshot);
  return parent;
}

}  // namespace sd
