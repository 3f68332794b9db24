#pragma once
// The channel between an sd.exe run and the keeper, on a named pipe opened for overlapped use at
// both ends (keeper/channel.h).

#include <windows.h>

#include <cstddef>
#include <string>

#include "keeper/channel.h"

namespace sd {

/// Writes all of `data`; false when the pipe broke.
bool send_all(HANDLE pipe, const char* data, std::size_t size);

/// Reads what is there, waiting up to `milliseconds` (INFINITE: without end) for at least one
/// byte, and for `also` (when given) to be signalled. Returns the bytes read, appended to `got`:
/// 0 when time ran out or `also` was signalled, -1 when the pipe ended or broke.
int receive_some(HANDLE pipe, std::string* got, DWORD milliseconds, HANDLE also = nullptr);

/// The process that started process `pid`, 0 when it cannot be told.
DWORD parent_of(DWORD pid);

}  // namespace sd
