/*
 * Starts other programs with posix_spawn and carries their streams back to the caller. Start
 * redirects 0, 1 and 2 as a Streams value says, and Reap turns the wait status into one number.
 * RunProgram reads two pipes side by side until both close or a limit is hit, then reaps the
 * program. ProgramConversation instead keeps one socket open to a running program, and holds bytes
 * that arrived after a line break in pending_ for the next ReadLine.
 */
#include "host/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace host {

namespace {

// The program's standard streams: where each of 0, 1 and 2 goes, a
// descriptor of ours or a path opened for it.
struct Streams {
  // A descriptor left at -1 is not looked at when the path for the same stream is set, because
  // Start tests the path first.
  int in = -1, out = -1, err = -1;
  const char* inPath = nullptr;
  const char* errPath = nullptr;
};

// Starts Args[0] with Args and Streams; throws when it cannot.
pid_t Start(const std::vector<std::string>& args, const Streams& streams) {
  if (args.empty()) throw std::invalid_argument("no program to start");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams.inPath) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, streams.inPath, O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, streams.in, STDIN_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, streams.out, STDOUT_FILENO);
  if (streams.errPath) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, streams.errPath, O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, streams.err, STDERR_FILENO);
  }
  // posix_spawnp takes pointers to writable characters, so argv points into these copies. They
  // must stay alive and unchanged until the call returns.
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  const int rc = posix_spawnp(&child, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn functions return the error number, so the message is made from rc and not from
  // errno.
  if (rc != 0) throw std::runtime_error(args[0] + ": cannot be started: " + std::strerror(rc));
  return child;
}

// Waits for Child to end: its exit status, or 128 + the signal that ended it.
int Reap(pid_t child) {
  int raw = 0;
  // A signal handled here can interrupt waitpid before the child ends, so EINTR means wait again.
  while (waitpid(child, &raw, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
}

void CloseBoth(int fds[2]) {
  close(fds[0]);
  close(fds[1]);
}

}  // namespace

ProgramRun RunProgram(const std::vector<std::string>& args, const RunLimits& limits) {
  const std::string name = args.empty() ? std::string() : args[0];
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends themselves out of the started program; the copies dup2 makes
  // on 1 and 2 do not inherit the flag and stay open there.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(name + ": pipe: " + std::strerror(errno));
  if (pipe2(err, O_CLOEXEC) != 0) {
    // The close calls in CloseBoth may change errno, so it is saved for the message first.
    const int why = errno;
    CloseBoth(out);
    throw std::runtime_error(name + ": pipe: " + std::strerror(why));
  }
  pid_t child = -1;
  try {
    child = Start(args, {.out = out[1], .err = err[1], .inPath = "/dev/null"});
  } catch (...) {
    CloseBoth(out);
    CloseBoth(err);
    throw;
  }
  // Our write ends must go before reading starts: while one is open, read would never report the
  // end of the stream.
  close(out[1]);
  close(err[1]);

  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limits.seconds);
  ProgramRun run;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  bool tooLong = false, killed = false;
  const auto stop = [&] {
    kill(child, SIGKILL);
    killed = true;
  };
  while (!killed && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
    int wait = -1;
    if (limits.seconds != 0) {
      // Rounding up keeps the last fraction of a millisecond from becoming a zero timeout: 0.3 ms
      // left waits 1 ms.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        stop();
        break;
      }
      wait = int(left);
    }
    const int ready = poll(fds, 2, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors, which is how a finished stream is marked. Any event leads
      // to a read, so a hang-up still delivers buffered bytes before read returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
      } else if (size_t(n) > limits.maxOutput - sinks[i]->size()) {
        tooLong = true;
        stop();
      } else {
        sinks[i]->append(buffer, size_t(n));
      }
    }
  }
  // A program that was killed may have left a child of its own holding the
  // streams open: what it wrote up to then is kept, the rest not waited for.
  for (const pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  run.status = Reap(child);
  // Thrown after Reap, so the killed child is not left as a zombie.
  if (tooLong) throw std::runtime_error(name + ": output too long");
  return run;
}

ProgramConversation::ProgramConversation(const std::vector<std::string>& args) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::runtime_error((args.empty() ? std::string() : args[0]) + ": socketpair: " + std::strerror(errno));
  try {
    child_ = Start(args, {.in = fds[1], .out = fds[1], .errPath = "/dev/null"});
  } catch (...) {
    CloseBoth(fds);
    throw;
  }
  // With our copy of the program's end closed, recv can report the end once the program's side is
  // gone.
  close(fds[1]);
  socket_ = fds[0];
}

ProgramConversation::~ProgramConversation() { Stop(); }

void ProgramConversation::Stop() {
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
  if (child_ > 0) {
    // The process ID stays reserved until Reap collects it, so the signal cannot reach an
    // unrelated process. Setting both members to -1 makes a second Stop, such as the destructor's,
    // do nothing.
    kill(child_, SIGKILL);
    Reap(child_);
  }
  child_ = -1;
}

bool ProgramConversation::Send(std::string_view text) {
  while (socket_ >= 0 && !text.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end this
    // process. A partial send is continued with the text that remains.
    const ssize_t n = send(socket_, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(size_t(n));
  }
  return socket_ >= 0;
}

bool ProgramConversation::ReadLine(std::string& line, int timeoutMs) {
  for (;;) {
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    if (socket_ < 0) return false;
    pollfd p = {socket_, POLLIN, 0};
    const int ready = poll(&p, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = recv(socket_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // An incomplete line stays in pending_ even when a later wait times out, so the next call goes
    // on from it.
    pending_.append(buffer, size_t(n));
  }
}

}  // namespace host
