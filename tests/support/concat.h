// Builds test texts by appending their pieces to one string. g++ 12 at -O3
// takes the inserts that `"literal" + std::string(...)` compiles to for
// overlapping copies (false -Wrestrict warnings inside std::string), and the
// test script builds with warnings as errors; appending never inserts.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qv::testing {

inline std::string concat(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (std::string_view piece : pieces) out.append(piece);
  return out;
}

}  // namespace qv::testing
