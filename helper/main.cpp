/*
 * Process entry point that hands its arguments to QVHelperMain.
 */
#include "helper/server/startup.h"

int main(int argc, char** argv) { return QVHelperMain(argc, argv); }
