// QV TALVERN Launcher. Arguments are ignored.
#include "launcher/launcher.h"

int main() { return qv::launcher::Run(); }
