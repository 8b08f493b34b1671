// The debug log's stack dump. Frames come from the unwinder (the tool is
// built without frame pointers, so walking their chain would read
// garbage); each frame is named by the dynamic symbols of its image, else
// by the function symbols of the image's file on disk, read-only.
#include "vldefrag/NFKit/nf_debug.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdio>
#include <cstring>

namespace vldefrag {
namespace {

constexpr int kMaxFrames = 50;

struct frame {
    std::uintptr_t cfa = 0;
    std::uintptr_t ip = 0;
};

struct walk {
    frame frames[kMaxFrames + 8];
    int count = 0;
    int drop = 0;  // innermost frames not to keep (the walkers' own)
    int limit = 0;
};

_Unwind_Reason_Code on_frame(_Unwind_Context* context, void* data)
{
    auto* w = static_cast<walk*>(data);
    const std::uintptr_t ip = _Unwind_GetIP(context);
    // A return address near 0 or the top of the address space ends the chain.
    if (ip < 4096 || ip > ~std::uintptr_t(0) - 4096) return _URC_END_OF_STACK;
    if (w->drop > 0) {
        --w->drop;
        return _URC_NO_REASON;
    }
    if (w->count >= w->limit) return _URC_END_OF_STACK;
    w->frames[w->count++] = frame{static_cast<std::uintptr_t>(_Unwind_GetCFA(context)), ip};
    return _URC_NO_REASON;
}

// The function symbol of an ELF file holding `offset` (an address less
// the image's load bias); false when the file has no such symbol.
bool file_symbol(const char* path, std::uintptr_t offset, std::string& name, std::uintptr_t& start)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    void* map = MAP_FAILED;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(sizeof(Elf64_Ehdr)))
        map = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return false;
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    const auto* base = static_cast<const std::uint8_t*>(map);
    const auto fits = [&](std::uint64_t at, std::uint64_t n) { return at <= size && n <= size - at; };
    bool found = false;
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
        eh->e_shentsize == sizeof(Elf64_Shdr) && fits(eh->e_shoff, std::uint64_t(eh->e_shnum) * sizeof(Elf64_Shdr))) {
        const auto* sections = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
        for (unsigned i = 0; i < eh->e_shnum && !found; ++i) {
            const Elf64_Shdr& sh = sections[i];
            if (sh.sh_type != SHT_SYMTAB || sh.sh_entsize != sizeof(Elf64_Sym) || sh.sh_link >= eh->e_shnum) continue;
            const Elf64_Shdr& strings = sections[sh.sh_link];
            if (!fits(sh.sh_offset, sh.sh_size) || !fits(strings.sh_offset, strings.sh_size)) continue;
            const auto* symbols = reinterpret_cast<const Elf64_Sym*>(base + sh.sh_offset);
            const char* text = reinterpret_cast<const char*>(base + strings.sh_offset);
            for (std::size_t k = 0; k < sh.sh_size / sizeof(Elf64_Sym); ++k) {
                const Elf64_Sym& sym = symbols[k];
                if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF) continue;
                if (offset < sym.st_value || offset - sym.st_value >= sym.st_size) continue;
                if (sym.st_name >= strings.sh_size) continue;
                const char* s = text + sym.st_name;
                name.assign(s, strnlen(s, strings.sh_size - sym.st_name));
                start = sym.st_value;
                found = true;
                break;
            }
        }
    }
    munmap(map, size);
    return found;
}

// The symbol holding `address` and the address's offset in it.
bool name_address(std::uintptr_t address, std::string& name, std::uintptr_t& offset)
{
    Dl_info info{};
    link_map* image = nullptr;
    if (dladdr1(reinterpret_cast<void*>(address), &info, reinterpret_cast<void**>(&image), RTLD_DL_LINKMAP) == 0)
        return false;
    if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
        name = info.dli_sname;
        offset = address - reinterpret_cast<std::uintptr_t>(info.dli_saddr);
        return true;
    }
    if (image == nullptr) return false;
    // The main program's map has an empty name; its file is /proc/self/exe.
    const char* path = image->l_name != nullptr && image->l_name[0] != 0 ? image->l_name : "/proc/self/exe";
    std::uintptr_t start = 0;
    if (!file_symbol(path, address - image->l_addr, name, start)) return false;
    offset = address - image->l_addr - start;
    return true;
}

std::string format_frames(const walk& w)
{
    std::string out;
    char line[640];
    std::snprintf(line, sizeof line, "   Frame     %*sCaller\n", 8, "");
    out += line;
    for (int i = w.count - 1; i >= 0; --i) {
        const frame& f = w.frames[i];
        // The return address points after the call; name the call itself.
        std::string name;
        std::uintptr_t offset = 0;
        if (name_address(f.ip - 1, name, offset)) {
            std::snprintf(line, sizeof line, "  %016lX  %016lX  %.*s+%lX\n", static_cast<unsigned long>(f.cfa),
                          static_cast<unsigned long>(f.ip), static_cast<int>(std::min<std::size_t>(name.size(), 512)),
                          name.c_str(), static_cast<unsigned long>(offset + 1));
        } else {
            std::snprintf(line, sizeof line, "  %016lX  %016lX  (unknown)\n", static_cast<unsigned long>(f.cfa),
                          static_cast<unsigned long>(f.ip));
        }
        out += line;
    }
    return out;
}

// Walks the stack leaving out this function, `own` frames of its callers
// inside the log and then `skip` more.
__attribute__((noinline)) walk collect(int own, int skip)
{
    walk w;
    w.drop = 1 + own;
    w.limit = kMaxFrames;
    _Unwind_Backtrace(on_frame, &w);
    // The skipped frames are the innermost of the 50 counted from the caller.
    const int left = skip < 0 ? w.count : skip >= w.count ? 0 : w.count - skip;
    for (int i = 0; i < left; ++i) w.frames[i] = w.frames[i + (w.count - left)];
    w.count = left;
    asm volatile("" ::: "memory");
    return w;
}

} // namespace

__attribute__((noinline)) std::string backtrace_text(int skip)
{
    std::string text = format_frames(collect(1, skip));
    asm volatile("" ::: "memory");
    return text;
}

__attribute__((noinline)) void NFDebugBacktrace(int level, int skip)
{
    if (!NFDebugLevelEnabled(level)) return;
    const std::string text = format_frames(collect(1, skip));
    NFDebugLog(level, "%s", text.c_str());
}

} // namespace vldefrag
