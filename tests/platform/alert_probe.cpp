// Shows one GTK alert laid out like the authorization window and prints how
// it ended, for the accessibility check that reads and presses it under Xvfb.
// A line "confirm" on standard input enables the second button from another
// thread, the way a connection thread reaches the window.
#include "platform/ui/alert.h"
#include "platform/ui/run_loop.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

using namespace qv::platform;

int main() {
  RunLoop& loop = RunLoop::Main();
  SetAccessoryApplication();
  Button* authorize = nullptr;

  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line != "confirm") continue;
      loop.PerformBlock(RunLoopMode::Default | RunLoopMode::ModalPanel, [&] {
        if (authorize != nullptr) authorize->SetEnabled(true);
        std::printf("enabled\n");
        std::fflush(stdout);
      });
      loop.WakeUp();
    }
  });
  input.detach();

  loop.MainQueue().Async([&] {
    Alert alert;
    alert.SetMessageText("QV TALVERN");
    alert.SetInformativeText("Enter this code.\n\nABCD-EFGH");
    alert.SetAlertStyle(AlertStyle::Informational);
    alert.AddButton("Cancel").SetKeyEquivalent("\r");
    authorize = &alert.AddButton("Authorize");
    authorize->SetKeyEquivalent("");
    authorize->SetEnabled(false);
    alert.GetWindow().SetTitle("QV TALVERN");
    alert.GetWindow().SetClosable(true);
    KeyDownMonitor monitor = KeyDownMonitor::Add([&](const KeyEvent& event) {
      if (event.key_code != kKeyCodeEscape) return false;
      loop.StopModal(kAlertFirstButtonReturn);
      alert.GetWindow().OrderOut();
      return true;
    });
    ActivateApplication();
    alert.GetWindow().MakeKeyAndOrderFront();
    std::printf("visible %d\n", alert.GetWindow().IsVisible() ? 1 : 0);
    std::fflush(stdout);
    int code = alert.RunModal();
    authorize = nullptr;
    std::printf("result %d\n", code);
    std::fflush(stdout);
    loop.Stop();
  });
  loop.Run();
  return 0;
}
