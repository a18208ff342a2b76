// The kernel's random bytes, from its vDSO where it has getrandom there,
// from the system call otherwise.
#include "base/random.hpp"

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace cardtable::random {

namespace {

// The vDSO's getrandom(buffer, length, flags, state, state length). With no
// buffer and a state length of ~0 it fills in the parameters of its states.
using VdsoGetrandom = ssize_t (*)(void*, std::size_t, unsigned, void*, std::size_t);

struct StateParams {
  std::uint32_t sizeOfState;
  std::uint32_t mmapProt;
  std::uint32_t mmapFlags;
  std::uint32_t reserved[13];
};

// The address of a function the vDSO defines, or null: its symbol table,
// found through its dynamic section (and its DT_HASH for the count).
void* vdsoSymbol(const char* wanted) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the kernel tells the vDSO's address as a number.
  const auto* image = reinterpret_cast<const unsigned char*>(getauxval(AT_SYSINFO_EHDR));
  if (image == nullptr) return nullptr;
  const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(image);
  if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64) return nullptr;
  const auto* segments = reinterpret_cast<const ElfW(Phdr)*>(image + header->e_phoff);
  const ElfW(Phdr)* load = nullptr;
  const ElfW(Dyn)* dynamic = nullptr;
  for (std::size_t i = 0; i < header->e_phnum; ++i) {
    if (segments[i].p_type == PT_LOAD && load == nullptr) load = &segments[i];
    if (segments[i].p_type == PT_DYNAMIC) dynamic = reinterpret_cast<const ElfW(Dyn)*>(image + segments[i].p_offset);
  }
  if (load == nullptr || dynamic == nullptr) return nullptr;
  // Where the image holds what its addresses name.
  const auto at = [image, load](ElfW(Addr) address) { return image + (address - load->p_vaddr + load->p_offset); };
  const ElfW(Sym)* symbols = nullptr;
  const char* names = nullptr;
  const ElfW(Word)* hash = nullptr;
  for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_SYMTAB) symbols = reinterpret_cast<const ElfW(Sym)*>(at(d->d_un.d_ptr));
    if (d->d_tag == DT_STRTAB) names = reinterpret_cast<const char*>(at(d->d_un.d_ptr));
    if (d->d_tag == DT_HASH) hash = reinterpret_cast<const ElfW(Word)*>(at(d->d_un.d_ptr));
  }
  if (symbols == nullptr || names == nullptr || hash == nullptr) return nullptr;
  const ElfW(Word) count = hash[1];  // the chain's length: one entry per symbol
  for (ElfW(Word) i = 0; i < count; ++i) {
    const ElfW(Sym)& s = symbols[i];
    if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_shndx == SHN_UNDEF) continue;
    if (std::strcmp(names + s.st_name, wanted) == 0) return const_cast<unsigned char*>(at(s.st_value));
  }
  return nullptr;
}

struct Generator {
  VdsoGetrandom call = nullptr;
  StateParams params{};
};

const Generator& generator() {
  static const Generator found = [] {
    Generator g;
    g.call = reinterpret_cast<VdsoGetrandom>(vdsoSymbol("__vdso_getrandom"));
    if (g.call != nullptr && g.call(nullptr, 0, 0, &g.params, ~std::size_t{0}) != 0) g.call = nullptr;
    if (g.call != nullptr && (g.params.sizeOfState == 0 || g.params.sizeOfState > 4096)) g.call = nullptr;
    return g;
  }();
  return found;
}

// A thread's state for the vDSO's generator, in a page mapped as the kernel
// asks (it may drop the page under memory pressure, and wipes it in a
// child after fork: the generator then reseeds itself). Given back as the
// thread ends.
class ThreadState {
 public:
  ThreadState() = default;
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;
  ~ThreadState() {
    if (page_ != nullptr) ::munmap(page_, pageBytes());
  }
  // Null when no page could be had: the system call serves then.
  void* get(const StateParams& params) {
    if (page_ == nullptr && !failed_) {
      void* page =
          ::mmap(nullptr, pageBytes(), static_cast<int>(params.mmapProt), static_cast<int>(params.mmapFlags), -1, 0);
      if (page == MAP_FAILED)
        failed_ = true;
      else
        page_ = page;
    }
    return page_;
  }

 private:
  static std::size_t pageBytes() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }
  void* page_ = nullptr;
  bool failed_ = false;
};

thread_local ThreadState threadState;

int fillBySystemCall(std::uint8_t* into, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::getrandom(into, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    into += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

bool inProcess() { return generator().call != nullptr && threadState.get(generator().params) != nullptr; }

int fill(void* into, std::size_t size) {
  auto* out = static_cast<std::uint8_t*>(into);
  const Generator& g = generator();
  void* state = g.call != nullptr ? threadState.get(g.params) : nullptr;
  if (state == nullptr) return fillBySystemCall(out, size);
  while (size > 0) {
    const ssize_t n = g.call(out, size, 0, state, g.params.sizeOfState);
    if (n < 0) {
      if (-n == EINTR) continue;
      return static_cast<int>(-n);
    }
    if (n == 0) return EIO;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace cardtable::random
