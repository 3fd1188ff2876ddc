// A WebAssembly plugin of the hub's tests, built with clang for wasm32-wasi: prints its
// environment, how long a nanosleep of one second took and whether getentropy gave 16
// bytes, then exits with the code its plugin id ends in (demo.plugins.c3 exits with 3).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

int main(void) {
  printf("begin\n");
  for (char** e = environ; *e != NULL; e++) printf("env %s\n", *e);

  struct timespec before, after, second = {1, 0};
  clock_gettime(CLOCK_MONOTONIC, &before);
  int slept = nanosleep(&second, NULL);
  clock_gettime(CLOCK_MONOTONIC, &after);
  long ms = (after.tv_sec - before.tv_sec) * 1000 + (after.tv_nsec - before.tv_nsec) / 1000000;
  printf("nanosleep %d slept %ld ms\n", slept, ms);

  unsigned char random[16] = {0}, zero[16] = {0};
  int got = getentropy(random, sizeof random);
  printf("getentropy %s\n", got != 0 ? strerror(errno) : memcmp(random, zero, 16) != 0 ? "ok" : "zeros");

  const char* id = getenv("TARVEL_PLUGIN_ID");
  int code = id != NULL && *id != '\0' ? id[strlen(id) - 1] - '0' : 1;
  printf("exit %d\n", code);
  fflush(stdout);
  exit(code);
}
