#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fputs("tarvel-plugin\n", stderr);
  return 2;
}
