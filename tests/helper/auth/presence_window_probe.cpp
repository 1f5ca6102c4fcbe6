// Shows the authorization window as the helper does, on the process's run
// loop, for the accessibility check under Xvfb. Arguments: display code,
// timeout in seconds, language. Lines on standard input act on it from
// another thread, the way a connection thread does: "confirm" (the panel
// confirmed the code) and "cancel". Prints "presented 0|1" and then
// "result <RESULT>".
#include "helper/auth/presence.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DISPLAY_CODE SECONDS LANGUAGE\n", argv[0]);
    return 2;
  }
  const std::string code = argv[1];
  const double seconds = std::strtod(argv[2], nullptr);
  const std::string language = argv[3];

  qv::platform::RunLoop& loop = qv::platform::RunLoop::Main();
  qv::platform::SetAccessoryApplication(loop);
  std::shared_ptr<QVPairingPresence> presence = QVCreatePairingPresence();

  std::thread input([presence] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "confirm") presence->pairingCodeConfirmed();
      if (line == "cancel") presence->cancel();
    }
  });
  input.detach();

  presence->presentCode(
      code, seconds, language,
      [](bool visible) {
        std::printf("presented %d\n", visible ? 1 : 0);
        std::fflush(stdout);
      },
      [&loop](const std::string& result) {
        std::printf("result %s\n", result.c_str());
        std::fflush(stdout);
        loop.Stop();
      });
  loop.Run();
  return 0;
}
