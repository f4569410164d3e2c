/*
 * Lists the names a 64-bit ELF file exports, taken from its dynamic symbol table. The file is
 * loaded whole, and headers and symbols are copied out after a range check, so a truncated or
 * foreign file gives a shorter or empty set.
 */
#include "testing/elf_exports.h"

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sorv::testing {

std::set<std::string> DynamicExports(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Written without offset + size, which could wrap. With 100 bytes of data, offset 90 and size 20
  // fail because 20 > 10.
  auto fits = [&](uint64_t offset, uint64_t size) { return offset <= data.size() && size <= data.size() - offset; };
  std::set<std::string> names;
  Elf64_Ehdr header;
  if (!fits(0, sizeof header)) return names;
  std::memcpy(&header, data.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr))
    return names;
  auto section = [&](uint64_t index, Elf64_Shdr* out) {
    if (index >= header.e_shnum || header.e_shoff > UINT64_MAX - index * sizeof(Elf64_Shdr)) return false;
    const uint64_t offset = header.e_shoff + index * sizeof(Elf64_Shdr);
    if (!fits(offset, sizeof *out)) return false;
    std::memcpy(out, data.data() + offset, sizeof *out);
    return true;
  };
  for (uint64_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr symbols, strings;
    // For a dynamic symbol section, sh_link is the index of the section holding its names.
    if (!section(i, &symbols) || symbols.sh_type != SHT_DYNSYM || !section(symbols.sh_link, &strings) ||
        !fits(symbols.sh_offset, symbols.sh_size) || !fits(strings.sh_offset, strings.sh_size))
      continue;
    for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= symbols.sh_size; at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, data.data() + symbols.sh_offset + at, sizeof symbol);
      const int binding = ELF64_ST_BIND(symbol.st_info);
      // Undefined symbols are imports, and local ones are not visible to other modules.
      if (symbol.st_shndx == SHN_UNDEF || symbol.st_name >= strings.sh_size ||
          (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE))
        continue;
      const char* name = data.data() + strings.sh_offset + symbol.st_name;
      // The length is bounded by the string table, in case the last name has no terminator.
      std::string text(name, strnlen(name, strings.sh_size - symbol.st_name));
      // The linker makes these symbols to mark section bounds.
      if (text.starts_with("__start_") || text.starts_with("__stop_")) continue;
      names.insert(std::move(text));
    }
  }
  return names;
}

}  // namespace sorv::testing
