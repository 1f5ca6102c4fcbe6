#include "helper/auth/request_json.h"

#include <cstddef>
#include <cwchar>
#include <ios>
#include <iterator>
#include <string>
#include <type_traits>

// The lexer keeps the raw characters of the token it reads, for its error
// messages, in a std::vector of the input's character type, which takes no
// allocator of ours. Reading the text as RequestByte gives that vector a type
// whose std::allocator erases on release. Both specializations below are for
// this program's own type and are used by this file only.
enum class RequestByte : unsigned char {};

template <>
struct std::char_traits<RequestByte> {
  using char_type = RequestByte;
  using int_type = int;
  using off_type = std::streamoff;
  using pos_type = std::streampos;
  using state_type = std::mbstate_t;

  static constexpr bool eq(char_type a, char_type b) noexcept { return a == b; }
  static constexpr bool lt(char_type a, char_type b) noexcept { return a < b; }
  static constexpr char_type to_char_type(int_type c) noexcept {
    return static_cast<char_type>(static_cast<unsigned char>(c));
  }
  static constexpr int_type to_int_type(char_type c) noexcept {
    return static_cast<int_type>(static_cast<unsigned char>(c));
  }
  static constexpr bool eq_int_type(int_type a, int_type b) noexcept { return a == b; }
  static constexpr int_type eof() noexcept { return -1; }
  static constexpr int_type not_eof(int_type c) noexcept { return c == eof() ? 0 : c; }
};

template <>
struct std::allocator<RequestByte> {
  using value_type = RequestByte;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;

  constexpr allocator() noexcept = default;
  template <typename U>
  constexpr allocator(const std::allocator<U>&) noexcept {}

  RequestByte* allocate(std::size_t n) { return static_cast<RequestByte*>(::operator new(n)); }
  void deallocate(RequestByte* p, std::size_t n) noexcept {
    qv::foundation::eraseMemory(p, n);
    ::operator delete(p);
  }

  friend constexpr bool operator==(const allocator&, const allocator&) noexcept { return true; }
};

namespace {

// Walks the text's chars, handing each out as a RequestByte.
class RequestByteIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = RequestByte;
  using difference_type = std::ptrdiff_t;
  using pointer = const RequestByte*;
  using reference = RequestByte;

  RequestByteIterator() = default;
  explicit RequestByteIterator(const char* at) : at_(at) {}

  RequestByte operator*() const { return static_cast<RequestByte>(static_cast<unsigned char>(*at_)); }
  RequestByteIterator& operator++() {
    ++at_;
    return *this;
  }
  RequestByteIterator operator++(int) {
    RequestByteIterator before = *this;
    ++at_;
    return before;
  }
  friend bool operator==(const RequestByteIterator&, const RequestByteIterator&) = default;

 private:
  const char* at_ = nullptr;
};

}  // namespace

QVRequestJSON QVParseRequestJSON(std::string_view text) {
  return QVRequestJSON::parse(RequestByteIterator(text.data()),
                              RequestByteIterator(text.data() + text.size()), nullptr,
                              /*allow_exceptions=*/false);
}
