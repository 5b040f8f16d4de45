// The functions of this program's own executable, by address, for the
// symbol page (pprof_pages.h). dladdr sees only the dynamic symbol table, so
// functions of anonymous namespaces, static functions, lambdas and the
// compiler's clones (".cold", ".isra", ".constprop") would go unnamed; this
// table holds every function of the executable's full symbol table
// (".symtab") and of its dynamic one (".dynsym"). A stripped executable has
// only the latter, whose functions dladdr names already.
#ifndef MODULE_DIAGNOSTICS_FUNCTION_TABLE_H_
#define MODULE_DIAGNOSTICS_FUNCTION_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace diagnostics {

class FunctionTable {
 public:
  // An empty table: it names nothing.
  FunctionTable() = default;

  // The functions (symbols of type STT_FUNC with a size) that the ELF file
  // at `path` defines, each at its linked address plus `load_bias`, the
  // distance by which the running process moved the file. An error when the
  // file cannot be opened or is no ELF file; a file without symbol tables
  // gives an empty table. Of several functions at one address the table
  // keeps one, an exported one where there is.
  static absl::StatusOr<FunctionTable> Read(const std::string& path, uint64_t load_bias);

  // The mangled name of the function whose code holds `address`, or null.
  // The name is valid while this table is.
  const char* NameAt(uint64_t address) const;

  // How many functions the table holds.
  std::size_t size() const { return functions_.size(); }

 private:
  struct Function {
    uint64_t start;
    uint32_t size;
    uint32_t name;  // offset into names_ of the NUL-terminated name
  };

  std::vector<Function> functions_;  // by start; no two share one
  std::string names_;
};

// How far the running process moved its executable from its linked
// addresses (the main program's load bias; 0 for an executable that is not
// position-independent).
uint64_t MainProgramBias();

// The table of this process's executable ("/proc/self/exe", moved by
// MainProgramBias), read on the first call and kept for the process.
// Empty when it cannot be read. Safe from any thread. The first call takes
// about 10 ms for the worker, and the table some 2 MB (18,000 functions and
// their names), which only a process that is profiled needs: it is made on
// the symbol look-ups' thread, not at start-up.
const FunctionTable& OwnFunctions();

}  // namespace diagnostics

#endif  // MODULE_DIAGNOSTICS_FUNCTION_TABLE_H_
