#include "app/parallel_poll.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <new>
#include <set>
#include <string>
#include <string_view>

#include "app/status.h"
#include "config/ftn_outbound.h"
#include "config/node_format.h"
#include "outbound/node_outbound.h"
#include "support/coding.h"
#include "support/interrupt.h"
#include "support/str.h"

namespace wavecall {
namespace {

// A child's report, written to its pipe when its poll is over: one byte
// "polled", the node record as the poll left it, then the console and the
// log part of its status block, each as a 32-bit length and the bytes.
void AppendPart(std::string& out, const std::string& part) {
  uint8_t size[4];
  EncodeFixed32(size, static_cast<uint32_t>(part.size()));
  out.append(reinterpret_cast<const char*>(size), sizeof size);
  out += part;
}

std::string EncodeReport(bool polled, const RecEchoMailNode& node,
                         const StatusBlock& block) {
  std::string out(1, polled ? '\1' : '\0');
  const auto record = EncodeEchoMailNode(node);
  out.append(reinterpret_cast<const char*>(record.data()), record.size());
  AppendPart(out, block.console);
  AppendPart(out, block.log);
  return out;
}

bool TakePart(std::string_view& in, std::string& part) {
  if (in.size() < 4) return false;
  const uint32_t size =
      DecodeFixed32(reinterpret_cast<const uint8_t*>(in.data()));
  in.remove_prefix(4);
  if (in.size() < size) return false;
  part.assign(in.substr(0, size));
  in.remove_prefix(size);
  return true;
}

// False for a report cut short (the child died while writing it).
bool DecodeReport(std::string_view in, bool& polled, RecEchoMailNode& node,
                  StatusBlock& block) {
  if (in.size() < 1 + node_format::kEchoNodeSize) return false;
  polled = in[0] != 0;
  node = DecodeEchoMailNode(reinterpret_cast<const uint8_t*>(in.data() + 1));
  in.remove_prefix(1 + node_format::kEchoNodeSize);
  return TakePart(in, block.console) && TakePart(in, block.log) && in.empty();
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The child's side: polls with its status lines held and reports.
[[noreturn]] void RunChild(int fd, RecEchoMailNode node,
                           const std::function<bool(RecEchoMailNode&)>& poll) {
  StatusBlock block;
  HoldStatusLines(&block);
  const bool polled = poll(node);
  HoldStatusLines(nullptr);
  WriteAll(fd, EncodeReport(polled, node, block));
  ::_exit(0);
}

// Forks a child that notes interrupts on its own (see
// StartChildInterrupts). A signal that comes meanwhile waits until the
// child is ready for it.
pid_t ForkChild() {
  const InterruptSignalsBlocked blocked;
  const pid_t pid = ::fork();
  if (pid == 0) StartChildInterrupts();
  return pid;
}

void WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) continue;
}

// While it lives, packet names are counted in memory the children share,
// so that two links polled at once never send packets of the same name.
class SharedPktNames {
 public:
  SharedPktNames() {
    static_assert(std::atomic<uint32_t>::is_always_lock_free);
    void* page =
        ::mmap(nullptr, sizeof(std::atomic<uint32_t>), PROT_READ | PROT_WRITE,
               MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return;
    counter_ = new (page) std::atomic<uint32_t>(0);
    SharePktNames(counter_);
  }
  ~SharedPktNames() {
    if (counter_ == nullptr) return;
    SharePktNames(nullptr);
    ::munmap(counter_, sizeof *counter_);
  }
  SharedPktNames(const SharedPktNames&) = delete;
  SharedPktNames& operator=(const SharedPktNames&) = delete;

 private:
  std::atomic<uint32_t>* counter_ = nullptr;
};

struct Child {
  pid_t pid;
  int fd;         // the read end of the child's pipe
  size_t target;  // index into the targets
  std::string report;
};

class Runner {
 public:
  Runner(std::vector<PollTarget> targets, int jobs,
         const std::function<bool(RecEchoMailNode&)>& poll,
         const std::function<void(const PollTarget&, bool)>& done)
      : targets_(std::move(targets)),
        jobs_(static_cast<size_t>(jobs)),
        poll_(poll),
        done_(done),
        started_(targets_.size(), false) {
    for (const PollTarget& t : targets_) keys_.push_back(NodeBusyFlag(t.node));
  }

  void Run() {
    while (StartMore() || !running_.empty()) WaitForOutput();
  }

 private:
  // Starts children while slots are free; returns true iff targets are
  // left that have not started. An interrupted run starts none.
  bool StartMore() {
    if (Interrupted()) return false;
    bool waiting = false;
    for (size_t i = 0; i < targets_.size(); ++i) {
      if (started_[i]) continue;
      if (running_.size() >= jobs_ || busy_.count(keys_[i]) != 0) {
        waiting = true;
        continue;
      }
      started_[i] = true;
      Start(i);
    }
    return waiting;
  }

  void Start(size_t i) {
    std::fflush(stdout);  // the child must not repeat what is buffered
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      const pid_t pid = ForkChild();
      if (pid == 0) {
        // A group of its own: a terminal's Ctrl-C reaches the parent alone,
        // which passes it on once to every child (Interrupt).
        ::setpgid(0, 0);
        ::close(fds[0]);
        RunChild(fds[1], targets_[i].node, poll_);
      }
      ::close(fds[1]);
      if (pid > 0) {
        running_.push_back({pid, fds[0], i, ""});
        busy_.insert(keys_[i]);
        return;
      }
      ::close(fds[0]);
    }
    // No child to be had: this one is polled here, its lines as they come.
    const bool polled = poll_(targets_[i].node);
    done_(targets_[i], polled);
  }

  // Passes an interrupt of the run on to every child, once: each winds its
  // poll down and reports as usual.
  void Interrupt() {
    if (interrupted_ || !Interrupted()) return;
    interrupted_ = true;
    for (const Child& c : running_) ::kill(c.pid, InterruptSignal());
  }

  void WaitForOutput() {
    Interrupt();
    std::vector<pollfd> fds;
    for (const Child& c : running_) fds.push_back({c.fd, POLLIN, 0});
    // Until it is passed on, an interrupt wakes the wait too.
    if (!interrupted_ && InterruptFd() >= 0)
      fds.push_back({InterruptFd(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) return;  // EINTR: again
    for (size_t i = running_.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(running_[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        running_[i].report.append(buf, static_cast<size_t>(n));
        continue;
      }
      Finish(running_[i]);
      running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  void Finish(Child& child) {
    ::close(child.fd);
    WaitFor(child.pid);
    busy_.erase(keys_[child.target]);
    PollTarget& target = targets_[child.target];
    bool polled = false;
    StatusBlock block;
    if (DecodeReport(child.report, polled, target.node, block)) {
      WriteStatusBlock(block);
    } else {
      polled = false;  // a report cut short may have said otherwise
      StatusLine("The poll of " + Addr2Str(target.node.Address, true) +
                 " ended without a report");
    }
    done_(target, polled);
  }

  const SharedPktNames pkt_names_;
  std::vector<PollTarget> targets_;
  const size_t jobs_;
  const std::function<bool(RecEchoMailNode&)>& poll_;
  const std::function<void(const PollTarget&, bool)>& done_;
  std::vector<bool> started_;
  std::vector<std::string> keys_;  // each target's busy flag
  std::set<std::string> busy_;     // the busy flags of running children
  std::vector<Child> running_;
  bool interrupted_ = false;  // the children were told
};

}  // namespace

void PollInParallel(
    std::vector<PollTarget> targets, int jobs,
    const std::function<bool(RecEchoMailNode& node)>& poll,
    const std::function<void(const PollTarget& target, bool polled)>& done) {
  Runner(std::move(targets), jobs < 1 ? 1 : jobs, poll, done).Run();
}

}  // namespace wavecall
