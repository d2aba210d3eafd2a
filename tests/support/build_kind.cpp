/*
 * Tells whether the program under test is statically linked by walking the program headers of its
 * 64-bit ELF file.
 */
#include "build_kind.hpp"

#include <elf.h>

#include <fstream>

bool program_is_static() {
  // No program header asks for an interpreter, the dynamic loader.
  std::ifstream file(RACE_START_BINARY, std::ios::binary);
  Elf64_Ehdr header{};
  file.read(reinterpret_cast<char*>(&header), sizeof header);
  for (int i = 0; file && i < header.e_phnum; ++i) {
    Elf64_Phdr program_header{};
    file.seekg(static_cast<std::streamoff>(header.e_phoff +
                                           i * sizeof program_header));
    file.read(reinterpret_cast<char*>(&program_header), sizeof program_header);
    if (program_header.p_type == PT_INTERP) return false;
  }
  // A failed open or short read ends the loop and gives false here, so an unreadable file doesn't
  // count as static.
  return static_cast<bool>(file);
}
