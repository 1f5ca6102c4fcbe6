// The server's reply through the whole contract, for the installation of the stored
// test replies. An accepted reply must give the same public reply when its compact
// form is read again, and the public reply must survive the platform bridge
// unchanged; the target aborts otherwise.
#include "helper/exchange/contract/configuration.h"

#include "tests/support/stored_installation.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

const nlohmann::json& context() {
  static const nlohmann::json value = qv::test_support::StoredContext();
  return value;
}

const nlohmann::json& request() {
  static const nlohmann::json value = qv::test_support::PanelRequest();
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string code;
  const auto reply = QVConfigurationReply(false, 200, text, context(), request(), &code);
  if (reply.has_value() == !code.empty()) std::abort();  // exactly one of a reply and a code
  if (!reply) return 0;

  const std::string canonical = qv::v2::stringify(qv::configuration::parseReply(text));
  if (canonical.size() <= 8192) {
    std::string againCode;
    const auto again = QVConfigurationReply(false, 200, canonical, context(), request(), &againCode);
    if (!again || *again != *reply) std::abort();
  }
  // The public reply as the platform holds it reads back to the same compact text.
  const std::string publicText = qv::v2::stringify(qv::configuration::parseReply(reply->dump()));
  if (nlohmann::json::parse(publicText) != *reply) std::abort();
  if (publicText.size() > 7500) std::abort();
  return 0;
}
