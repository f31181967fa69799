// Child processes of the whole-system tests: node tools started with pipes on their standard
// input and output, ended by closing their input.
#pragma once

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace velmora::e2e {

// A started child: its id, the write end of its standard input and the read end of its output.
struct ChildProcess {
  int pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
};

// Starts `argv[0]` (looked up in PATH) with `argv`, the environment of this process plus `env`;
// throws std::runtime_error when it cannot be started.
ChildProcess spawn_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

// Reads the child's output until `pattern` matches it or `timeout` passes; returns the match
// (empty when the time passed or the output ended first).
std::smatch read_until(int fd, const std::regex& pattern, std::chrono::milliseconds timeout, std::string& out);

// Closes the child's pipes and waits up to 10 s for it to end, then kills it.
void end_child(ChildProcess& child);

// The whole standard output of a short-lived command and its exit status (-1: no normal exit).
int run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, std::string& out,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace velmora::e2e
