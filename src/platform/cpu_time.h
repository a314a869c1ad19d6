// CPU time used so far, and the cost of running another program to its end,
// for measurements (benchmarks).
//
// Units: seconds of CPU time (user and system) and of wall-clock time.
// Thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/result.h"

namespace quorril::platform {

// Every thread of the process together. Never fails (0 when the system
// cannot tell).
double process_cpu_seconds();

// The calling thread alone. Never fails (0 when the system cannot tell).
double thread_cpu_seconds();

// How a program run by run_measured ended and what it cost.
struct ChildRunCost {
  int exit_code = 0;        // its exit status (a signal that ended it counts as failure)
  double wall_seconds = 0;  // from just before the start to the end of the wait
  double cpu_seconds = 0;   // user and system time of the program and of the children it waited for
};

// Runs the program at path `argv[0]` with `argv` as its arguments (program
// name first) and the environment of this process with `env` ("NAME=value"
// entries) added or replacing, standard input and output on the null device
// and standard error shared with this process, and waits for it to end. A
// program still running after `limit` is killed, waited for and reported as
// an error, as are a program that cannot be started and one ended by a
// signal; a non-zero exit status is returned as a value.
Result<ChildRunCost> run_measured(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env,
                                  std::chrono::milliseconds limit);

}  // namespace quorril::platform
