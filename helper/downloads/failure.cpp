/*
 * Defines the exported domain name that Failure::name returns for every download failure.
 */
#include "helper/downloads/failure.h"

extern "C" __attribute__((visibility("default"))) const char QVInstallerDownloadErrorDomain[] =
    "QVInstallerDownloadV1";
