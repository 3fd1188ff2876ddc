// Runs the built tarvel-plugin as a child process and collects what it wrote and how it
// ended. Standard output and standard error go to files in a fresh temporary directory,
// so they are kept apart exactly.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tarvel::testing {

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
};

// A temporary directory removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarvel-cli-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Variables set (or, with nullopt, removed) on top of this process's environment.
using Env = std::map<std::string, std::optional<std::string>>;

// Runs argv (argv[0] a path) and collects its output. before_exec runs in the child just
// before the program starts (to lower a limit, say).
inline Outcome RunProgram(const std::vector<std::string>& argv_s, const Env& env = {},
                          const std::function<void()>& before_exec = {}) {
  TempDir dir;
  const std::string out_path = (dir.path() / "stdout").string();
  const std::string err_path = (dir.path() / "stderr").string();
  std::vector<std::string> copy = argv_s;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (const auto& [k, v] : env) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
    if (before_exec) before_exec();
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  Outcome o;
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  o.out = ReadFile(out_path);
  o.err = ReadFile(err_path);
  return o;
}

// Runs the built tarvel-plugin with args.
inline Outcome RunTool(const std::vector<std::string>& args, const Env& env = {},
                       const std::function<void()>& before_exec = {}) {
  std::vector<std::string> argv = {TARVEL_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, env, before_exec);
}

}  // namespace tarvel::testing
