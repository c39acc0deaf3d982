// DOS services other than files: version, memory blocks, running a child
// program, console line input and output, the environment, exit.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/devices.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/platform.h"

extern char** environ;

namespace {

struct Block {
  void* memory;
  size_t capacity;  // bytes allocated; a block grows only within it
  size_t size;
};
std::vector<Block> blocks;

constexpr unsigned MOST_PARAGRAPHS = 0x10000;  // one megabyte

// The platform's own keyboard, captured before anything can replace it.
const InputEntry platform_con_in = device_vectors.con_in;

bool last_ended_with_cr = false;

void echo(const char* text) {
  while (*text) con_out(static_cast<uint8_t>(*text++));
}

void erase_one() { echo("\b \b"); }

// True once no key will ever come. The platform's keyboard knows; a
// keyboard put in its place (tests) answers Escape with nothing waiting
// when it has run out of keys.
bool input_ended(int key) {
  if (key != 0x1B) return false;
  if (device_vectors.con_in == platform_con_in) return console::at_end();
  return !con_ready();
}

}  // namespace

unsigned dos_version() { return 0x0B02; }

// ---- memory blocks ----

void* dos_alloc(unsigned paragraphs) {
  if (paragraphs > MOST_PARAGRAPHS) return nullptr;
  size_t bytes = static_cast<size_t>(paragraphs) * 16;
  void* memory = calloc(bytes ? bytes : 16, 1);
  if (!memory) return nullptr;
  blocks.push_back({memory, bytes ? bytes : 16, bytes});
  return memory;
}

int dos_free(void* block) {
  for (size_t i = 0; i < blocks.size(); i++)
    if (blocks[i].memory == block) {
      free(block);
      blocks.erase(blocks.begin() + static_cast<long>(i));
      return 0;
    }
  return -1;
}

int dos_resize(void* block, unsigned paragraphs) {
  if (!block) return 0;  // the program's own block: nothing to arrange
  for (Block& b : blocks)
    if (b.memory == block) {
      size_t bytes = static_cast<size_t>(paragraphs) * 16;
      if (paragraphs > MOST_PARAGRAPHS || bytes > b.capacity) return -1;
      b.size = bytes;
      return 0;
    }
  return -1;
}

// ---- child programs ----

namespace {

// A job-control shell makes its own process group the terminal's
// foreground; one killed by a signal cannot hand it back.
void take_terminal_back() {
  if (!isatty(0) || tcgetpgrp(0) == getpgrp()) return;
  struct sigaction ignore, old;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGTTOU, &ignore, &old);
  tcsetpgrp(0, getpgrp());
  sigaction(SIGTTOU, &old, nullptr);
}

}  // namespace

int dos_exec(const char* path, const char* tail) {
  if (!path || !*path) return -1;
  std::vector<std::string> words;
  words.push_back(path);
  std::string word;
  for (const char* p = tail ? tail : "";; p++) {
    if (*p == 0 || *p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
      if (!word.empty()) words.push_back(word);
      word.clear();
      if (*p == 0) break;
    } else {
      word += *p;
    }
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // The child starts in the current directory of the current drive.
  char here[4096];
  bool have_dir = dos_host_path(".", here, sizeof here) == 0;

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;

  struct sigaction ignore, old_int, old_quit;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);

  console::suspend();
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGQUIT, &ignore, &old_quit);
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    close(report[0]);
    if (have_dir && chdir(here) != 0) {
      // run where we are
    }
    if (strchr(path, '/'))
      execv(path, argv.data());
    else
      execvp(path, argv.data());
    int error = errno;
    ssize_t ignored = write(report[1], &error, sizeof error);
    (void)ignored;
    _exit(127);
  }
  close(report[1]);
  int result = -1;
  if (pid > 0) {
    int error = 0;
    ssize_t n;
    do n = read(report[0], &error, sizeof error);
    while (n < 0 && errno == EINTR);
    int status = 0;
    pid_t done;
    for (;;) {
      done = waitpid(pid, &status, WUNTRACED);
      if (done < 0 && errno == EINTR) continue;
      // A child that stopped itself (a shell's suspend) waits for a job
      // control that is not here: it goes on.
      if (done == pid && WIFSTOPPED(status)) {
        kill(pid, SIGCONT);
        continue;
      }
      break;
    }
    if (n <= 0 && done == pid) {
      if (WIFEXITED(status))
        result = WEXITSTATUS(status);
      else if (WIFSIGNALED(status))
        result = 128 + WTERMSIG(status);
    }
  }
  close(report[0]);
  take_terminal_back();
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  console::resume();
  return result;
}

// ---- console ----

int dos_read_line(char* buffer, int max) {
  if (!buffer || max < 0) return -1;
  int n = 0;
  bool first = true;
  for (;;) {
    if (!con_ready() && device_vectors.con_in == platform_con_in && console::at_end()) {
      if (n == 0) return -1;
      break;
    }
    int k = con_in() & 0xFF;
    if (input_ended(k)) {
      if (n == 0) return -1;
      break;
    }
    bool after_cr = first && last_ended_with_cr;
    first = false;
    last_ended_with_cr = false;
    if (k == '\n' && after_cr) continue;  // the LF of a CR LF line end
    if (k == '\r' || k == '\n') {
      last_ended_with_cr = k == '\r';
      break;
    }
    if (k == 3) {
      echo("^C\r\n");
      buffer[0] = 0;
      return -2;
    }
    if (k == 8 || k == 0x7F) {
      if (n > 0) {
        n--;
        erase_one();
      }
      continue;
    }
    if (k == 0x1B && con_ready()) {
      // A Z-100 key (ESC and its code, ESC 1 and a letter when shifted)
      // has no use in a typed line: drop it whole.
      if ((con_in() & 0xFF) == '1' && con_ready()) con_in();
      continue;
    }
    if (k == 0x15 || k == 0x18 || k == 0x1B) {
      for (; n > 0; n--) erase_one();
      continue;
    }
    if (k < ' ' && k != '\t') continue;
    if (n >= max) {
      con_out(7);  // full: refuse with a bell
      continue;
    }
    buffer[n++] = static_cast<char>(k);
    con_out(static_cast<uint8_t>(k));
  }
  buffer[n] = 0;
  echo("\r\n");
  return n;
}

void dos_char_out(uint8_t ch) {
  if (ch == '\n') con_out('\r');
  con_out(ch);
}

void dos_puts(const char* text) {
  while (*text) dos_char_out(static_cast<uint8_t>(*text++));
}

void dos_exit(int code) { platform_exit(code); }

// ---- environment ----

const char* dos_environment() {
  static std::string block;
  if (!block.empty()) return block.data();
  const char* comspec = getenv("COMSPEC");
  if (!comspec || !*comspec) comspec = getenv("SHELL");
  if (!comspec || !*comspec) comspec = "/bin/sh";
  block += "COMSPEC=";
  block += comspec;
  block += '\0';
  if (const char* pbk = getenv("PBK")) {
    block += "PBK=";
    block += pbk;
    block += '\0';
  }
  for (char** e = environ; e && *e; e++) {
    if (strncmp(*e, "COMSPEC=", 8) == 0 || strncmp(*e, "PBK=", 4) == 0) continue;
    if (!strchr(*e, '=') || **e == '=') continue;
    block += *e;
    block += '\0';
  }
  block += '\0';
  // Readers copy a fixed number of bytes; keep that much readable.
  if (block.size() < 256) block.resize(256, '\0');
  return block.data();
}
