// Prints the CLOCK_MONOTONIC time at which it started, in nanoseconds, on one line.
#include <time.h>
#include <unistd.h>

int main(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Built statically and kept free of stdio so that exec and start-up add as
  // little as possible between the launcher's spawn and this reading.
  char text[32];
  char *end = text + sizeof text;
  char *p = end;
  *--p = '\n';
  unsigned long long ns = (unsigned long long)now.tv_sec * 1000000000ull + (unsigned long long)now.tv_nsec;
  do {
    *--p = (char)('0' + ns % 10);
    ns /= 10;
  } while (ns != 0);
  return write(1, p, (size_t)(end - p)) == end - p ? 0 : 1;
}
