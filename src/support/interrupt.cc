#include "support/interrupt.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

namespace wavecall {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The signal that came first, 0 while none did.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The self-pipe behind InterruptFd(): one byte is written at the first
// signal and never read, so the read end stays readable.
std::atomic<int> g_pipe_read{-1};
std::atomic<int> g_pipe_write{-1};

constexpr int kMaxExitFiles = 64;

enum SlotState : int { kFree, kBusy, kInUse };

// One remembered file. The handler reads only slots in kInUse; a slot is
// filled and emptied in kBusy, so it never sees half a path. The table is
// all zeros until used (fd means something only in a slot in use), so it
// costs a run no memory it does not fill: 256 KiB of start-up page faults
// otherwise.
struct ExitSlot {
  std::atomic<int> state{kFree};
  int fd = 0;
  char path[PATH_MAX] = {};
};

constinit ExitSlot g_exit_files[kMaxExitFiles];

// Made on first use, before any signal handler can need it.
void MakePipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    g_pipe_write.store(fds[1]);
    g_pipe_read.store(fds[0]);
  });
}

// Only async-signal-safe calls from here on.
void Note(int signal) {
  g_signal.store(signal);
  const int fd = g_pipe_write.load();
  const char byte = 1;
  if (fd >= 0) (void)!write(fd, &byte, 1);
}

void OnSignal(int signal) {
  const int saved_errno = errno;
  if (g_signal.load() != 0) {
    // The second signal: nothing more is waited for.
    for (ExitSlot& slot : g_exit_files) {
      if (slot.state.load(std::memory_order_acquire) == kInUse)
        unlink(slot.path);
    }
    _exit(128 + signal);
  }
  Note(signal);
  errno = saved_errno;
}

ExitSlot* FindSlot(const std::string& path) {
  for (ExitSlot& slot : g_exit_files) {
    if (slot.state.load(std::memory_order_acquire) == kInUse &&
        path == slot.path)
      return &slot;
  }
  return nullptr;
}

// Closes the descriptor of a slot in use and frees the slot.
void FreeSlot(ExitSlot& slot) {
  slot.state.store(kBusy, std::memory_order_release);
  if (slot.fd >= 0) close(slot.fd);
  slot.fd = -1;
  slot.state.store(kFree, std::memory_order_release);
}

}  // namespace

void InstallInterruptHandlers() {
  MakePipe();
  struct sigaction action {};
  action.sa_handler = OnSignal;
  // Calls the handler interrupts go on; the waits see the pipe instead.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : kSignals) sigaddset(&action.sa_mask, signal);
  for (const int signal : kSignals) {
    struct sigaction old {};
    if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
      continue;
    sigaction(signal, &action, nullptr);
  }
}

bool Interrupted() { return g_signal.load() != 0; }

int InterruptSignal() { return g_signal.load(); }

int InterruptFd() {
  MakePipe();
  return g_pipe_read.load();
}

void NoteInterrupt(int signal) {
  MakePipe();
  Note(signal);
}

void ClearInterrupt() {
  g_signal.store(0);
  const int fd = g_pipe_read.load();
  char drain[64];
  while (fd >= 0 && read(fd, drain, sizeof drain) > 0) {
  }
}

void StartChildInterrupts() {
  MakePipe();  // so that no later first use replaces the pipe made here
  g_signal.store(0);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    // The write end first: a signal from here on marks the new pipe.
    const int old_write = g_pipe_write.exchange(fds[1]);
    const int old_read = g_pipe_read.exchange(fds[0]);
    if (old_write >= 0) close(old_write);
    if (old_read >= 0) close(old_read);
  }
  for (ExitSlot& slot : g_exit_files) {
    if (slot.state.load(std::memory_order_acquire) == kInUse) FreeSlot(slot);
  }
}

InterruptSignalsBlocked::InterruptSignalsBlocked() {
  sigset_t block;
  sigemptyset(&block);
  for (const int signal : kSignals) sigaddset(&block, signal);
  pthread_sigmask(SIG_BLOCK, &block, &saved_);
}

InterruptSignalsBlocked::~InterruptSignalsBlocked() {
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

bool RememberExitFile(const std::string& path, int fd) {
  if (path.empty() || path.size() >= PATH_MAX) return false;
  for (ExitSlot& slot : g_exit_files) {
    int expected = kFree;
    if (!slot.state.compare_exchange_strong(expected, kBusy)) continue;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.fd = fd;
    slot.state.store(kInUse, std::memory_order_release);
    return true;
  }
  return false;
}

void ForgetExitFile(const std::string& path) {
  ExitSlot* slot = FindSlot(path);
  if (slot != nullptr) FreeSlot(*slot);
}

int ExitFileFd(const std::string& path) {
  const ExitSlot* slot = FindSlot(path);
  return slot == nullptr ? -1 : slot->fd;
}

bool IsExitFile(const std::string& path) { return FindSlot(path) != nullptr; }

}  // namespace wavecall
