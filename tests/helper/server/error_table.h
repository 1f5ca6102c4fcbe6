// The error descriptors the panel localises, written out independently of the
// helper's own table so that a slip in either shows.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace qv::test {

// One expected descriptor: the code, its category (protocol, helper, store or device), whether the
// panel may retry, and the localisation key.
struct ErrorRow {
  const char* code;
  const char* category;
  bool retryable;
  const char* messageKey;
};

// The table is built once, on the first call, and returned by reference. Three configuration codes
// share one message key, and the retryable flag varies within the protocol, helper and store
// categories, so neither field follows from the other.
inline const std::vector<ErrorRow>& ErrorRows() {
  static const std::vector<ErrorRow> rows = {
      {"COMMAND_NOT_ALLOWED", "protocol", false, "helper.commandNotAllowed"},
      {"PAYLOAD_TOO_LARGE", "protocol", false, "helper.payloadTooLarge"},
      {"PROTOCOL_UNSUPPORTED", "protocol", false, "helper.protocolUnsupported"},
      {"REQUEST_ID_DUPLICATE", "protocol", false, "helper.requestIdDuplicate"},
      {"REQUEST_INVALID", "protocol", false, "helper.requestInvalid"},
      {"SEQUENCE_INVALID", "protocol", false, "helper.sequenceInvalid"},
      {"SESSION_INVALID", "protocol", false, "helper.sessionInvalid"},
      {"HELLO_REQUIRED", "protocol", true, "helper.helloRequired"},
      {"RATE_LIMITED", "protocol", true, "helper.rateLimited"},
      {"INTERNAL_HELPER_ERROR", "helper", true, "helper.internalError"},
      {"LOCAL_AUTH_FAILED", "helper", true, "localauth.errors.localAuthFailed"},
      {"LOCAL_AUTH_RATE_LIMITED", "helper", true, "localauth.errors.localAuthRateLimited"},
      {"LOCAL_AUTH_REQUIRED", "helper", true, "localauth.errors.localAuthRequired"},
      {"LOCAL_PAIRING_CODE_INVALID", "helper", true, "localauth.errors.localPairingCodeInvalid"},
      {"LOCAL_PAIRING_PENDING", "helper", true, "localauth.errors.localPairingPending"},
      {"LOCAL_PAIRING_RATE_LIMITED", "helper", true, "localauth.errors.localPairingRateLimited"},
      {"LOCAL_PAIRING_CANCELLED", "helper", false, "localauth.errors.localPairingCancelled"},
      {"LOCAL_PAIRING_EXPIRED", "helper", false, "localauth.errors.localPairingExpired"},
      {"LOCAL_PAIRING_FAILED", "helper", false, "localauth.errors.localPairingFailed"},
      {"LOCAL_PAIRING_REQUIRED", "helper", false, "localauth.errors.localPairingRequired"},
      {"LOCAL_AUTH_STORAGE_INVALID", "store", false, "localauth.errors.localAuthStorageInvalid"},
      {"LOCAL_AUTH_STORAGE_UNAVAILABLE", "store", true,
       "localauth.errors.localAuthStorageUnavailable"},
      {"CONFIGURATION_OFFLINE", "helper", false, "configurationV1.operationFailed"},
      {"CONFIGURATION_UNAVAILABLE", "helper", false, "configurationV1.operationFailed"},
      {"CONTEXT_CHANGED", "helper", false, "configurationV1.operationFailed"},
      {"INVALID_SERVER_RESPONSE", "helper", false, "broker.invalidServerResponse"},
      {"SECURE_STORE_MISSING", "store", false, "store.missing"},
      {"SECURE_STORE_CORRUPT", "store", false, "store.corrupt"},
      {"SECURE_STORE_UNAVAILABLE", "store", true, "store.unavailable"},
      {"DEVICE_ID_UNAVAILABLE", "device", true, "helper.deviceIdUnavailable"},
  };
  // 30 rows, the count the descriptor test asserts.
  return rows;
}

// Finds the row by a linear scan. A code not in the table keeps its own text but gets the fallback
// the helper gives unknown codes: category helper, retryable true and the internal-error key.
inline nlohmann::json ExpectedErrorObject(const std::string& code) {
  for (const ErrorRow& row : ErrorRows()) {
    if (code == row.code) {
      return {{"code", code}, {"category", row.category}, {"retryable", row.retryable},
              {"message_key", row.messageKey}};
    }
  }
  return {{"code", code}, {"category", "helper"}, {"retryable", true},
          {"message_key", "helper.internalError"}};
}

}  // namespace qv::test
