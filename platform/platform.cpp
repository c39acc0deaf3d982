// Host options, start-up, shut-down and signal handling.
#include "platform/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/dos.h"
#include "platform/line.h"
#include "platform/line_serial.h"
#include "platform/printer.h"

namespace {

// Set only when both the line and the console are open. While it is false platform_restore returns
// at once, so a failed start has to undo its own steps.
bool started = false;

// Called from platform_start alone, before it opens the line or the console, so a plain line on
// stderr is enough and there is no terminal to give back.
[[noreturn]] void refuse(const ProgramInfo& info, const std::string& text) {
  fprintf(stderr, "%s: %s (try --help)\n", info.name, text.c_str());
  exit(2);
}

// Gives the terminal and the line back, then dies of the same signal under its default action, so
// the parent still sees a death by, say, SIGSEGV. The signal is blocked while its handler runs, so
// the raised one takes effect on return.
void on_fatal_signal(int sig) {
  console::restore_now();
  line::restore_now();
  signal(sig, SIG_DFL);
  raise(sig);
}

// A forced end (SIGHUP, SIGTERM, SIGINT, the terminal gone) is left to the
// next device poll, which runs the program's save routine and exits;
// a program that does not get there in time, or a second signal, ends here.
void (*forced_save)() = nullptr;
// 0 while no end is due, otherwise the signal behind it. The first one stays, since it also
// decides the exit code.
volatile sig_atomic_t forced_signal = 0;
// Stops a second entry into platform_poll_forced_exit when the save routine itself makes a device
// call that polls.
volatile sig_atomic_t forced_running = 0;
constexpr unsigned FORCED_EXIT_LIMIT_S = 5;

// For use inside a handler: _exit runs no exit handlers and flushes no stdio buffers, which could
// deadlock on a lock held by the interrupted code. SIGTERM (15) gives code 143.
[[noreturn]] void end_now(int sig) {
  console::restore_now();
  line::restore_now();
  _exit(128 + sig);
}

// Written by the handler so that a wait about to start sees the end too.
int wake_pipe[2] = {-1, -1};

// Runs inside a signal handler, so it uses only write and puts errno back for the code it
// interrupted. If the pipe is full the write fails, which does no harm: the pipe is then readable
// already.
void wake_waits() {
  if (wake_pipe[1] < 0) return;
  int saved = errno;
  ssize_t ignored = write(wake_pipe[1], "!", 1);
  (void)ignored;
  errno = saved;
}

// The first end signal is only noted, with a time limit, and the saving is left to normal code.
// Without a save routine there is nothing to wait for and the process ends here.
void on_end_signal(int sig) {
  // A hang-up asks for the end already under way (a closed terminal both
  // hangs up the console and sends SIGHUP): it must not cut the save short.
  if (sig == SIGHUP && forced_signal != 0) return;
  // A second SIGTERM or SIGINT ends the process even in the middle of the save, with the code of
  // the first: SIGTERM followed by SIGINT gives 143, not 130.
  if (forced_save == nullptr || forced_signal != 0) end_now(forced_signal != 0 ? forced_signal : sig);
  forced_signal = sig;
  alarm(FORCED_EXIT_LIMIT_S);
  wake_waits();
}

// With a forced end due, the alarm means its time is up, and the exit code is that of the signal
// that began it. A SIGALRM from elsewhere is handled as a fatal signal.
void on_alarm(int sig) {
  if (forced_signal != 0) end_now(forced_signal);
  on_fatal_signal(sig);
}

// platform_start calls this just before console::open, so the handlers are in place before the
// terminal's settings change.
void install_signals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_fatal_signal;
  // The action falls back to the default on entry, so a second signal of the same kind cannot run
  // the restore again. The flag still holds when SIGALRM is installed below.
  sa.sa_flags = SA_RESETHAND;
  // Every signal whose default ends the process gives the terminal back.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT, SIGTRAP, SIGSYS, SIGXCPU, SIGUSR1, SIGUSR2,
                  SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR, SIGSTKFLT})
    sigaction(sig, &sa, nullptr);
  // The real-time range is known only at run time in glibc, hence a loop and not entries in the
  // list above.
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) sigaction(sig, &sa, nullptr);
  sa.sa_handler = on_alarm;
  sigaction(SIGALRM, &sa, nullptr);
  // Non-blocking at both ends: the handler must not stall in write, and platform_woken relies on
  // read failing once the pipe is empty. Close-on-exec keeps it out of started commands. If it
  // cannot be made, both ends stay -1 and wake_waits does nothing.
  if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) < 0) wake_pipe[0] = wake_pipe[1] = -1;
  sa.sa_handler = on_end_signal;
  sa.sa_flags = SA_RESTART;  // file calls go on; the waits (ppoll) return at once
  // The three end signals block one another, so the test and the setting of forced_signal in
  // on_end_signal are not split by another of them.
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaddset(&sa.sa_mask, SIGHUP);
  sigaddset(&sa.sa_mask, SIGINT);
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) sigaction(sig, &sa, nullptr);
  // Writing to a command that has gone then fails with EPIPE, which the caller can report, where
  // the default would end the process.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);  // a write past the file-size limit fails with EFBIG instead
}

// Turns ^X into its control code: "^]" is 0x5D - 0x40 = 0x1D. "none" gives -1, which no key code
// equals. On false, key is left as it was.
bool parse_key(const std::string& text, int& key) {
  if (text == "none") {
    key = -1;
    return true;
  }
  if (text.size() == 2 && text[0] == '^') {
    char c = text[1];
    // Lower case counts as upper case: "^c" becomes 'C' (0x43) and so 3.
    if (c >= 'a' && c <= 'z') c -= 32;
    if (c < '@' || c > '_' || c == '[') return false;  // ESC starts the terminal's own keys
    key = c - '@';
    return true;
  }
  return false;
}

}  // namespace

bool kermit_basic_option = false;

// Works in stages: read all the words, check the options that depend on each other, set up drives
// and printer, then open the line and last the console, so that errors up to there appear on an
// untouched screen. A repeated --line, --printer or --listen takes the last value given.
std::string platform_start(int argc, char** argv, const ProgramInfo& info) {
  std::string line_spec = "modem";
  std::string printer = std::string(info.name) + ".prn";
  console::Settings con{console::default_mode(), 0x1D};
  // Collected here and mapped only after dos_reset has run.
  std::vector<std::pair<int, std::string>> drives;
  std::string tail;
  std::string listen;  // --listen: where the modem answers calls
  bool serial_given = false;

  for (int i = 1; i < argc; i++) {
    std::string word = argv[i];
    // Only a leading "--" makes an option, so "-x" goes to the program's tail. A bare "--" does
    // not end the options; it is refused as unknown.
    if (word.rfind("--", 0) != 0) {
      if (!tail.empty()) tail += ' ';
      tail += word;
      continue;
    }
    std::string name = word, value;
    bool has_value = false;
    // Split at the first '=', so a value may hold more of them: "--line=exec:env A=1 sh" gives the
    // value "exec:env A=1 sh".
    size_t eq = word.find('=');
    if (eq != std::string::npos) {
      name = word.substr(0, eq);
      value = word.substr(eq + 1);
      has_value = true;
    }
    // The branches below want a non-empty value for these four; without this test an empty one
    // would be reported as an unknown option.
    if (has_value && value.empty() &&
        (name == "--line" || name == "--numbers" || name == "--printer" || name == "--listen"))
      refuse(info, "no value given for " + name);
    if (name == "--help" && !has_value) {
      printf("%s %s: %s\n\n%s", info.name, info.version, info.summary, platform_help_text());
      exit(0);
    } else if (name == "--version" && !has_value) {
      printf("%s %s\n", info.name, info.version);
      exit(0);
    } else if (name == "--line" && has_value && !value.empty()) {
      line_spec = value;
    } else if (name == "--serial" && has_value) {
      std::string error;
      if (line::serial_set_options(value, error) < 0) refuse(info, error);
      serial_given = true;
    } else if (name == "--numbers" && has_value && !value.empty()) {
      // Read at each dial; one that cannot be read would ring every number out.
      if (access(value.c_str(), R_OK) != 0) refuse(info, "--numbers: cannot read " + value + ": " + strerror(errno));
      line::modem_set_number_map(value);
    } else if (name == "--listen" && has_value && !value.empty()) {
      listen = value;
    } else if (name == "--printer" && has_value && !value.empty()) {
      printer = value;
    } else if (name == "--console" && has_value) {
      if (value == "ansi")
        con.mode = console::Mode::Ansi;
      else if (value == "h19")
        con.mode = console::Mode::H19;
      else
        refuse(info, "bad value for --console: " + value);
    } else if (name == "--clock" && has_value) {
      char* end = nullptr;
      // The end pointer catches trailing text such as "2x". Writing !(factor > 0) also refuses
      // NaN, for which factor <= 0 would be false, and the upper limit refuses infinity.
      double factor = strtod(value.c_str(), &end);
      if (value.empty() || *end || !(factor > 0) || factor > 1000) refuse(info, "bad value for --clock: " + value);
      clock_factor = factor;
    } else if (name == "--kermit" && has_value) {
      if (value != "basic" && value != "full") refuse(info, "bad value for --kermit (want basic or full): " + value);
      kermit_basic_option = value == "basic";
    } else if (name == "--drive" && has_value) {
      if (value.size() < 3 || value[1] != ':' || toupper(value[0]) < 'A' || toupper(value[0]) > 'F')
        refuse(info, "bad value for --drive (want X:DIR, X from A to F): " + value);
      // "b:work" is stored as drive 1 with directory "work".
      drives.emplace_back(toupper(value[0]) - 'A', value.substr(2));
    } else if (name == "--zmodem" && has_value) {
      if (value == "auto")
        zmodem_autostart = true;
      else if (value == "manual")
        zmodem_autostart = false;
      else
        refuse(info, "bad value for --zmodem (want auto or manual): " + value);
    } else if (name == "--keyprefix" && has_value) {
      if (!parse_key(value, con.prefix_key)) refuse(info, "bad value for --keyprefix (want ^X or none): " + value);
    } else {
      refuse(info, "unknown option " + word);
    }
  }

  // Tested after the loop because --line may follow --serial. A leading '/' is what marks a device
  // path.
  if (serial_given && line_spec.rfind('/', 0) != 0)
    refuse(info, "--serial is for a serial device line (--line=/dev/... or another path to one)");

  dos_reset();
  for (auto& [drive, dir] : drives)
    if (dos_map_drive(drive, dir.c_str()) < 0) refuse(info, "--drive: no such directory: " + dir);
  printer_set_target(printer);
  // A target that begins with '|' is a command, not a file name. The target cannot be empty here:
  // the default has a suffix and an empty --printer was refused.
  if (printer[0] != '|') dos_hold_host_file(printer.c_str());

  if (!listen.empty() && line_spec != "modem")
    refuse(info, "--listen: only the built-in modem (--line=modem) answers calls");
  // Handed over before line::open, whose arguments carry only the line's own spec.
  line::modem_set_listen(listen);
  std::string error;
  if (line::open(line_spec, error) < 0) {
    fprintf(stderr, "%s: %s\n", info.name, error.c_str());
    exit(2);
  }
  install_signals();
  if (console::open(con) < 0) {
    // platform_restore would do nothing yet, as started is still false, so the line opened above
    // is closed by hand.
    line::close();
    fprintf(stderr, "%s: cannot set up the terminal\n", info.name);
    exit(2);
  }
  started = true;
  return tail;
}

// Output is flushed while all devices are still open. The printer closes first: for a piped target
// that waits for the command to end, and messages about it still reach the console in its program
// state, hence their "\r\n".
void platform_restore() {
  if (!started) return;
  platform_flush_outputs();
  printer_close();
  console::close();
  line::close();
}

void platform_exit(int code) {
  platform_restore();
  // A platform_restore called from an exit handler then returns at once.
  started = false;
  exit(code);
}

// The text is rebuilt in a static string at each call, so the returned pointer holds only until
// the next one.
const char* platform_help_text() {
  static std::string text;
  text =
      "Host options (before or among the program's own words):\n"
      "  --line=SPEC       the serial line: modem (default: a built-in Hayes modem that\n"
      "                    dials HOST[:PORT] over telnet or tcp), /dev/ttyXX (or\n"
      "                    /dev/ttyXX@RATE: the device stays at RATE bit/s, e.g. 115200,\n"
      "                    whatever the program sets; any path to a device, such as\n"
      "                    /dev/serial/by-id/..., is shown by that name), tcp:HOST:PORT,\n"
      "                    telnet:HOST:PORT, exec:COMMAND (a raw pseudo-terminal for\n"
      "                    programs that speak a protocol, e.g. exec:'sx FILE'; it never\n"
      "                    echoes and CR ends no command: for a shell, run one behind a\n"
      "                    telnet server and use telnet:, see the README),\n"
      "                    pipe:COMMAND (a socket pair), loopback\n"
      "  --serial=WORDS    a serial device's settings, comma separated words:\n"
      "                      nolock       no locks (by default flock and a lock file\n"
      "                                   LCK..NAME with our pid: a device in use is\n"
      "                                   refused, naming its holder; a dead holder's\n"
      "                                   lock is removed)\n"
      "                      lockdir=DIR  the lock files' directory (default /run/lock,\n"
      "                                   else /var/lock)\n"
      "                      noreopen     a device that goes away (unplugged) ends the\n"
      "                                   line (default: it is waited for and reopened\n"
      "                                   with the same settings)\n"
      "                      rtscts       RTS/CTS hardware flow control\n"
      "                      modem        modem control: CLOCAL off, a dropped carrier\n"
      "                                   is the line gone\n"
      "                      nodtr, norts DTR or RTS kept low (both are raised at open\n"
      "                                   otherwise), for boards that reset on them\n"
      "                      pulse-dtr,   DTR or RTS low for 0.1 s right after opening\n"
      "                      pulse-rts    (resets many boards)\n"
      "  --numbers=FILE    the modem's number map: lines of NUMBER HOST:PORT (or\n"
      "                    NUMBER telnet:HOST:PORT, NUMBER tcp:HOST:PORT). A dialled\n"
      "                    phone number (digits, - ( ) . , blanks, W, P) is looked up\n"
      "                    there; one not in it says why and rings out. Only plain\n"
      "                    addresses are dialled as such: HOST:PORT, a name with a\n"
      "                    letter, a dotted IPv4 address, [IPv6]\n"
      "  --listen=[ADDRESS:]PORT  the built-in modem answers calls on PORT (of\n"
      "                    127.0.0.1 unless ADDRESS is given): each caller rings (RING),\n"
      "                    ATA or ATS0=N (N rings) answers; a caller who negotiates\n"
      "                    telnet is answered as telnet, others raw; a caller while\n"
      "                    the line is in use hears a busy line and is closed\n"
      "  --drive=X:DIR     map drive X (A to F) to a host directory (A: = working directory)\n"
      "  --printer=FILE    printer output appended to FILE (default: PROGRAM.prn);\n"
      "  --printer='|CMD'  or piped to a command\n"
      "  --console=MODE    ansi (default on a terminal): render the H-19 console;\n"
      "                    h19: pass every byte unchanged (default otherwise)\n"
      "  --clock=FACTOR    scale every counted wait (1 = normal)\n"
      "  --kermit=basic    Kermit offers only the basic protocol (for a remote that\n"
      "                    misreads the fields beyond six); full (default) offers\n"
      "                    long packets, windows, CRC, repeat counts, attributes\n"
      "  --keyprefix=KEY   prefix key for Z-100 keys, ^X form or none (default ^])\n"
      "  --zmodem=MODE     auto (default): a ZMODEM sender or receiver started on the\n"
      "                    host starts the transfer in terminal mode; manual: only keys\n"
      "                    and commands start one\n"
      "  --help, --version\n\n";
  text += console::key_map_help();
  text += "\n" + line::serial_devices_present();
  return text.c_str();
}

// With nullptr registered, the first end signal ends the process inside on_end_signal and does not
// wait for a poll.
void platform_on_forced_exit(void (*save)()) { forced_save = save; }

// Marks the end as a SIGHUP would, but from normal code and without writing to the wake pipe; the
// next platform_poll_forced_exit acts on it. An end already due keeps its signal and its time
// limit.
void platform_terminal_gone() {
  if (forced_signal != 0) return;
  forced_signal = SIGHUP;
  alarm(FORCED_EXIT_LIMIT_S);
}

// Gives -1 before the signals are installed or if the pipe could not be made; poll skips negative
// descriptors.
int platform_wake_fd() { return wake_pipe[0]; }

// Reads until the pipe is empty, since a byte left behind would make the next wait return at once.
void platform_woken() {
  char buffer[64];
  while (wake_pipe[0] >= 0 && read(wake_pipe[0], buffer, sizeof buffer) > 0) {
  }
}

// Does not return once it starts a forced end. The alarm is not cancelled, so the time limit
// covers the restore in platform_exit as well as the save routine.
void platform_poll_forced_exit() {
  if (forced_signal == 0 || forced_running) return;
  forced_running = 1;
  int sig = forced_signal;
  void (*save)() = forced_save;
  // Cleared before the call, so the routine runs at most once.
  forced_save = nullptr;
  if (save) save();
  platform_exit(128 + sig);
}
