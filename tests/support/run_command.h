// Runs one of the tree's commands as a user would and collects its exit
// status and both output streams. The command gets 30 seconds: one that
// hangs on its input is killed and shows as status 128 + SIGALRM.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"

struct CommandResult {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out, err;
  std::string Both() const { return out + err; }
};

inline CommandResult RunCommand(const std::vector<std::string>& args) {
  const ScratchFolder streams;
  const std::string outPath = streams.Path("stdout"), errPath = streams.Path("stderr");
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::alarm(30);  // survives exec: a hanging command is killed
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  CommandResult result;
  int raw = 0;
  if (child < 0 || ::waitpid(child, &raw, 0) != child) return result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  result.out = slurp(outPath);
  result.err = slurp(errPath);
  return result;
}
