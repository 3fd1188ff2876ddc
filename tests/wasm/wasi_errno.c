// A WASI command built with clang for wasm32-wasi that checks the errno wasi-libc's
// calls leave on the standard descriptors, which are open but are neither sockets nor
// files nor directories, and on descriptor 42, which is not open. Each check prints
// "ok NAME" or "FAIL NAME: errno X, want Y" to standard error; the exit status is the
// number of failures.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int failures;

// rc is the call's result: -1 with errno set, or anything else for success.
static void expect(const char* name, long rc, int want) {
  int got = rc == -1 ? errno : 0;
  if (got == want) {
    fprintf(stderr, "ok %s\n", name);
  } else {
    fprintf(stderr, "FAIL %s: errno %d (%s), want %d (%s)\n", name, got, strerror(got), want, strerror(want));
    ++failures;
  }
}

// For the calls that return an error number instead of setting errno.
static void expect_ret(const char* name, int ret, int want) {
  errno = ret;
  expect(name, ret == 0 ? 0 : -1, want);
}

int main(void) {
  char byte = 'x';
  expect("shutdown(STDOUT_FILENO)", shutdown(STDOUT_FILENO, SHUT_RDWR), ENOTSOCK);
  expect("shutdown(42)", shutdown(42, SHUT_RDWR), EBADF);
  expect("shutdown(STDIN_FILENO, SHUT_RD)", shutdown(STDIN_FILENO, SHUT_RD), ENOTSOCK);
  expect("send(STDOUT_FILENO)", send(STDOUT_FILENO, &byte, 1, 0), ENOTSOCK);
  expect("recv(STDIN_FILENO)", recv(STDIN_FILENO, &byte, 1, 0), ENOTSOCK);
  expect("accept(STDERR_FILENO)", accept(STDERR_FILENO, NULL, NULL), ENOTSOCK);
  expect("recv(42)", recv(42, &byte, 1, 0), EBADF);

  expect("lseek(STDIN_FILENO)", lseek(STDIN_FILENO, 0, SEEK_CUR), ESPIPE);
  expect("lseek(STDOUT_FILENO)", lseek(STDOUT_FILENO, 0, SEEK_END), ESPIPE);
  expect("lseek(42)", lseek(42, 0, SEEK_CUR), EBADF);
  expect("pread(STDIN_FILENO)", pread(STDIN_FILENO, &byte, 1, 0), ESPIPE);
  expect("read(STDOUT_FILENO)", read(STDOUT_FILENO, &byte, 1), EBADF);
  expect("write(STDIN_FILENO)", write(STDIN_FILENO, &byte, 1), EBADF);
  expect("read(STDIN_FILENO) at end", read(STDIN_FILENO, &byte, 1), 0);
  expect("fsync(STDOUT_FILENO)", fsync(STDOUT_FILENO), EINVAL);
  expect("ftruncate(STDOUT_FILENO)", ftruncate(STDOUT_FILENO, 0), EINVAL);
  expect_ret("posix_fallocate(STDOUT_FILENO)", posix_fallocate(STDOUT_FILENO, 0, 1), ENODEV);
  expect("openat(STDOUT_FILENO)", openat(STDOUT_FILENO, "x", O_RDONLY), ENOTDIR);
  expect("openat(42)", openat(42, "x", O_RDONLY), EBADF);
  errno = 0;
  expect("fdopendir(STDOUT_FILENO)", fdopendir(STDOUT_FILENO) ? 0 : -1, ENOTDIR);
  expect("fcntl(STDOUT_FILENO, F_SETFL, unchanged)",
         fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL)), 0);

  struct pollfd fds[2] = {{STDOUT_FILENO, POLLOUT, 0}, {42, POLLIN, 0}};
  int ready = poll(fds, 2, 1000);
  expect("poll", ready == 2 ? 0 : -1, 0);
  expect("poll(STDOUT_FILENO) writable", fds[0].revents == POLLOUT ? 0 : (errno = EIO, -1), 0);
  expect("poll(42) invalid", fds[1].revents == POLLNVAL ? 0 : (errno = EIO, -1), 0);

  // Closing standard output succeeds and leaves its descriptor empty.
  expect("fclose(stdout)", fclose(stdout) == 0 ? 0 : -1, 0);
  expect("write(STDOUT_FILENO) after close", write(STDOUT_FILENO, &byte, 1), EBADF);
  expect("close(STDOUT_FILENO) again", close(STDOUT_FILENO), EBADF);
  expect("shutdown(STDOUT_FILENO) after close", shutdown(STDOUT_FILENO, SHUT_RDWR), EBADF);
  return failures;
}
