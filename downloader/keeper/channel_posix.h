#pragma once
// The channel between an sd.exe run and the keeper, on a local socket (keeper/channel.h).

#include <cstddef>

#include "keeper/channel.h"

namespace sd {

constexpr int kDescriptors = 3;  // standard output, standard error, working folder

/// Sends all of `data`; false when the connection broke.
bool send_all(int fd, const char* data, std::size_t size);

/// Receives exactly `size` bytes; false when the connection ended or broke first.
bool receive_all(int fd, char* data, std::size_t size);

}  // namespace sd
