// The module exports the plain C names the host looks up, and nothing else.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// Each exported name with its kind and, for data, its size in bytes.
struct Exported {
  // The STT_ value kept in the low four bits of a symbol's st_info.
  unsigned type;
  // Zero for functions, where it is not compared.
  uint64_t size;
};
// Compared with the module in both directions, so adding or removing an export means editing this
// table. The first data entry must measure 18 * 32 = 576 bytes.
const std::map<std::string, Exported> kExported = {
    {"main_new", {STT_FUNC, 0}},
    {"FilterMain", {STT_FUNC, 0}},
    {"Render", {STT_FUNC, 0}},
    {"PluginDataEntryFunction", {STT_FUNC, 0}},
    {"KXSU_AcquireSuite", {STT_FUNC, 0}},
    {"KXSU_ReleaseSuite", {STT_FUNC, 0}},
    {"TLVK_Spallow_G_ztab", {STT_OBJECT, 18 * 32}},
    {"TLVK_Spallow_G_zhdr", {STT_OBJECT, 32}},
    {"TLVK_Spallow_G_zref", {STT_OBJECT, 8}},
};

// Reads the bytes unchanged. A file that cannot be opened gives an empty vector, which the tests
// check for before they parse.
std::vector<char> ReadFile(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The section headers of a 64-bit ELF image; none for anything else.
std::vector<Elf64_Shdr> SectionHeaders(const std::vector<char>& image) {
  // Structures are copied out with memcpy because a char buffer promises no alignment for them.
  Elf64_Ehdr header;
  if (image.size() < sizeof header) return {};
  std::memcpy(&header, image.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
    return {};
  // The file itself says where the table starts, how many entries it has and how far apart they
  // stand, so the stride is e_shentsize and not the size of the structure.
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  for (size_t i = 0; i < sections.size(); ++i)
    std::memcpy(&sections[i], image.data() + header.e_shoff + i * header.e_shentsize,
                sizeof(Elf64_Shdr));
  return sections;
}

// The symbols the module defines in its dynamic symbol table, by name.
std::map<std::string, Elf64_Sym> DefinedDynamicSymbols(const std::vector<char>& image) {
  std::map<std::string, Elf64_Sym> names;
  const std::vector<Elf64_Shdr> sections = SectionHeaders(image);
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_type != SHT_DYNSYM) continue;
    // For a dynamic symbol table, sh_link is the index of the section holding its names. at()
    // throws if that index is out of range.
    const Elf64_Shdr& strings = sections.at(section.sh_link);
    // Takes whole entries only: at 24 bytes each, a section of 50 bytes would give two.
    for (size_t offset = 0; offset + sizeof(Elf64_Sym) <= section.sh_size;
         offset += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, image.data() + section.sh_offset + offset, sizeof symbol);
      const unsigned binding = ELF64_ST_BIND(symbol.st_info);
      // Leaves out imports, which have no defining section, local symbols, which other modules
      // cannot bind to, and entries without a name.
      if (symbol.st_shndx == SHN_UNDEF || binding == STB_LOCAL || symbol.st_name == 0) continue;
      // st_name is an offset into the string table, where names end with a zero byte. If a name
      // repeats, emplace keeps the first symbol.
      names.emplace(image.data() + strings.sh_offset + symbol.st_name, symbol);
    }
  }
  return names;
}

// The libraries the module names as needed (DT_NEEDED of its dynamic section).
std::vector<std::string> NeededLibraries(const std::vector<char>& image) {
  std::vector<std::string> needed;
  const std::vector<Elf64_Shdr> sections = SectionHeaders(image);
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_type != SHT_DYNAMIC) continue;
    const Elf64_Shdr& strings = sections.at(section.sh_link);
    for (size_t offset = 0; offset + sizeof(Elf64_Dyn) <= section.sh_size;
         offset += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      std::memcpy(&entry, image.data() + section.sh_offset + offset, sizeof entry);
      // Here d_val is an offset into the linked string table, not an address. Other tags give it
      // other meanings, so the tag is tested first.
      if (entry.d_tag == DT_NEEDED)
        needed.emplace_back(image.data() + strings.sh_offset + entry.d_un.d_val);
    }
  }
  return needed;
}

// Nothing but the C and C++ runtimes (and a sanitizer's), plus Highway's library in a build with
// vector kernels: the build without Highway is a module with no other dependency.
TEST(ExportedSymbols, NeedsOnlyTheRuntimes) {
  const std::vector<char> image = ReadFile(SPALLOW_MODULE_PATH);
  ASSERT_FALSE(image.empty()) << "cannot read " << SPALLOW_MODULE_PATH;
  // These are prefixes, so that version suffixes do not matter: "libc.so" admits libc.so.6, but
  // not a library called libcrypt.so.
  std::vector<std::string> allowed = {"libc.so",  "libm.so",    "libstdc++.so", "libgcc_s.so",
                                      "ld-linux", "libasan.so", "libubsan.so",  "libtsan.so"};
  if (SPALLOW_MODULE_HAS_HIGHWAY) allowed.emplace_back("libhwy.so");
  const std::vector<std::string> needed = NeededLibraries(image);
  // Without this, a module whose dynamic section was not found would pass, as the loop would have
  // nothing to check.
  EXPECT_FALSE(needed.empty());
  for (const std::string& library : needed) {
    bool known = false;
    for (const std::string& prefix : allowed) known = known || library.starts_with(prefix);
    EXPECT_TRUE(known) << "the module needs " << library;
  }
}

TEST(ExportedSymbols, ExactlyTheListedNames) {
  const std::vector<char> image = ReadFile(SPALLOW_MODULE_PATH);
  ASSERT_FALSE(image.empty()) << "cannot read " << SPALLOW_MODULE_PATH;
  const std::map<std::string, Elf64_Sym> defined = DefinedDynamicSymbols(image);
  std::vector<std::string> extra, missing;
  // A C++ function exported by accident turns up here under its mangled name.
  for (const auto& [name, symbol] : defined)
    if (!kExported.contains(name)) extra.push_back(name);
  for (const auto& [name, kind] : kExported) {
    const auto symbol = defined.find(name);
    if (symbol == defined.end()) {
      missing.push_back(name);
      continue;
    }
    EXPECT_EQ(ELF64_ST_TYPE(symbol->second.st_info), kind.type) << name;
    // Only data has a fixed size to hold to; a function's size changes with its code.
    if (kind.type == STT_OBJECT) {
      EXPECT_EQ(symbol->second.st_size, kind.size) << name;
    }
  }
  // Names are gathered first, so one run reports them all.
  EXPECT_TRUE(extra.empty()) << "exported but not listed: " << ::testing::PrintToString(extra);
  EXPECT_TRUE(missing.empty()) << "listed but not exported: " << ::testing::PrintToString(missing);
}

TEST(ExportedSymbols, ResolveAfterLoading) {
  // RTLD_NOW resolves the module's undefined functions at once, so a missing one fails here and
  // not at a later call. RTLD_LOCAL keeps its names out of the global scope; dlsym finds them
  // through the handle.
  void* module = dlopen(SPALLOW_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  for (const auto& [name, kind] : kExported)
    EXPECT_NE(dlsym(module, name.c_str()), nullptr) << name;
  dlclose(module);
}

}  // namespace
