// The Windows install step's two guards, apart so the wine lane can check them: the private
// folder's owner-only access list, and the installer held unchangeable until it has started.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <utility>

#include "update/updater.hpp"

namespace lumora::update {

// A file handle, closed when it goes.
class HeldFile {
 public:
  HeldFile() = default;
  explicit HeldFile(HANDLE handle) : handle_(handle) {}
  HeldFile(HeldFile&& other) noexcept
      : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  HeldFile& operator=(HeldFile&&) = delete;
  ~HeldFile() { close(); }
  void close() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE));
  }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Writes `bytes` to the new file `file`, then keeps it open for reading while letting others only
// read it: as long as the result lives nobody can write, rename or delete the file. `read_back`
// gets the bytes as they are on disk through that handle, for the check before it is started.
Result<HeldFile> write_and_hold(const std::filesystem::path& file, const std::string& bytes,
                                std::string& read_back);

}  // namespace lumora::update
