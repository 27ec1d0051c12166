// Runs one of the tree's commands as a user would and collects its exit
// status and both output streams. The command gets 30 seconds: one that
// hangs is killed and shows as status 137 (128 + SIGKILL).
#pragma once

#include <string>
#include <vector>

#include "host/child_process.h"

using CommandResult = host::ProgramRun;

inline CommandResult RunCommand(const std::vector<std::string>& args) { return host::RunProgram(args, {.seconds = 30}); }
