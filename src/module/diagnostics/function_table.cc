#include "module/diagnostics/function_table.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace diagnostics {
namespace {

// A function as found in a symbol table, its name still in the file's
// string table.
struct Found {
  uint64_t start;
  uint32_t size;
  bool local;
  const char* name;
};

absl::Status ElfError(const std::string& path, const char* what) {
  return absl::InvalidArgumentError(absl::StrCat(path, ": ", what, ": ", elf_errmsg(-1)));
}

// Adds the functions of the symbol table `section` to `found`.
absl::Status AddFunctions(Elf* elf, Elf_Scn* section, const GElf_Shdr& header, uint64_t load_bias,
                          const std::string& path, std::vector<Found>& found) {
  Elf_Data* data = elf_getdata(section, nullptr);
  if (data == nullptr) return ElfError(path, "cannot read a symbol table");
  const std::size_t count = header.sh_entsize == 0 ? 0 : header.sh_size / header.sh_entsize;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Sym symbol;
    if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr) return ElfError(path, "cannot read a symbol");
    if (GELF_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_shndx == SHN_UNDEF || symbol.st_size == 0 ||
        symbol.st_size > std::numeric_limits<uint32_t>::max()) {
      continue;
    }
    const char* name = elf_strptr(elf, header.sh_link, symbol.st_name);
    if (name == nullptr || *name == '\0') continue;
    found.push_back({symbol.st_value + load_bias, static_cast<uint32_t>(symbol.st_size),
                     GELF_ST_BIND(symbol.st_info) == STB_LOCAL, name});
  }
  return absl::OkStatus();
}

}  // namespace

uint64_t MainProgramBias() {
  // dl_iterate_phdr visits the main program first.
  uint64_t bias = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        *static_cast<uint64_t*>(out) = info->dlpi_addr;
        return 1;
      },
      &bias);
  return bias;
}

absl::StatusOr<FunctionTable> FunctionTable::Read(const std::string& path, uint64_t load_bias) {
  if (elf_version(EV_CURRENT) == EV_NONE) return absl::InternalError("libelf refuses its own version");
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return absl::UnavailableError(absl::StrCat("cannot open ", path, ": ", std::strerror(errno)));
  absl::Cleanup close_file = [fd] { close(fd); };
  // Mapped, not read: the symbol and string tables take megabytes, which go
  // back to the system with the mapping.
  Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
  if (elf == nullptr) return ElfError(path, "cannot read");
  absl::Cleanup end_elf = [elf] { elf_end(elf); };
  if (elf_kind(elf) != ELF_K_ELF) return absl::InvalidArgumentError(absl::StrCat(path, " is no ELF file"));

  std::vector<Found> found;
  for (Elf_Scn* section = elf_nextscn(elf, nullptr); section != nullptr; section = elf_nextscn(elf, section)) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) == nullptr) return ElfError(path, "cannot read a section header");
    if (header.sh_type != SHT_SYMTAB && header.sh_type != SHT_DYNSYM) continue;
    if (absl::Status added = AddFunctions(elf, section, header, load_bias, path, found); !added.ok()) return added;
  }

  // By address, an exported function first among those at one address (an
  // exported one is in both tables), so that it is the one kept.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.start != b.start ? a.start < b.start : !a.local && b.local;
  });
  found.erase(
      std::unique(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.start == b.start; }),
      found.end());

  FunctionTable table;
  std::size_t name_bytes = 0;
  for (const Found& f : found) name_bytes += std::strlen(f.name) + 1;
  if (name_bytes > std::numeric_limits<uint32_t>::max()) {
    return absl::InvalidArgumentError(absl::StrCat(path, ": the names of its functions take more than 4 GiB"));
  }
  table.names_.reserve(name_bytes);
  table.functions_.reserve(found.size());
  for (const Found& f : found) {
    table.functions_.push_back({f.start, f.size, static_cast<uint32_t>(table.names_.size())});
    table.names_.append(f.name);
    table.names_.push_back('\0');
  }
  return table;
}

const char* FunctionTable::NameAt(uint64_t address) const {
  // The last function that starts at or before `address`; functions do not
  // overlap, so no other can hold it.
  auto after = std::upper_bound(functions_.begin(), functions_.end(), address,
                                [](uint64_t a, const Function& f) { return a < f.start; });
  if (after == functions_.begin()) return nullptr;
  const Function& f = *std::prev(after);
  if (address - f.start >= f.size) return nullptr;
  return names_.c_str() + f.name;
}

const FunctionTable& OwnFunctions() {
  // Never destroyed: look-ups may still run while the process ends.
  static const FunctionTable* const table = [] {
    absl::StatusOr<FunctionTable> read = FunctionTable::Read("/proc/self/exe", MainProgramBias());
    return new FunctionTable(read.ok() ? *std::move(read) : FunctionTable());
  }();
  return *table;
}

}  // namespace diagnostics
