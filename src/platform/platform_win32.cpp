// The Windows console, the C runtime's console calls and the command interpreter, as the
// crawler was first written for. Downloads never pass through cmd.exe: its %NAME% expansion
// cannot be escaped, so sd.exe is started directly with a command line quoted for the C runtime.

#include <conio.h>
#include <windows.h>
// After windows.h, which they need.
#include <bcrypt.h>
#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "platform/platform.h"
#include "sd_contract.h"

namespace platform {
namespace {

bool is_builtin(const std::string& program) {
  for (const char* name : {"mode", "cls", "del"}) {
    if (_stricmp(program.c_str(), name) == 0) return true;
  }
  return false;
}

// A program named without a folder is looked for beside the crawler's own binary first, then
// where Windows looks for programs.
std::string locate(const std::string& program) {
  if (program.find_first_of("\\/:") != std::string::npos) return program;
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    std::string beside(path, length);
    beside = beside.substr(0, beside.find_last_of("\\/") + 1) + program;
    if (GetFileAttributesA(beside.c_str()) != INVALID_FILE_ATTRIBUTES) return beside;
  }
  char found[MAX_PATH];
  if (SearchPathA(nullptr, program.c_str(), ".exe", MAX_PATH, found, nullptr) > 0) return found;
  return "";
}

// True when the text ends in a lead byte of the ANSI code page with no second byte after it.
bool ends_in_half_character(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsDBCSLeadByte(static_cast<BYTE>(text[i]))) {
      if (i + 1 == text.size()) return true;
      ++i;
    }
  }
  return false;
}

// One argument as the C runtime splits command lines: in quotes, with a quote escaped by a
// backslash, and the backslashes before a quote (or before the closing quote) doubled; a
// character of the ANSI code page is taken whole, as the runtime takes it.
std::string quote_argument(const std::string& argument) {
  std::string quoted = "\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < argument.size() && argument[i] == '\\') {
      ++i;
      ++backslashes;
    }
    if (i == argument.size()) {
      quoted.append(backslashes * 2, '\\');
      break;
    }
    if (argument[i] == '"') {
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    quoted += argument[i];
    // The runtime that splits the line takes a lead byte of the code page and the byte after it
    // as one character: a second byte 0x5C or 0x22 is no backslash and no quote.
    if (IsDBCSLeadByte(static_cast<BYTE>(argument[i])) && i + 1 < argument.size()) {
      quoted += argument[++i];
    }
  }
  return quoted + "\"";
}

// The environment block of a child: the crawler's own settings, less those that `settings`
// replaces, then `settings`; each "NAME=value" ends in a NUL, and the block in another.
std::vector<char> environment_block(const Environment& settings) {
  std::vector<char> block;
  if (char* own = GetEnvironmentStringsA()) {
    for (const char* entry = own; *entry != '\0'; entry += std::strlen(entry) + 1) {
      bool replaced = false;
      for (const auto& [name, value] : settings) {
        replaced = replaced ||
                   (_strnicmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=');
      }
      if (!replaced) block.insert(block.end(), entry, entry + std::strlen(entry) + 1);
    }
    FreeEnvironmentStringsA(own);
  }
  for (const auto& [name, value] : settings) {
    const std::string entry = name + "=" + value;
    block.insert(block.end(), entry.c_str(), entry.c_str() + entry.size() + 1);
  }
  block.push_back('\0');
  return block;
}

// True when CreateProcess's `error` says that the program will not start however often it is
// tried: it is not there, is no program for this system, may not be run, or the call was wrong.
// Any other error passes (a sharing violation while the file is being written or scanned, an
// internal error of the system) and the program may be started again: it never ran.
bool lasting_start_error(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
    case ERROR_ACCESS_DENIED:
    case 740:  // ERROR_ELEVATION_REQUIRED
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BAD_PATHNAME:
      return true;
    default:
      return false;
  }
}

// Calls `start` (a CreateProcess) until it starts the program, or fails with a lasting error, or
// has failed 8 times, 5 ms apart and doubling (1.3 s in all); the last error stays.
template <typename Start>
bool start_retrying(Start start) {
  DWORD pause = 5;
  for (int attempt = 1;; ++attempt) {
    if (start()) return true;
    const DWORD error = GetLastError();
    if (lasting_start_error(error) || attempt == 8) {
      SetLastError(error);
      return false;
    }
    Sleep(pause);
    pause *= 2;
  }
}

// The command started and not yet waited for.
struct RunningCommand {
  HANDLE process = nullptr;
  int status = kNotStarted;  // once it has ended (or was never started)
};
RunningCommand g_command;

// Starts a program, and leaves it running: wait_for_command waits for it.
bool start(const std::vector<std::string>& args, const Environment& settings) {
  const std::string program = locate(args[0]);
  if (program.empty()) {
    std::fprintf(stderr, "'%s' is not recognized as a program\n", args[0].c_str());
    return false;
  }
  std::string command_line;
  for (const std::string& arg : args) {
    if (ends_in_half_character(arg)) {
      // The runtime would take the closing quote as the character's second byte, and every
      // argument after it would be split differently from how it was written.
      std::fprintf(stderr, "crawler: an argument of %s ends in half a character; not run\n",
                   args[0].c_str());
      return false;
    }
    command_line += (command_line.empty() ? "" : " ") + quote_argument(arg);
  }
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  std::vector<char> writable(command_line.begin(), command_line.end());
  writable.push_back('\0');
  std::vector<char> environment = environment_block(settings);
  if (!start_retrying([&] {
        return CreateProcessA(program.c_str(), writable.data(), nullptr, nullptr, TRUE, 0,
                              environment.data(), nullptr, &startup, &process) != FALSE;
      })) {
    std::fprintf(stderr, "%s: could not be started (error %lu)\n", args[0].c_str(), GetLastError());
    return false;
  }
  CloseHandle(process.hThread);
  g_command.process = process.hProcess;
  return true;
}

// Waits up to `wait_ms` (-1: as long as it takes) for the command to end; true once it has.
bool wait_for_command(int wait_ms) {
  if (g_command.process == nullptr) return true;
  if (WaitForSingleObject(g_command.process,
                          wait_ms < 0 ? INFINITE : static_cast<DWORD>(wait_ms)) != WAIT_OBJECT_0) {
    return false;
  }
  DWORD status = 0;
  GetExitCodeProcess(g_command.process, &status);
  CloseHandle(g_command.process);
  g_command.process = nullptr;
  g_command.status = static_cast<int>(status);
  return true;
}

}  // namespace

namespace {

// `text` in the code page `code_page` as the console's characters.
std::wstring wide_of(const std::string& text, UINT code_page) {
  if (text.empty()) return L"";
  std::wstring wide(text.size(), L'\0');
  const int length = MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()),
                                         wide.data(), static_cast<int>(wide.size()));
  wide.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return wide;
}

// Writes `text`, in the code page `code_page`, and a line end to standard output: a console is
// written its characters (it shows them whatever its own code page: 936, 65001, 437), anything
// else the bytes as they are.
void write_line_in(const std::string& text, UINT code_page) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(output, &mode)) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    return;
  }
  std::fflush(stdout);
  const std::wstring wide = wide_of(text, code_page) + L"\n";
  DWORD written = 0;
  WriteConsoleW(output, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

// The code page of the program's own texts.
constexpr UINT kTextCodePage = 936;

}  // namespace

void set_console_title(const char* title) {
  SetConsoleTitleW(wide_of(title, kTextCodePage).c_str());
}

namespace {

char g_saved_title[1024];
bool g_title_kept = false;
volatile LONG g_interrupted = 0;
volatile bool g_catching = false;

void restore_title() {
  if (g_title_kept) SetConsoleTitleA(g_saved_title);
  g_title_kept = false;
}

// The private file of a page download while it exists, removed however the crawler ends.
char g_private_file[MAX_PATH];

// The console's control handler: Ctrl-C during a pass is noted; anything else ends the program
// with its title put back.
BOOL WINAPI on_control(DWORD event) {
  if (event == CTRL_C_EVENT && g_catching) {
    InterlockedExchange(&g_interrupted, 1);
    return TRUE;
  }
  restore_title();
  if (g_private_file[0] != '\0') DeleteFileA(g_private_file);
  return FALSE;
}

}  // namespace

void keep_console_title() {
  g_title_kept = GetConsoleTitleA(g_saved_title, sizeof g_saved_title) > 0;
  if (g_title_kept) std::atexit(restore_title);
  SetConsoleCtrlHandler(on_control, TRUE);
}

void catch_interrupts(bool on) {
  InterlockedExchange(&g_interrupted, 0);
  g_catching = on;
}

bool interrupted() {
  return g_interrupted != 0;
}

void pause_ms(unsigned milliseconds) {
  std::fflush(stdout);
  Sleep(milliseconds);
}

void write_line(const char* text) {
  write_line_in(text, kTextCodePage);
}

void write_text_line(const std::string& text) {
  write_line_in(text, CP_ACP);
}

void wait_for_key(const char* prompt) {
  write_line(prompt);
  std::fflush(stdout);
  _getch();
}

bool reopen_input_on_file(const char* path) {
  // In binary: text mode is the scanner's, alike on every system.
  if (std::freopen(path, "rb", stdin) != nullptr) return true;
  std::freopen("NUL", "r", stdin);
  return false;
}

bool reopen_input_on_console() {
  // In text mode, for the dialogue's formatted reads.
  if (std::freopen("CON", "r", stdin) != nullptr) return true;
  std::freopen("NUL", "r", stdin);
  return false;
}

std::size_t read_input(unsigned char* buffer, std::size_t size) {
  std::clearerr(stdin);  // a file that grows is read on
  return std::fread(buffer, 1, size, stdin);
}

bool start_command(const char* line, const Environment& settings) {
  std::fflush(stdout);
  std::fflush(stderr);
  wait_for_command(-1);  // one at a time
  g_command.status = kNotStarted;
  const std::vector<std::string> args = split_command_line(line);
  if (args.empty()) return false;
  // The console's own commands are fixed texts of the crawler, safe with cmd.exe.
  if (is_builtin(args[0])) {
    g_command.status = std::system(line);
    return true;
  }
  return start(args, settings);
}

bool command_ended(int wait_ms, int* status) {
  if (!wait_for_command(wait_ms)) return false;
  *status = g_command.status;
  return true;
}

namespace {

// A security descriptor that lets this user alone (not even administrators) open the pipe.
std::string only_this_user() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  char buffer[256];
  DWORD size = 0;
  char* sid = nullptr;
  std::string descriptor;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
      ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
    descriptor = std::string("D:P(A;;GA;;;") + sid + ")";
    LocalFree(sid);
  }
  CloseHandle(token);
  return descriptor;
}

// A pipe name that cannot be guessed: 128 random bits.
std::string unguessable_pipe_name() {
  unsigned char random[16];
  if (!BCRYPT_SUCCESS(
          BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return "";
  }
  std::string name = "\\\\.\\pipe\\crawler-keeper-";
  for (unsigned char byte : random) {
    name += "0123456789abcdef"[byte >> 4];
    name += "0123456789abcdef"[byte & 15];
  }
  return name;
}

}  // namespace

namespace {

std::string g_keeper;  // the name of the keeper's pipe, once started

}  // namespace

std::string start_keeper(const std::string& program) {
  const std::string located = locate(program), name = unguessable_pipe_name();
  const std::string descriptor = only_this_user();
  if (located.empty() || name.empty() || descriptor.empty()) return "";
  SECURITY_ATTRIBUTES security = {sizeof security, nullptr, TRUE};
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(
          descriptor.c_str(), SDDL_REVISION_1, &security.lpSecurityDescriptor, nullptr)) {
    return "";
  }
  // The one instance the name may have, made here first: no other server can take the name. It
  // and the crawler's process (for the keeper to wait on) are inheritable only until the keeper
  // has them, so that no download inherits them.
  HANDLE pipe = CreateNamedPipeA(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536,
      0, &security);
  LocalFree(security.lpSecurityDescriptor);
  if (pipe == INVALID_HANDLE_VALUE) return "";
  HANDLE crawler = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &crawler,
                  SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, 0);
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  HANDLE nothing =
      CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  &inherited, OPEN_EXISTING, 0, nullptr);
  bool started = false;
  if (crawler != nullptr && nothing != INVALID_HANDLE_VALUE) {
    const std::string handles = std::to_string(reinterpret_cast<std::uintptr_t>(pipe)) + " " +
                                std::to_string(reinterpret_cast<std::uintptr_t>(crawler));
    std::vector<char> environment =
        environment_block({{sd::kKeeperHandlesSetting, handles}, {sd::kKeeperSetting, ""}});
    std::string line = quote_argument(located) + " " + sd::kKeepArgument;
    std::vector<char> writable(line.begin(), line.end());
    writable.push_back('\0');
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = nothing;
    PROCESS_INFORMATION process = {};
    // In the console, to write the downloads' progress to it, but in a process group of its own,
    // which Ctrl-C does not end: an interrupted download is given up through its sd.exe run.
    char folder[MAX_PATH];
    const bool system_folder = GetSystemDirectoryA(folder, MAX_PATH) > 0;
    started = start_retrying([&] {
      return CreateProcessA(located.c_str(), writable.data(), nullptr, nullptr, TRUE,
                            CREATE_NEW_PROCESS_GROUP, environment.data(),
                            system_folder ? folder : nullptr, &startup, &process) != FALSE;
    });
    if (started) {
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
    }
  }
  if (nothing != INVALID_HANDLE_VALUE) CloseHandle(nothing);
  if (crawler != nullptr) CloseHandle(crawler);
  CloseHandle(pipe);  // the keeper's now, or gone with it
  if (started) g_keeper = name;
  return started ? name : "";
}

bool keeper_running() {
  // The pipe's one instance is the keeper's: it is there while the keeper runs (busy while it
  // serves a download), and gone with it.
  if (g_keeper.empty()) return false;
  return WaitNamedPipeA(g_keeper.c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND;
}

std::string make_private_file() {
  char folder[MAX_PATH], path[MAX_PATH];
  const DWORD length = GetTempPathA(MAX_PATH, folder);
  if (length == 0 || length >= MAX_PATH) return "";
  // Created empty in the user's own folder for temporary files.
  if (GetTempFileNameA(folder, "crw", 0, path) == 0) return "";
  std::memcpy(g_private_file, path, sizeof path);
  return path;
}

void remove_private_file(const std::string& path) {
  DeleteFileA(path.c_str());
  if (path == g_private_file) g_private_file[0] = '\0';
}

std::string accepted_file_name(const std::string& name) {
  std::string accepted;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = name[i];
    if (IsDBCSLeadByte(c)) {
      // A character of the code page is kept whole: its second byte may be a backslash. Half a
      // character, at the end, is no name.
      if (i + 1 < name.size()) {
        accepted += name.substr(i++, 2);
      } else {
        accepted += '_';
      }
    } else if (c < 0x20 || std::strchr("\\/:*?\"<>|", c) != nullptr) {
      accepted += '_';
    } else {
      accepted += static_cast<char>(c);
    }
  }
  // No name may end in a dot or a blank.
  while (!accepted.empty() && (accepted.back() == '.' || accepted.back() == ' '))
    accepted.back() = '_';
  // Device names are no file names, with or without an extension, and Windows matches them
  // without the blanks and dots that end the part before the extension ("CON .jpg" is CON).
  std::string stem = accepted.substr(0, accepted.find('.'));
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.pop_back();
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  bool device = false;
  for (const char* reserved : kDevices) device = device || stem == reserved;
  // COM0 to COM9 and LPT0 to LPT9, and with the superscript digits that Windows reads as digits
  // (¹ ² ³ in code page 1252).
  if (stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0)) {
    wchar_t digit = 0;
    MultiByteToWideChar(CP_ACP, 0, &stem[3], 1, &digit, 1);
    device = (digit >= L'0' && digit <= L'9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
  }
  return device ? "_" + accepted : accepted;
}

namespace {

std::wstring widen(const std::string& bytes, UINT code_page) {
  const int size = static_cast<int>(bytes.size());
  const int length = MultiByteToWideChar(code_page, 0, bytes.data(), size, nullptr, 0);
  if (length <= 0) return L"";
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(code_page, 0, bytes.data(), size, &wide[0], length);
  return wide;
}

std::string narrow(const wchar_t* wide, int length, UINT code_page) {
  const int size = WideCharToMultiByte(code_page, 0, wide, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return "";
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(code_page, 0, wide, length, &bytes[0], size, nullptr, nullptr);
  return bytes;
}

// One character (one or two UTF-16 units) in the ANSI code page: only when it is there exactly,
// as a round trip shows; no best-fit look-alike.
bool ansi_character(const wchar_t* unit, int count, std::string* bytes) {
  char buffer[8];
  BOOL defaulted = FALSE;
  const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, unit, count, buffer,
                                       sizeof buffer, nullptr, &defaulted);
  if (size <= 0 || defaulted) return false;
  wchar_t back[4];
  const int length = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, buffer, size, back, 4);
  if (length != count || std::wmemcmp(back, unit, count) != 0) return false;
  bytes->assign(buffer, size);
  return true;
}

}  // namespace

std::string to_utf8(const std::string& bytes, Charset charset) {
  static const UINT kCodePages[] = {CP_UTF8, 54936, 950, 932, 1252};
  UINT code_page = kCodePages[static_cast<int>(charset)];
  // Where GB18030 is missing, GBK (936) reads all but its four-byte characters.
  if (code_page == 54936 && !IsValidCodePage(code_page)) code_page = 936;
  const std::wstring wide = widen(bytes, code_page);
  return narrow(wide.data(), static_cast<int>(wide.size()), CP_UTF8);
}

std::string file_system_name(const std::string& utf8) {
  if (GetACP() == CP_UTF8) return utf8;
  const std::wstring wide = widen(utf8, CP_UTF8);
  std::string name;
  for (std::size_t i = 0; i < wide.size();) {
    const bool pair = wide[i] >= 0xD800 && wide[i] <= 0xDBFF && i + 1 < wide.size();
    const int count = pair ? 2 : 1;
    std::string bytes;
    name += ansi_character(&wide[i], count, &bytes) ? bytes : "_";
    i += count;
  }
  return name;
}

std::string file_name_key(const std::string& name) {
  // NTFS compares names after upper-casing each UTF-16 unit, as CharUpperBuffW does.
  const int length =
      MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
  if (length <= 0) return name;
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), &wide[0], length);
  CharUpperBuffW(&wide[0], static_cast<DWORD>(length));
  return std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t));
}

}  // namespace platform
