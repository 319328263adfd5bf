// SPDX-License-Identifier: Apache-2.0
// Byte buffers for secrets.
//
// SecretBytes owns its storage and wipes it with OPENSSL_cleanse (a wipe the
// optimiser cannot remove) when destroyed, moved from or cleared. Wipe()
// overwrites any byte range in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrik::base {

// Overwrites every byte of the range with zero, in place.
void Wipe(void* data, size_t size);
inline void Wipe(std::string& bytes) { Wipe(bytes.data(), bytes.size()); }

// Overwrites the stack below the caller's frame, where finished calls may
// have left copies of secrets: OpenSSL's X25519 key import and arithmetic
// keep the private key in stack temporaries that they do not wipe. Called
// before every wait of the agent, so that a sleeping process holds no such
// copy; its whole pages then go back to the kernel.
void ScrubStack();

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size) : bytes_(size, '\0') {}
  explicit SecretBytes(std::string_view bytes) : bytes_(bytes) {}
  // Takes the string's storage over; the caller's string is left empty.
  static SecretBytes Adopt(std::string&& bytes);
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { Clear(); }

  uint8_t* data() { return reinterpret_cast<uint8_t*>(bytes_.data()); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(bytes_.data()); }
  char* chars() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::string_view view() const { return bytes_; }
  // Wipes the content in place (the size stays).
  void Wipe();
  // Wipes and empties the buffer.
  void Clear();
  // Resizes; bytes dropped by shrinking are wiped. Growing may reallocate,
  // so the old storage is wiped first.
  void Resize(size_t size);

 private:
  std::string bytes_;
};

}  // namespace tavrik::base
