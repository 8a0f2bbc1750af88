// File names are UTF-8 text in the core. These two are the only crossings between that text and
// the file system's own form (bytes on POSIX, UTF-16 on Windows); appending a std::string to a
// path directly would read it in the system's ANSI code page on Windows.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lumora::sys {

// The path named by UTF-8 text. On POSIX the bytes are kept as they are; where file names are
// UTF-16, text that is not valid UTF-8 gives an empty path.
std::filesystem::path path_from_utf8(std::string_view utf8);

// The path as UTF-8 text; empty where the system's name cannot be written as UTF-8 (a lone
// surrogate in a Windows name). On POSIX the bytes are kept as they are.
std::string utf8_of(const std::filesystem::path& path);

}  // namespace lumora::sys
