// tarvel-plugin: the developer tool for Tarvel plugins. When the plugin runtime starts
// this program again as a plugin's child process, the child mode takes over first and
// never returns; otherwise the first argument is a command word.
#include <string>
#include <vector>

#include "cmd/tarvel-plugin/entry.h"
#include "plugins/exec_child.h"

int main(int argc, char** argv) {
  tarvel::plugins::MaybeLaunch(argc, argv);
  return tarvel::cmd::Main(std::vector<std::string>(argv + 1, argv + argc));
}
