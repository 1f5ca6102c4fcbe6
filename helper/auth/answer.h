// The answer of the coordinators and sessions: a result object for the panel,
// or an error code that the dispatcher sends with SendError.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

struct QVAnswer {
  nlohmann::json result;  // meaningful only when error is empty
  std::string error;

  static QVAnswer Result(nlohmann::json value) { return {std::move(value), {}}; }
  static QVAnswer Error(std::string code) { return {nullptr, std::move(code)}; }
  bool ok() const { return error.empty(); }
};
