// How the pairing coordinator shows the pairing code to the person at the
// machine and learns their decision. Callable from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

class QVPairingPresence {
 public:
  virtual ~QVPairingPresence();

  // Schedules a presentation of the code and returns at once. presented
  // reports whether the code became visible; result reports the end:
  // "APPROVED", "CANCELLED", "EXPIRED" or "ERROR".
  virtual void presentCode(const std::string& displayCode, double timeoutSeconds,
                           const std::optional<std::string>& language,
                           std::function<void(bool)> presented,
                           std::function<void(const std::string&)> result) = 0;
  // Whether presentCode honours its language argument.
  virtual bool offersLanguage() const { return true; }
  virtual void cancel() = 0;
  virtual void pairingCodeConfirmed() {}
};
