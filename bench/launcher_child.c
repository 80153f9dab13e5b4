/* A tiny program for the launcher benchmark: exits at once, or writes N bytes to fd 1 or 2. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char block[1 << 20];

int main(int argc, char** argv) {
  if (argc < 3) return 0;
  const int fd = strcmp(argv[1], "err") == 0 ? 2 : 1;
  unsigned long long left = strtoull(argv[2], NULL, 10);
  memset(block, 'x', sizeof block);
  while (left > 0) {
    const size_t chunk = left < sizeof block ? (size_t)left : sizeof block;
    const ssize_t n = write(fd, block, chunk);
    if (n <= 0) return 1;
    left -= (unsigned long long)n;
  }
  return 0;
}
