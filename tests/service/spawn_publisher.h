// Starts the program as a child process with exactly `env` as its environment, its standard output and
// error on pipes whose read ends are returned (the write ends are closed here).
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace velmora::service_test {

struct SpawnedPublisher {
  pid_t pid = 0;
  int out = -1, err = -1;
};

inline SpawnedPublisher spawn_publisher(const std::vector<std::string>& env) {
  int out[2], err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(VELMORA_PUBLISHER_PATH), nullptr};
  SpawnedPublisher spawned;
  EXPECT_EQ(posix_spawn(&spawned.pid, VELMORA_PUBLISHER_PATH, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  spawned.out = out[0];
  spawned.err = err[0];
  return spawned;
}

}  // namespace velmora::service_test
