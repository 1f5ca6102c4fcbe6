/*
 * Walks the value with an explicit stack of pointers, zeroing each string's bytes in place and
 * stacking every array element and member value; object keys are never pushed, so they are never
 * wiped.
 */
#include "helper/exchange/contract/wipe_strings.h"

#include "helper/exchange/foundation.h"

#include <vector>

void WipeStrings(nlohmann::json& value) {
  // Iterative: a request may nest thousands of levels deep.
  std::vector<nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    nlohmann::json* item = pending.back();
    pending.pop_back();
    if (item->is_string()) {
      auto& text = item->get_ref<std::string&>();
      qv::foundation::eraseMemory(text.data(), text.size());
    } else if (item->is_structured()) {
      for (nlohmann::json& child : *item) pending.push_back(&child);
    }
  }
}
