/*
 * Walks a Windows program from its DOS header through the PE header and section table to the
 * resource tree, then reads the nested version blocks into a PeVersion. The helpers take their
 * input through Bytes at offsets into the whole file and answer nullopt for what doesn't fit,
 * which read_pe_version turns into an error sentence, or into a shorter string table once the
 * fixed version has been read. check_installer builds on that result and compares it with the
 * expected product and version.
 */
#include "update/pe_version.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "update/version.hpp"

namespace lumora::update {
namespace {

constexpr std::uint32_t kRtVersion = 16;
constexpr int kMaxDepth = 3;  // type, name, language

// Little-endian reads that never go past the end.
struct Bytes {
  std::string_view data;
  std::optional<std::uint32_t> u16(std::size_t at) const {
    // The first test keeps the subtraction from wrapping. With 10 bytes, offset 8 passes and 9
    // fails.
    if (at > data.size() || data.size() - at < 2) return std::nullopt;
    // Without the cast to uint8_t, a byte of 0x80 or more would be sign-extended where char is
    // signed and spoil the upper bits.
    return std::uint32_t(std::uint8_t(data[at])) | std::uint32_t(std::uint8_t(data[at + 1])) << 8;
  }
  std::optional<std::uint32_t> u32(std::size_t at) const {
    auto lo = u16(at), hi = u16(at + 2);
    if (!lo || !hi) return std::nullopt;
    return *lo | *hi << 16;
  }
};

// Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8.
std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// UTF-16LE, NUL-terminated from `at` up to `end`; the offset after the NUL. ASCII-range texts are
// all a version resource needs here; anything else becomes '?'.
std::optional<std::pair<std::string, std::size_t>> utf16_text(const Bytes& b, std::size_t at,
                                                              std::size_t end) {
  std::string out;
  for (std::size_t i = at; i + 2 <= end; i += 2) {
    auto c = b.u16(i);
    if (!c) return std::nullopt;
    if (*c == 0) return std::pair{out, i + 2};
    out += *c < 0x80 ? char(*c) : '?';
  }
  // Text that reaches `end` without a NUL is an error, not a shortened string.
  return std::nullopt;
}

// The positions are offsets in the whole file, not in the block, so they can go straight back into
// Bytes and read_block.
struct Block {
  std::size_t start = 0, end = 0;  // the whole block
  std::size_t value = 0;           // where its value starts (after key and padding)
  std::size_t value_length = 0;    // as the header says (bytes, or UTF-16 units for text)
  std::uint32_t type = 0;          // 1: text value
  std::string key;
  std::size_t children = 0;  // where its children start
};

// One version-resource block (wLength, wValueLength, wType, szKey, padding, value, children).
std::optional<Block> read_block(const Bytes& b, std::size_t at, std::size_t limit) {
  auto length = b.u16(at), value_length = b.u16(at + 2), type = b.u16(at + 4);
  // A length of at least 6 covers the three header fields and also makes loops over sibling blocks
  // advance. `limit` is the parent's end, so a child can't reach outside its parent.
  if (!length || !value_length || !type || *length < 6 || at + *length > limit) return std::nullopt;
  Block block{at, at + *length, 0, *value_length, *type, {}, 0};
  auto key = utf16_text(b, at + 6, block.end);
  if (!key) return std::nullopt;
  block.key = key->first;
  block.value = align4(key->second);
  // A text value of 6 units takes 12 bytes; a binary value's length is already in bytes.
  const std::size_t value_bytes = block.type == 1 ? block.value_length * 2 : block.value_length;
  if (block.value > block.end || block.end - block.value < value_bytes) return std::nullopt;
  // Rounding up may put this past `end` when there are no children; the callers' loops test for
  // room before they read.
  block.children = align4(block.value + value_bytes);
  return block;
}

// The first data entry under the resource tree's RT_VERSION type: offset and size in the file.
std::optional<std::pair<std::size_t, std::size_t>> version_entry(const Bytes& b,
                                                                 std::size_t rsrc_file,
                                                                 std::size_t rsrc_rva,
                                                                 std::size_t rsrc_size) {
  std::size_t dir = 0;  // offset in the section
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    // A directory has a 16-byte header, with its two entry counts at 12 and 14, followed by
    // entries of 8 bytes. Named and numbered entries form one run, so the counts are added.
    auto named = b.u16(rsrc_file + dir + 12), ids = b.u16(rsrc_file + dir + 14);
    if (!named || !ids) return std::nullopt;
    std::optional<std::uint32_t> next;
    for (std::uint32_t i = 0; i < *named + *ids; ++i) {
      const std::size_t entry = rsrc_file + dir + 16 + i * 8;
      auto id = b.u32(entry), offset = b.u32(entry + 4);
      if (!id || !offset) return std::nullopt;
      // At the top only RT_VERSION; below it, the first name and the first language.
      if (depth == 0 && (*id & 0x80000000u || *id != kRtVersion)) continue;
      next = *offset;
      break;
    }
    if (!next) return std::nullopt;
    // The high bit marks a subdirectory and the other 31 give its offset from the start of the
    // resources: 0x80000030 is a directory at 0x30.
    const bool subdirectory = *next & 0x80000000u;
    const std::size_t offset = *next & 0x7fffffffu;
    if (offset >= rsrc_size) return std::nullopt;
    if (depth < kMaxDepth - 1) {
      if (!subdirectory) return std::nullopt;
      dir = offset;
      continue;
    }
    if (subdirectory) return std::nullopt;
    // Unlike the offsets above, the data entry holds an RVA. With resources at RVA 0x5000, data at
    // 0x50A0 lies 0xA0 bytes after rsrc_file.
    auto data_rva = b.u32(rsrc_file + offset), size = b.u32(rsrc_file + offset + 4);
    if (!data_rva || !size || *data_rva < rsrc_rva || *data_rva - rsrc_rva > rsrc_size ||
        rsrc_size - (*data_rva - rsrc_rva) < *size) {
      return std::nullopt;
    }
    return std::pair{rsrc_file + (*data_rva - rsrc_rva), std::size_t{*size}};
  }
  return std::nullopt;
}

}  // namespace

std::expected<PeVersion, std::string> read_pe_version(std::string_view file) {
  const Bytes b{file};
  const auto unreadable =
      std::unexpected(std::string("the installer is not a readable Windows program"));
  // 64 bytes is the whole DOS header, including the PE header's offset at 0x3c.
  if (file.size() < 64 || file.substr(0, 2) != "MZ") return unreadable;
  auto pe = b.u32(0x3c);
  if (!pe || *pe > file.size() || file.size() - *pe < 24 ||
      file.substr(*pe, 4) != std::string_view("PE\0\0", 4)) {
    return unreadable;
  }
  auto sections = b.u16(*pe + 6), optional_size = b.u16(*pe + 20);
  auto magic = b.u16(*pe + 24);
  if (!sections || !optional_size || !magic) return unreadable;
  // The resource table is data directory 2: PE32 keeps the directories at 96, PE32+ at 112.
  const std::size_t directories = *pe + 24 + (*magic == 0x20b ? 112 : 96);
  auto rsrc_rva = b.u32(directories + 2 * 8);
  if (!rsrc_rva || *rsrc_rva == 0)
    return std::unexpected(std::string("the installer has no version resource"));
  // The section table follows the optional header, whose size varies; 24 is the PE signature and
  // the file header together.
  const std::size_t table = *pe + 24 + *optional_size;
  std::optional<std::pair<std::size_t, std::size_t>> rsrc;  // file offset, size
  for (std::uint32_t i = 0; i < *sections; ++i) {
    const std::size_t s = table + i * 40;
    auto virtual_size = b.u32(s + 8), rva = b.u32(s + 12), raw_size = b.u32(s + 16),
         raw = b.u32(s + 20);
    if (!virtual_size || !rva || !raw_size || !raw) return unreadable;
    // Raw data is padded and virtual size may exceed what is stored, so the smaller one counts:
    // 0x1234 virtual and 0x1400 raw give 0x1234. A virtual size of zero falls back to the raw
    // size.
    const std::uint32_t size = std::min(*virtual_size ? *virtual_size : *raw_size, *raw_size);
    if (*rsrc_rva >= *rva && *rsrc_rva - *rva < size) {
      if (*raw > file.size() || file.size() - *raw < size) return unreadable;
      rsrc =
          std::pair{std::size_t{*raw} + (*rsrc_rva - *rva), std::size_t{size - (*rsrc_rva - *rva)}};
      break;
    }
  }
  if (!rsrc) return unreadable;
  auto entry = version_entry(b, rsrc->first, *rsrc_rva, rsrc->second);
  if (!entry) return std::unexpected(std::string("the installer has no version resource"));

  const std::size_t limit = entry->first + entry->second;
  auto root = read_block(b, entry->first, limit);
  // 52 bytes is the size of VS_FIXEDFILEINFO, so the fields read below lie inside the value.
  if (!root || root->key != "VS_VERSION_INFO" || root->value_length < 52) {
    return std::unexpected(std::string("the installer's version resource is not readable"));
  }
  PeVersion out;
  auto signature = b.u32(root->value);
  auto ms = b.u32(root->value + 16), ls = b.u32(root->value + 20);  // dwProductVersionMS/LS
  if (!signature || *signature != 0xFEEF04BDu || !ms || !ls) {
    return std::unexpected(std::string("the installer's version resource is not readable"));
  }
  // High half first: ms 0x00010002 and ls 0x00030000 give 1.2.3.0.
  out.product = {std::uint16_t(*ms >> 16), std::uint16_t(*ms), std::uint16_t(*ls >> 16),
                 std::uint16_t(*ls)};
  for (std::size_t at = root->children; at + 6 <= root->end;) {
    auto child = read_block(b, at, root->end);
    // A malformed child ends the search without an error; the strings then stay empty and the
    // fixed version is still returned.
    if (!child) break;
    if (child->key == "StringFileInfo") {
      auto table_block = read_block(b, child->children, child->end);  // the first language
      if (table_block) {
        for (std::size_t s = table_block->children; s + 6 <= table_block->end;) {
          auto text = read_block(b, s, table_block->end);
          if (!text) break;
          // Empty values are left out, so check_installer sees them just like missing ones. If a
          // key repeats, emplace keeps the first.
          if (text->type == 1 && text->value_length > 0) {
            auto value = utf16_text(b, text->value, text->end);
            if (value) out.strings.emplace(text->key, value->first);
          }
          s = align4(text->end);
        }
      }
      break;
    }
    if (child->end <= at) break;
    at = align4(child->end);
  }
  return out;
}

std::expected<void, std::string> check_installer(std::string_view file, std::string_view product,
                                                 std::string_view version) {
  auto found = read_pe_version(file);
  if (!found) return std::unexpected(found.error());
  const auto text = [&](const char* key) {
    auto it = found->strings.find(key);
    return it == found->strings.end() ? std::string() : it->second;
  };
  bool same = text("ProductName") == product && text("ProductVersion") == version;
  // A pre-release, or a version parse_version can't read, is judged by the two strings alone. The
  // range tests matter because the casts drop high bits: 65537 would otherwise match a 1.
  if (auto v = parse_version(version); same && v && v->pre.empty()) {
    same = found->product == std::array<std::uint16_t, 4>{std::uint16_t(v->major),
                                                          std::uint16_t(v->minor),
                                                          std::uint16_t(v->patch), 0} &&
           v->major <= 0xffff && v->minor <= 0xffff && v->patch <= 0xffff;
  }
  if (!same) {
    return std::unexpected("the installer is not " + std::string(product) + " " +
                           std::string(version));
  }
  return {};
}

}  // namespace lumora::update
