// Wiping the strings of a parsed JSON value, for values that may carry a secret
// (panel requests, the stored installation context).
#pragma once

#include <nlohmann/json.hpp>

// Overwrites every string value inside `value` with zeros, keeping each length, before
// the value is dropped. Object keys are left as they are.
void WipeStrings(nlohmann::json& value);
