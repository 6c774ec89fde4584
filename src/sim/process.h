#pragma once
// The helper programs the simulated service starts (stream generators, probes). Every one is
// started from an argument vector (no shell) through the process layer, and killed and reaped
// by its owner, so a stopped service leaves no process behind.
#include <sys/types.h>
#include <chrono>
#include <string>
#include <vector>
#include "sys/runner.h"
#include "sys/unique_fd.h"

namespace vigilo::sim {

using vigilo::ChildProcess;
using vigilo::UniqueFd;

struct HelperOptions {
    bool pipeStdout = false;  // stdout readable through Helper::output; otherwise /dev/null
    std::string stderrFile;   // appended to; empty: /dev/null
    // Dies with the thread that started it (through setpriv when available), so a crashed
    // service cannot leave a generator running.
    bool dieWithParent = true;
};

// A running helper: killed and reaped when dropped. The output's read end closes first.
struct Helper {
    ChildProcess process;
    UniqueFd output;  // with pipeStdout
    bool running() const { return process.running(); }
};

// Searches PATH when argv[0] holds no slash. A helper that is not running on failure.
Helper startHelper(const std::vector<std::string>& argv, const HelperOptions& options = {});

// Whether an executable of that name can be found (PATH lookup when it has no slash).
bool findExecutable(const std::string& name, std::string* path = nullptr);

// Runs a command to its end with output discarded; false when it could not run, failed, or
// outlived the time limit (then it is killed).
bool runToEnd(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace vigilo::sim
