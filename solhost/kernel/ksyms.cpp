// /dev/ksyms: the kernel host's own symbol table with the addresses the symbols have in this
// process, so that a module can call what the listing names. Text, one symbol a line:
//   0x<address> 0x<size> <FUNC|OBJT|FILE> <GLOB|WEAK|LOCL> <name>
// solhost-nm turns it into the Solaris nm table.
#include <algorithm>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "solhost/kernel/khost.h"

namespace khost {

namespace {

struct Sym {
  uint64_t addr;
  uint64_t size;
  const char *type;
  const char *bind;
  std::string name;
};

int mainBias(struct dl_phdr_info *info, size_t, void *data) {
  // The first object is the program itself.
  *static_cast<uintptr_t *>(data) = info->dlpi_addr;
  return 1;
}

}  // namespace

int ksymsWrite(const std::string &path) {
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  if (fstat(fd, &st) != 0 || size_t(st.st_size) < sizeof(Elf64_Ehdr)) {
    close(fd);
    return EINVAL;
  }
  size_t len = size_t(st.st_size);
  void *map = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return errno;
  const auto *base = static_cast<const unsigned char *>(map);
  const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(base);
  std::vector<Sym> syms;
  int err = 0;
  bool ok = memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
            eh->e_shoff > 0 && eh->e_shentsize == sizeof(Elf64_Shdr) &&
            eh->e_shoff + uint64_t(eh->e_shnum) * sizeof(Elf64_Shdr) <= len;
  if (!ok) err = ENOEXEC;
  uintptr_t bias = 0;
  dl_iterate_phdr(mainBias, &bias);
  const auto *sh = ok ? reinterpret_cast<const Elf64_Shdr *>(base + eh->e_shoff) : nullptr;
  for (int i = 0; ok && i < eh->e_shnum; i++) {
    if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) continue;
    const Elf64_Shdr &strs = sh[sh[i].sh_link];
    if (sh[i].sh_offset + sh[i].sh_size > len || strs.sh_offset + strs.sh_size > len) continue;
    const auto *tab = reinterpret_cast<const Elf64_Sym *>(base + sh[i].sh_offset);
    size_t n = sh[i].sh_size / sizeof(Elf64_Sym);
    const char *names = reinterpret_cast<const char *>(base + strs.sh_offset);
    for (size_t k = 0; k < n; k++) {
      const Elf64_Sym &s = tab[k];
      int type = ELF64_ST_TYPE(s.st_info), bind = ELF64_ST_BIND(s.st_info);
      if (s.st_name >= strs.sh_size || s.st_shndx == SHN_UNDEF) continue;
      if (type != STT_FUNC && type != STT_OBJECT) continue;
      if (bind != STB_GLOBAL && bind != STB_WEAK) continue;
      const char *nm = names + s.st_name;
      size_t nl = strnlen(nm, strs.sh_size - s.st_name);
      // C++ names carry the identifiers they contain; only plain C names are kernel symbols.
      if (nl == 0 || nl == strs.sh_size - s.st_name || strncmp(nm, "_Z", 2) == 0 || strchr(nm, '.')) continue;
      syms.push_back({bias + s.st_value, s.st_size, type == STT_FUNC ? "FUNC" : "OBJT",
                      bind == STB_GLOBAL ? "GLOB" : "WEAK", std::string(nm, nl)});
    }
  }
  munmap(map, len);
  if (err) return err;
  // Readers pick the last line that contains a name: with the longest names first, a name's own
  // line comes after every longer name that contains it.
  std::sort(syms.begin(), syms.end(), [](const Sym &a, const Sym &b) {
    return a.name.size() != b.name.size() ? a.name.size() > b.name.size() : a.name < b.name;
  });
  syms.erase(std::unique(syms.begin(), syms.end(), [](const Sym &a, const Sym &b) { return a.name == b.name; }),
             syms.end());
  std::string out = "0x0 0x0 FILE LOCL solhost-kernel\n";
  char line[64];
  for (const Sym &s : syms) {
    snprintf(line, sizeof line, "0x%llx 0x%llx %s %s ", static_cast<unsigned long long>(s.addr),
             static_cast<unsigned long long>(s.size), s.type, s.bind);
    out += line + s.name + "\n";
  }
  std::string dir = path.substr(0, path.rfind('/'));
  if (!dir.empty()) mkdirs(dir, 0755);
  std::string tmp = path + ".tmp";
  int wfd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
  if (wfd < 0) return errno;
  bool good = write(wfd, out.data(), out.size()) == ssize_t(out.size());
  close(wfd);
  if (!good || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return EIO;
  }
  return 0;
}

}  // namespace khost
