// A WASI command built with clang for wasm32-wasi: prints, reads its environment and
// arguments, sleeps one second, reads random bytes and exits with the status that
// EXIT_STATUS names. NO_SLEEP skips the sleep.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* greeting = getenv("GREETING");
  printf("greeting=%s argc=%d argv1=%s\n", greeting ? greeting : "(none)", argc, argc > 1 ? argv[1] : "");
  fprintf(stderr, "to stderr\n");

  struct timespec before, after, nap = {1, 0};
  clock_gettime(CLOCK_MONOTONIC, &before);
  if (!getenv("NO_SLEEP")) nanosleep(&nap, NULL);
  clock_gettime(CLOCK_MONOTONIC, &after);
  long long ms = (after.tv_sec - before.tv_sec) * 1000LL + (after.tv_nsec - before.tv_nsec) / 1000000;
  printf("slept=%lld\n", ms);

  unsigned char buf[16];
  if (getentropy(buf, sizeof buf) != 0) return 99;
  printf("random=");
  for (size_t i = 0; i < sizeof buf; ++i) printf("%02x", buf[i]);
  printf("\n");
  printf("wall=%lld\n", (long long)time(NULL));
  fflush(stdout);

  const char* status = getenv("EXIT_STATUS");
  return status ? atoi(status) : 0;
}
