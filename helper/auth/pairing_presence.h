// What the pairing coordinator needs from the authorization window: show a
// code, report whether it became visible and how it ended, withdraw it, and
// enable its authorize button once the panel has confirmed the code.
//
// Called from connection threads. The callbacks may run on any thread (the
// main thread for the real window) and take the coordinator's lock there, so
// an implementation never calls them while holding a lock of its own; cancel
// and pairingCodeConfirmed are called under the coordinator's lock and only
// take the presence's own lock briefly.
#pragma once

#include <functional>
#include <optional>
#include <string>

class QVPairingPresence {
 public:
  virtual ~QVPairingPresence() = default;

  // Schedules a presentation and returns at once. `presented` reports once
  // whether the window became visible; `result` reports once how it ended:
  // "APPROVED", "CANCELLED", "EXPIRED" or "ERROR". Without a language (nullopt)
  // the window uses its default texts; the coordinator passes one only when
  // offersLanguage() is true.
  virtual void presentCode(const std::string& displayCode, double timeoutSeconds,
                           const std::optional<std::string>& language,
                           std::function<void(bool)> presented,
                           std::function<void(const std::string&)> result) = 0;
  // Whether presentCode honours a language.
  virtual bool offersLanguage() const { return true; }
  // Withdraws the current presentation and every one scheduled so far.
  virtual void cancel() = 0;
  // Enables the authorize button of the current presentation; a presence
  // without one ignores it.
  virtual void pairingCodeConfirmed() {}
};
