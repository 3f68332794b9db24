// The console of a terminal on Linux, standing in for the Windows console, the C runtime's
// console calls and the command interpreter.

#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <optional>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "platform/platform.h"
#include "platform/signals_posix.h"
#include "sd_contract.h"

extern char** environ;

namespace platform {
namespace {

using sd::kEndingSignals;
using sd::SignalGuard;
using sd::stop_here;

bool stdout_is_terminal() {
  return isatty(STDOUT_FILENO) == 1;
}

// Console control sequences go to the terminal and never into a file or a pipe.
void write_to_terminal(const std::string& sequence) {
  if (stdout_is_terminal()) fputs(sequence.c_str(), stdout);
}

bool locale_is_utf8() {
  static const bool utf8 = [] {
    const std::string previous = setlocale(LC_CTYPE, nullptr);
    bool result = false;
    if (setlocale(LC_CTYPE, "") != nullptr) result = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    setlocale(LC_CTYPE, previous.c_str());
    return result;
  }();
  return utf8;
}

// The program's texts are code page 936. A UTF-8 terminal gets them converted, so that it shows
// what a code page 936 console would; any other terminal gets the bytes as they are.
std::string to_console(const char* text) {
  std::string in(text);
  if (!locale_is_utf8()) return in;
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return in;
  std::string out(in.size() * 2 + 4, '\0');
  char* src = in.data();
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  size_t done = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  if (done == static_cast<size_t>(-1)) return in;
  out.resize(out.size() - dst_left);
  return out;
}

std::string own_folder() {
  char path[PATH_MAX];
  ssize_t len = readlink("/proc/self/exe", path, sizeof path - 1);
  if (len <= 0) return "";
  path[len] = '\0';
  char* slash = strrchr(path, '/');
  if (slash == nullptr) return "";
  *slash = '\0';
  return path;
}

// A program named without a folder is looked for beside the crawler's own binary first, then
// on PATH.
std::string locate(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  static const std::string folder = own_folder();
  const std::string beside = folder + "/" + program;
  if (access(beside.c_str(), X_OK) == 0) return beside;
  return program;
}

int builtin_mode(const std::vector<std::string>& args) {
  if (args.size() < 2 || strcasecmp(args[1].c_str(), "con") != 0) return 1;
  long cols = 0, lines = 0;
  for (size_t i = 2; i < args.size(); ++i) {
    const char* arg = args[i].c_str();
    if (strncasecmp(arg, "cols=", 5) == 0) cols = strtol(arg + 5, nullptr, 10);
    if (strncasecmp(arg, "lines=", 6) == 0) lines = strtol(arg + 6, nullptr, 10);
  }
  if (cols <= 0 || lines <= 0) return 1;
  write_to_terminal("\033[8;" + std::to_string(lines) + ";" + std::to_string(cols) + "t");
  return 0;
}

int builtin_cls() {
  // Home, clear the screen, clear the scrollback.
  write_to_terminal("\033[H\033[2J\033[3J");
  return 0;
}

int builtin_del(const std::vector<std::string>& args) {
  int status = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    if (unlink(args[i].c_str()) == 0) continue;
    status = 1;
    char cwd[PATH_MAX];
    std::string shown = args[i];
    if (shown[0] != '/' && getcwd(cwd, sizeof cwd) != nullptr)
      shown = std::string(cwd) + "/" + shown;
    if (errno == ENOENT) {
      fprintf(stderr, "Could Not Find %s\n", shown.c_str());
    } else {
      fprintf(stderr, "%s: %s\n", shown.c_str(), strerror(errno));
    }
  }
  return status;
}

// Interrupts are caught (catch_interrupts) rather than ending the program.
bool g_catching = false;

// Ctrl-Z while a command runs: the crawler stops once the command has (spawn_and_wait).
void hold_stop(int) {}

// The environment of a command: the crawler's own, with `settings` in place of any of the same
// names. `added` holds the settings' entries, which the result points into.
std::vector<char*> command_environment(const Environment& settings,
                                       std::vector<std::string>* added) {
  for (const auto& [name, value] : settings) added->push_back(name + "=" + value);
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    bool replaced = false;
    for (const auto& [name, value] : settings) {
      replaced = replaced ||
                 (strncmp(*entry, name.c_str(), name.size()) == 0 && (*entry)[name.size()] == '=');
    }
    if (!replaced) envp.push_back(*entry);
  }
  for (std::string& setting : *added) envp.push_back(setting.data());
  envp.push_back(nullptr);
  return envp;
}

void note_interrupt(int);

// While a command runs, the crawler itself ignores the interrupt and quit keys, so that they stop
// the download and not the crawl (an interrupt that is caught is still noted), and Ctrl-Z stops
// the command first (a download clears its progress line before it stops), then the crawler, so
// that the shell speaks only once the screen is the shell's again. Put back as they were when it
// goes.
struct CommandSignals {
  const SignalGuard interrupt{{SIGINT}, g_catching ? note_interrupt : SIG_IGN};
  const SignalGuard quit{{SIGQUIT}, SIG_IGN};
  const SignalGuard stop{{SIGTSTP}, hold_stop};
};

// Starts `program` with the interrupt and quit keys' default actions (every step of the set-up
// is checked, as the spawn itself is: a program started without them would ignore the interrupt
// key). 0 with its `pid`, or the error.
int spawn_with_default_signals(const std::string& program, char* const* argv, char* const* envp,
                               pid_t* pid) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_t attr;
  int err = posix_spawnattr_init(&attr);
  if (err != 0) return err;
  err = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (err == 0) err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  if (err == 0) err = posix_spawnp(pid, program.c_str(), nullptr, &attr, argv, envp);
  posix_spawnattr_destroy(&attr);
  return err;
}

// The command started and not yet waited for, with the signal dispositions that hold while it
// runs.
struct RunningCommand {
  pid_t pid = 0;
  std::optional<CommandSignals> held;
  int status = kNotStarted;  // once it has ended (or was never started)
};
RunningCommand g_command;

// Waits up to `wait_ms` (-1: for as long as it takes) for the command to end, stopping with it
// when Ctrl-Z stops it; true once it has, with its exit status (128 and the signal that ended it).
bool wait_for_command(int wait_ms) {
  if (g_command.pid == 0) return true;
  constexpr long kStepNs = 500 * 1000;
  long left_ns = wait_ms < 0 ? -1 : wait_ms * 1000000L;
  int wstatus = 0;
  for (;;) {
    const pid_t waited = waitpid(g_command.pid, &wstatus, WUNTRACED | (wait_ms < 0 ? 0 : WNOHANG));
    if (waited < 0 && errno == EINTR) continue;
    if (waited == g_command.pid && WIFSTOPPED(wstatus)) {
      kill(getpid(), SIGSTOP);  // continued with the command, by the shell's fg
      continue;
    }
    if (waited != 0) break;  // ended (or no such child: nothing to wait for)
    if (left_ns == 0) return false;
    const long step = std::min(kStepNs, left_ns);
    const timespec pause = {0, step};
    nanosleep(&pause, nullptr);
    left_ns -= step;
  }
  g_command.status = WIFEXITED(wstatus)     ? WEXITSTATUS(wstatus)
                     : WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus)
                                            : kNotStarted;
  g_command.pid = 0;
  g_command.held.reset();
  return true;
}

// Starts a program as system() does, and leaves it running: wait_for_command waits for it.
bool spawn(const std::vector<std::string>& args, const Environment& settings) {
  std::vector<std::string> added;
  const std::vector<char*> envp = command_environment(settings, &added);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::string program = locate(args[0]);
  g_command.held.emplace();
  pid_t pid = 0;
  const int err = spawn_with_default_signals(program, argv.data(), envp.data(), &pid);
  if (err != 0) {
    g_command.held.reset();
    fprintf(stderr, "%s: %s\n", args[0].c_str(),
            err == ENOENT ? "command not found" : strerror(err));
    return false;
  }
  g_command.pid = pid;
  return true;
}

// The key wait's terminal, and its settings before and during the wait (put back if a signal
// ends the program meanwhile).
int g_key_fd = -1;
struct termios g_saved_termios, g_raw_termios;
// The terminal's title was pushed on its title stack, to be popped at the end.
bool g_title_kept = false;
volatile sig_atomic_t g_interrupted = 0;

constexpr char kPopTitle[] = "\033[23;0t";

// Puts the terminal back as the program found it. Safe in a signal handler.
void restore_terminal() {
  if (g_key_fd >= 0) tcsetattr(g_key_fd, TCSANOW, &g_saved_termios);
  if (g_title_kept) {
    g_title_kept = false;
    ssize_t written = write(STDOUT_FILENO, kPopTitle, sizeof kPopTitle - 1);
    (void)written;
  }
}

// What the crawler has in the temporary folder while it runs: the private file of a page download
// and the keeper's socket and folder. Removed however the crawler ends; safe in a signal handler.
char g_private_file[PATH_MAX];
char g_keeper_socket[PATH_MAX];
char g_keeper_folder[PATH_MAX];

void remove_leftovers() {
  if (g_private_file[0] != '\0') unlink(g_private_file);
  if (g_keeper_socket[0] != '\0') unlink(g_keeper_socket);
  if (g_keeper_folder[0] != '\0') rmdir(g_keeper_folder);
}

// Keeps `path` for remove_leftovers (empty: nothing).
void note_leftover(char (&slot)[PATH_MAX], const std::string& path) {
  slot[0] = '\0';
  if (path.size() < PATH_MAX) memcpy(slot, path.c_str(), path.size() + 1);
}

void restore_terminal_and_reraise(int sig) {
  restore_terminal();
  remove_leftovers();
  signal(sig, SIG_DFL);
  raise(sig);
}

void note_interrupt(int) {
  g_interrupted = 1;
}

void install(int sig, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigaction(sig, &action, nullptr);
}

// The key wait's prompt as the terminal shows it, for a continued program to show again.
char g_key_prompt[1024];
std::size_t g_key_prompt_length = 0;

// Ctrl-Z at the key wait: the shell gets the terminal as it was, and the wait gets its own
// settings back when it goes on.
void suspend_key_wait(int sig) {
  tcsetattr(g_key_fd, TCSANOW, &g_saved_termios);
  stop_here(sig);
  // Continued: the prompt shows again, below what the shell wrote meanwhile.
  tcsetattr(g_key_fd, TCSANOW, &g_raw_termios);
  const ssize_t written = write(STDOUT_FILENO, g_key_prompt, g_key_prompt_length);
  (void)written;
}

void resume_key_wait(int) {
  tcsetattr(g_key_fd, TCSANOW, &g_raw_termios);
}

void pop_title_at_exit() {
  fflush(stdout);
  restore_terminal();
}

}  // namespace

void set_console_title(const char* title) {
  write_to_terminal("\033]0;" + to_console(title) + "\007");
}

void pause_ms(unsigned milliseconds) {
  fflush(stdout);
  struct timespec left = {static_cast<time_t>(milliseconds / 1000),
                          static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void write_line(const char* text) {
  fputs(to_console(text).c_str(), stdout);
  fputc('\n', stdout);
}

void write_text_line(const std::string& text) {
  fputs(text.c_str(), stdout);
  fputc('\n', stdout);
}

void keep_console_title() {
  if (stdout_is_terminal()) {
    fputs("\033[22;0t", stdout);  // push the title on the terminal's title stack
    fflush(stdout);
    g_title_kept = true;
    atexit(pop_title_at_exit);
  }
  for (int sig : kEndingSignals) install(sig, restore_terminal_and_reraise);
}

void catch_interrupts(bool on) {
  g_catching = on;
  g_interrupted = 0;
  install(SIGINT, on ? note_interrupt : restore_terminal_and_reraise);
}

bool interrupted() {
  return g_interrupted != 0;
}

namespace {

// Reads what follows the first byte `key` of a key that sends several: nothing more is waited for
// than a tenth of a second (the terminal's brief read).
void read_rest_of_key(int fd, unsigned char key) {
  struct termios brief = g_raw_termios;
  brief.c_cc[VMIN] = 0;
  brief.c_cc[VTIME] = 1;
  tcsetattr(fd, TCSANOW, &brief);
  unsigned char next = 0;
  if (key >= 0x80) {
    // A character of several bytes comes whole, at once: in UTF-8 its lead byte tells how many
    // follow (bytes 0x80 to 0xBF); in GBK one byte follows its lead. A byte that is no
    // continuation ends a UTF-8 reading: it was a GBK character's second byte.
    const int follow = key >= 0xF0 ? 3 : key >= 0xE0 ? 2 : 1;
    for (int i = 0; i < follow && read(fd, &next, 1) == 1 && next >= 0x80 && next <= 0xBF; ++i) {
    }
    return;
  }
  // The rest of a key's escape sequence follows at once: ESC [ ... final byte, ESC O x. What does
  // not come in time was a key of its own.
  if (read(fd, &next, 1) != 1) return;
  if (next == '[') {
    while (read(fd, &next, 1) == 1 && !(next >= 0x40 && next <= 0x7E)) {
    }
  } else if (next == 'O') {
    if (read(fd, &next, 1) != 1) next = 0;
  }
}

}  // namespace

void wait_for_key(const char* prompt) {
  write_line(prompt);
  fflush(stdout);
  const std::string shown = to_console(prompt) + "\n";
  g_key_prompt_length = std::min(shown.size(), sizeof g_key_prompt);
  memcpy(g_key_prompt, shown.data(), g_key_prompt_length);
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  if (tcgetattr(fd, &g_saved_termios) != 0) {
    close(fd);
    return;
  }
  g_raw_termios = g_saved_termios;
  g_raw_termios.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  g_raw_termios.c_cc[VMIN] = 1;
  g_raw_termios.c_cc[VTIME] = 0;
  g_key_fd = fd;
  {
    const SignalGuard stopping({SIGTSTP}, suspend_key_wait);
    const SignalGuard continued({SIGCONT}, resume_key_wait);
    tcsetattr(fd, TCSANOW, &g_raw_termios);
    unsigned char key = 0;
    while (read(fd, &key, 1) < 0 && errno == EINTR) {
    }
    if (key >= 0x80 || key == 0x1B) read_rest_of_key(fd, key);
    tcsetattr(fd, TCSANOW, &g_saved_termios);
  }
  g_key_fd = -1;
  close(fd);
}

bool reopen_input_on_file(const char* path) {
  if (freopen(path, "r", stdin) != nullptr) return true;
  // Keep standard input usable, at its end, so that every read finds nothing.
  freopen("/dev/null", "r", stdin);
  return false;
}

bool reopen_input_on_console() {
  return reopen_input_on_file("/dev/tty");
}

std::size_t read_input(unsigned char* buffer, std::size_t size) {
  clearerr(stdin);  // a file that grows is read on
  return fread(buffer, 1, size, stdin);
}

bool start_command(const char* line, const Environment& settings) {
  fflush(stdout);
  fflush(stderr);
  wait_for_command(-1);  // one at a time
  g_command.status = kNotStarted;
  std::vector<std::string> args = split_command_line(line);
  if (args.empty()) return false;
  const char* name = args[0].c_str();
  if (strcasecmp(name, "mode") == 0) {
    g_command.status = builtin_mode(args);
  } else if (strcasecmp(name, "cls") == 0) {
    g_command.status = builtin_cls();
  } else if (strcasecmp(name, "del") == 0) {
    g_command.status = builtin_del(args);
  } else {
    return spawn(args, settings);
  }
  return true;
}

bool command_ended(int wait_ms, int* status) {
  if (!wait_for_command(wait_ms)) return false;
  *status = g_command.status;
  return true;
}

namespace {

// The folder for temporary files as an absolute path (the keeper, which removes its own folder
// when the crawler is gone, works in other folders): TMPDIR when it names a folder this user can
// write in, /tmp otherwise.
std::string temporary_folder() {
  const char* folder = getenv("TMPDIR");
  char resolved[PATH_MAX];
  if (folder != nullptr && *folder != '\0' && realpath(folder, resolved) != nullptr) {
    struct stat status;
    if (stat(resolved, &status) == 0 && S_ISDIR(status.st_mode) &&
        access(resolved, W_OK | X_OK) == 0) {
      return resolved;
    }
  }
  return "/tmp";
}

// The keeper's folder and socket are removed when the crawler exits; the keeper removes them too,
// however the crawler ends.
void remove_keeper_folder() {
  remove_leftovers();
}

pid_t g_keeper = 0;  // the keeper's process, once started

// Starts the keeper with its descriptors in place and in a session of its own; false when it
// was not started. Every step of the set-up is checked, as the spawn itself is: a keeper started
// without its descriptors, or in the terminal's session, would serve nothing or take its signals.
bool spawn_keeper(const std::string& located, int lifeline, int listener) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  char* argv[] = {const_cast<char*>(located.c_str()), const_cast<char*>(sd::kKeepArgument),
                  nullptr};
  pid_t pid;
  const bool started =
      posix_spawn_file_actions_adddup2(&actions, lifeline, STDIN_FILENO) == 0 &&
      posix_spawn_file_actions_adddup2(&actions, listener, sd::kKeeperSocketDescriptor) == 0 &&
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID) == 0 &&
      posix_spawn(&pid, located.c_str(), &actions, &attr, argv, environ) == 0;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (started) g_keeper = pid;
  return started;
}

}  // namespace

std::string start_keeper(const std::string& program) {
  std::string folder = temporary_folder() + "/crawler-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) return "";  // mode 0700
  const std::string path = folder + "/keeper";
  sockaddr_un where = {};
  where.sun_family = AF_UNIX;
  int listener = -1, lifeline[2] = {-1, -1};
  bool started = path.size() < sizeof where.sun_path;
  if (started) {
    memcpy(where.sun_path, path.c_str(), path.size() + 1);
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    started = listener >= 0 &&
              bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
              listen(listener, 16) == 0 && pipe2(lifeline, O_CLOEXEC) == 0;
  }
  if (started) {
    // The keeper gets the pipe's reading end as standard input and the socket as the contract's
    // descriptor; the pipe's writing end stays with the crawler alone (no other program it starts
    // inherits it), so the pipe ends exactly when the crawler does. In a session of its own, the
    // keeper gets none of the terminal's signals: an interrupted download is given up through its
    // sd.exe.
    started = spawn_keeper(locate(program), lifeline[0], listener);
  }
  if (listener >= 0) close(listener);
  if (lifeline[0] >= 0) close(lifeline[0]);
  if (!started) {
    if (lifeline[1] >= 0) close(lifeline[1]);
    unlink(path.c_str());
    rmdir(folder.c_str());
    return "";
  }
  note_leftover(g_keeper_folder, folder);
  note_leftover(g_keeper_socket, path);
  atexit(remove_keeper_folder);
  return path;
}

bool keeper_running() {
  // A keeper that has ended is reaped here: it is no child to wait for any more.
  return g_keeper > 0 && waitpid(g_keeper, nullptr, WNOHANG) == 0;
}

std::string make_private_file() {
  std::string path = temporary_folder() + "/crawler-XXXXXX";
  const int fd = mkostemp(path.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return "";
  close(fd);
  note_leftover(g_private_file, path);
  return path;
}

void remove_private_file(const std::string& path) {
  unlink(path.c_str());
  if (path == g_private_file) g_private_file[0] = '\0';
}

std::string to_utf8(const std::string& bytes, Charset charset) {
  // glibc's names for the decoders of the Encoding standard.
  static const char* const kNames[] = {"UTF-8", "GB18030", "BIG5-HKSCS", "CP932", "CP1252"};
  iconv_t cd = iconv_open("UTF-8", kNames[static_cast<int>(charset)]);
  if (cd == reinterpret_cast<iconv_t>(-1)) return bytes;
  std::string text;
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  while (in_left > 0) {
    char chunk[256];
    char* out = chunk;
    size_t out_left = sizeof chunk;
    const size_t done = iconv(cd, &in, &in_left, &out, &out_left);
    text.append(chunk, out - chunk);
    if (done == static_cast<size_t>(-1) && errno != E2BIG) {
      // No character starts at this byte (or the text ends inside one): as a browser shows it.
      text += "\xEF\xBF\xBD";
      ++in;
      --in_left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return text;
}

std::string file_system_name(const std::string& utf8) {
  // File names here are UTF-8, whatever the locale.
  return utf8;
}

std::string file_name_key(const std::string& name) {
  // Names are told apart byte for byte.
  return name;
}

std::string accepted_file_name(const std::string& name) {
  // Every byte but '/' and NUL may stand in a file name here.
  return name;
}

}  // namespace platform
