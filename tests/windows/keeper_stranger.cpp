// Stands in for sd.exe beside the crawler, to show that the keeper serves the crawler's own runs
// alone. `--keep` starts the real sd.exe (sd-real.exe, beside this program) as the keeper, with
// what the crawler handed down, and `--check` has it check the settings. A download first starts
// this program again as `--stranger`, a process that the crawler did not start, which asks the
// keeper for the address in STRANGER_URL and appends the keeper's first answer to the file
// STRANGER_LOG; then it does the download with the real sd.exe, also a stranger to the keeper, and
// ends with its status.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "keeper/channel.h"
#include "keeper/wire.h"
#include "sd_contract.h"

namespace {

std::string beside(const char* name) {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, length);
  return folder.substr(0, folder.find_last_of("\\/") + 1) + name;
}

DWORD run(const std::string& program, const std::string& arguments, bool wait) {
  std::string line = "\"" + program + "\" " + arguments;
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(program.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return 99;
  }
  DWORD status = 0;
  if (wait) {
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &status);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return status;
}

void log(const std::string& line) {
  if (FILE* out = std::fopen(std::getenv("STRANGER_LOG"), "ab")) {
    std::fprintf(out, "%s\n", line.c_str());
    std::fclose(out);
  }
}

int ask_the_keeper() {
  const char* keeper = std::getenv(sd::kKeeperSetting);
  HANDLE pipe =
      CreateFileA(keeper, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    log("no keeper: " + std::to_string(GetLastError()));
    return 0;
  }
  char folder[MAX_PATH];
  GetCurrentDirectoryA(MAX_PATH, folder);
  const std::string text = sd::encode_message(
      sd::MessageKind::kDownload, {std::getenv("STRANGER_URL"), "stranger.jpg", {}},
      {folder, std::to_string(reinterpret_cast<std::uintptr_t>(GetStdHandle(STD_OUTPUT_HANDLE))),
       std::to_string(reinterpret_cast<std::uintptr_t>(GetStdHandle(STD_ERROR_HANDLE)))});
  DWORD count = 0;
  WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &count, nullptr);
  char answer = 0;
  const bool answered = ReadFile(pipe, &answer, 1, &count, nullptr) && count == 1;
  log(answered ? std::string("answer ") + answer : "no answer");
  CloseHandle(pipe);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* own : {sd::kKeepArgument, sd::kCheckArgument}) {
    if (argc == 2 && std::strcmp(argv[1], own) == 0) {
      // The keeper goes on beside the crawler; the check's status is the crawler's to read.
      return static_cast<int>(run(beside("sd-real.exe"), own, own == sd::kCheckArgument));
    }
  }
  if (argc == 2 && std::strcmp(argv[1], "--stranger") == 0) return ask_the_keeper();
  if (argc != 3) return 2;
  run(beside("sd.exe"), "--stranger", true);
  return static_cast<int>(
      run(beside("sd-real.exe"), std::string("\"") + argv[1] + "\" \"" + argv[2] + "\"", true));
}
