// Reads the stored server replies of tests/support/replies (and their MANIFEST). The
// target that includes this defines QV_REPLIES_DIR as that folder. No test framework:
// the benchmarks read the replies too.
#pragma once

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#ifndef QV_REPLIES_DIR
#error "QV_REPLIES_DIR must name the folder of the stored replies"
#endif

namespace qv::test_support {

// The file's bytes as stored. A file that cannot be read throws rather than reading as
// empty, which some callers would take for a reply like any other.
inline std::string ReadReply(const std::string& name) {
  const std::string path = std::string(QV_REPLIES_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open stored reply " + path);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw std::runtime_error("cannot read stored reply " + path);
  return text;
}

}  // namespace qv::test_support
