// A small program to sign and run: it waits until its standard input ends, so that a
// test can check it while it runs and then end it by closing the pipe.
#include <unistd.h>

int main() {
  char buffer[64];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
