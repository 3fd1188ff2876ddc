/*
 * Starts the fake Home Assistant as a python3 child with pipes on its standard input and output,
 * then reads the child's first output line for the port it serves on. Only the write end of the
 * child's input stays open in the object; the destructor closes it to tell the child to exit, then
 * reaps it.
 */
#include "fake_home_assistant.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

extern char** environ;

namespace tarvel::fakeha {

std::string FakeHomeAssistant::FixturePath(const std::string& name) {
  return std::string(TARVEL_FAKEHA_DIR) + "/" + name;
}

base::Result<std::unique_ptr<FakeHomeAssistant>> FakeHomeAssistant::Start(FakeOptions options) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return base::Error("fake home assistant: pipe failed");
  std::vector<std::string> args = {"/usr/bin/python3", FixturePath("fakeha.py"), "--token",
                                   options.token, "--version", options.version};
  if (!options.home.empty()) {
    args.push_back("--home");
    args.push_back(options.home);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child reads from in[0] and writes to out[1], and closes the parent's ends so that EOF can
  // reach it.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends, so a read on out[0] sees EOF once the child exits.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return base::Error(std::string("fake home assistant: spawn failed: ") + std::strerror(rc));
  }
  std::unique_ptr<FakeHomeAssistant> fake(new FakeHomeAssistant());
  fake->pid_ = pid;
  fake->stdin_ = in[1];
  fake->token_ = options.token;

  // The first line is "PORT <n>".
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  // For "PORT 8123", substr(5) gives "8123", so port_ is 8123.
  if (line.rfind("PORT ", 0) != 0) return base::Error("fake home assistant did not start: " + line);
  fake->port_ = std::stoi(line.substr(5));
  return fake;
}

FakeHomeAssistant::~FakeHomeAssistant() {
  if (stdin_ >= 0) close(stdin_);
  if (pid_ <= 0) return;
  // Polls 300 times at 10 ms, about 3 s, for a clean exit before SIGKILL.
  for (int i = 0; i < 300; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace tarvel::fakeha
