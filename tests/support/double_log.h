/*
 * Parses the log back into one list of arguments per call, in the order of the calls; a missing or
 * empty log gives an empty list.
 */
#pragma once
// Reads what the downloader double (sd_double.cpp) recorded of its calls.

#include <fstream>
#include <string>
#include <vector>

using DoubleCall = std::vector<std::string>;

inline std::vector<DoubleCall> read_double_log(const std::string& path) {
  std::vector<DoubleCall> calls;
  std::ifstream in(path, std::ios::binary);
  std::size_t count;
  while (in >> count) {
    DoubleCall call;
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t length;
      in >> length;
      // Drops the line end after the length; arguments are read by length, so they may hold blanks
      // and line ends.
      in.get();
      std::string arg(length, '\0');
      in.read(arg.data(), static_cast<std::streamsize>(length));
      call.push_back(arg);
    }
    calls.push_back(call);
  }
  return calls;
}
