#ifndef WAVECALL_SUPPORT_INTERRUPT_H_
#define WAVECALL_SUPPORT_INTERRUPT_H_

// How a run is stopped from outside, and what it removes on the way out.
//
// SIGINT, SIGTERM and SIGHUP do not end the process where it stands. The
// first one is noted here; every wait of the socket layer polls
// InterruptFd() beside its own descriptor and ends at once, and the loops
// over nodes and files ask Interrupted(), so the run winds down through its
// ordinary paths: partial files are kept, temporary files and busy flags
// removed, totals counted. A second signal ends the process from the
// handler itself, after removing every file remembered below.
//
// This module holds the program's only mutable global state beside the
// configuration globals: a signal handler can reach nothing else.

#include <signal.h>

#include <string>

namespace wavecall {

// Catches SIGINT, SIGTERM and SIGHUP (one that the process was started with
// ignored, as nohup does, stays ignored).
void InstallInterruptHandlers();

// Returns true iff a signal asked the run to stop.
bool Interrupted();
// The number of that signal, 0 while none came.
int InterruptSignal();
// A descriptor that becomes readable when the run is interrupted and stays
// readable (-1 only when the system had no descriptor to spare).
int InterruptFd();

// What the handler does with a first signal: notes `signal` and makes
// InterruptFd() readable. For tests, which need no real signal.
void NoteInterrupt(int signal);
// Forgets a signal that came: for tests, and for a child process that
// starts a run of its own.
void ClearInterrupt();

// For a child process that goes on with part of the run on its own: it
// gets a self-pipe of its own, so that a signal to it and one to its parent
// no longer wake each other; a signal noted before is forgotten; and so are
// the files remembered below (their descriptors are closed, which releases
// no lock the parent still holds): they are the parent's to remove.
void StartChildInterrupts();

// Blocks the interrupt signals in the calling thread while it lives, so a
// thread started meanwhile never runs the handler. The main thread takes
// them.
class InterruptSignalsBlocked {
 public:
  InterruptSignalsBlocked();
  ~InterruptSignalsBlocked();
  InterruptSignalsBlocked(const InterruptSignalsBlocked&) = delete;
  InterruptSignalsBlocked& operator=(const InterruptSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

// Files to remove should a second signal end the run at once: busy flags and
// temporary files. The ordinary paths remove them themselves and then
// forget them. A file may come with a descriptor (the advisory lock held on
// a busy flag), which is closed when the file is forgotten.
//
// Remembers `path` (and `fd`, or -1); false when no room is left.
bool RememberExitFile(const std::string& path, int fd = -1);
// Forgets `path` and closes its descriptor; the file itself is left alone.
void ForgetExitFile(const std::string& path);
// The descriptor remembered with `path`; -1 when there is none.
int ExitFileFd(const std::string& path);
// Returns true iff `path` is remembered.
bool IsExitFile(const std::string& path);

}  // namespace wavecall

#endif  // WAVECALL_SUPPORT_INTERRUPT_H_
