// Self-wiping buffers for secret bytes, wiping and constant-time comparison.
// They sit below every other layer: the platform layers, the helper and the
// engine all keep their secrets in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qv::foundation {

// Writes zeros over [data, data + length) with writes the optimiser keeps.
void eraseMemory(void* data, std::size_t length);

// Equality over exactly `length` bytes with no early exit.
[[nodiscard]] bool secureEqual(const void* a, const void* b, std::size_t length);

class SensitiveBuffer {
 public:
  virtual ~SensitiveBuffer() = default;
  virtual const std::uint8_t* data() const = 0;
  virtual std::uint64_t size() const = 0;

  std::span<const std::uint8_t> bytes() const {
    return {data(), static_cast<std::size_t>(size())};
  }

 protected:
  SensitiveBuffer() = default;
  SensitiveBuffer(const SensitiveBuffer&) = default;
  SensitiveBuffer& operator=(const SensitiveBuffer&) = default;
};

// Owns one heap buffer, zero-filled when made, wiped before release. Move-only.
class Secret final : public SensitiveBuffer {
 public:
  Secret() = default;
  explicit Secret(std::uint64_t size);
  // Throws std::invalid_argument("SECRET_INPUT_INVALID") for a null source with size > 0.
  Secret(const void* source, std::uint64_t size);
  explicit Secret(std::span<const std::uint8_t> source) : Secret(source.data(), source.size()) {}
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() override;

  const std::uint8_t* data() const override { return buffer_; }
  std::uint64_t size() const override { return size_; }
  std::uint8_t* mutableData() { return buffer_; }

 private:
  void release() noexcept;

  std::uint8_t* buffer_ = nullptr;
  std::uint64_t size_ = 0;
};

}  // namespace qv::foundation
