/* A caller written in C: the exported function's header and linkage must serve it.
 * The record is refused before any file or tool is touched, so this runs anywhere. */
#include "helper/downloads/verify/exported.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
  char* failure = NULL;
  char* result = QVVerifyInstallerPKG("file:///nonexistent.pkg", "{\"kind\":\"macos_dmg\"}", &failure);
  const int ok = result == NULL && failure != NULL && strcmp(failure, "INVALID_OFFER") == 0;
  if (!ok) fprintf(stderr, "unexpected answer: %s / %s\n", result ? result : "NULL", failure ? failure : "NULL");
  free(result);
  free(failure);
  return ok ? 0 : 1;
}
