// The ELF core writer: an ET_CORE file (System V gABI, ELF-64 for x86-64) whose notes are laid
// out as the Linux kernel writes them (NT_PRSTATUS, NT_PRPSINFO, NT_SIGINFO, NT_AUXV, NT_FILE,
// NT_FPREGSET, each named "CORE", 4-byte aligned) and whose PT_LOAD segments hold the chosen
// ranges of memory. Memory is copied by pwrite straight from the process: a page the kernel
// cannot read (EFAULT) stays a hole of zeros instead of faulting in the handler.
#include "Base/Platform/VSysCoreDump.h"

#include "Base/Platform/VSysSignal.h"

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <link.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/procfs.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <asm/prctl.h>

namespace {

constexpr uint64_t kPage = 4096;
constexpr int32_t kMaxRanges = 1024;
constexpr int32_t kMaxLinkMaps = 512;
constexpr uint64_t kNoteBytes = 512 * 1024;
constexpr uint64_t kRedZone = 128;  // x86-64 System V ABI §3.2.2: bytes below the stack pointer

struct Range {
    uint64_t start;  // page-aligned
    uint64_t end;    // page-aligned, exclusive
    uint32_t flags;  // PF_R | PF_W | PF_X
};

Range g_ranges[kMaxRanges];
int32_t g_rangeCount = 0;
Elf64_Phdr g_headers[kMaxRanges + 1];
alignas(8) uint8_t g_notes[kNoteBytes];
uint64_t g_noteLength = 0;
char g_auxv[4096];
char g_comm[64];
char g_cmdline[256];
const char* g_maps = nullptr;

uint64_t PageDown(uint64_t a) { return a & ~(kPage - 1); }
uint64_t PageUp(uint64_t a) { return a > ~uint64_t(0) - (kPage - 1) ? PageDown(a) : PageDown(a + kPage - 1); }

// The readable mapping that holds address, or false.
bool FindMapping(uint64_t address, VSysMapping* out) {
    const char* cursor = g_maps;
    VSysMapping m;
    while (cursor != nullptr && VSysNextMapping(&cursor, &m)) {
        if (address >= m.start && address < m.end) {
            *out = m;
            return m.readable;
        }
    }
    return false;
}

bool IsReadable(uint64_t address, uint64_t size) {
    VSysMapping m;
    return size > 0 && FindMapping(address, &m) && address + size <= m.end && address + size > address;
}

void AddClipped(uint64_t start, uint64_t end, uint32_t flags) {
    if (start >= end || g_rangeCount >= kMaxRanges) return;
    g_ranges[g_rangeCount++] = Range{start, end, flags};
}

// [start, end) widened to whole pages and cut to the readable mappings it touches.
void AddRange(uint64_t start, uint64_t end) {
    if (start >= end) return;
    start = PageDown(start);
    end = PageUp(end);
    const char* cursor = g_maps;
    VSysMapping m;
    while (cursor != nullptr && VSysNextMapping(&cursor, &m)) {
        if (!m.readable || m.end <= start || m.start >= end) continue;
        const uint32_t flags = PF_R | (m.writable ? PF_W : 0u) | (m.executable ? PF_X : 0u);
        AddClipped(m.start > start ? m.start : start, m.end < end ? m.end : end, flags);
    }
}

// Sorted by address, overlapping and touching ranges of the same mapping flags joined.
void SortAndJoin() {
    for (int32_t i = 1; i < g_rangeCount; ++i) {
        const Range r = g_ranges[i];
        int32_t j = i;
        for (; j > 0 && g_ranges[j - 1].start > r.start; --j) g_ranges[j] = g_ranges[j - 1];
        g_ranges[j] = r;
    }
    int32_t out = 0;
    for (int32_t i = 0; i < g_rangeCount; ++i) {
        if (out > 0 && g_ranges[i].start <= g_ranges[out - 1].end &&
            g_ranges[i].flags == g_ranges[out - 1].flags) {
            if (g_ranges[i].end > g_ranges[out - 1].end) g_ranges[out - 1].end = g_ranges[i].end;
            continue;
        }
        if (out > 0 && g_ranges[i].start < g_ranges[out - 1].end) g_ranges[i].start = g_ranges[out - 1].end;
        if (g_ranges[i].start < g_ranges[i].end) g_ranges[out++] = g_ranges[i];
    }
    g_rangeCount = out;
}

// The program's own program headers and dynamic section: gdb reads DT_DEBUG there to find
// `_r_debug`, and the headers to place a position-independent program.
void AddProgramDynamicSection() {
    const uint64_t phdr = getauxval(AT_PHDR);
    const uint64_t count = getauxval(AT_PHNUM);
    const uint64_t entry = getauxval(AT_PHENT);
    if (phdr == 0 || entry != sizeof(Elf64_Phdr) || !IsReadable(phdr, count * entry)) return;
    AddRange(phdr, phdr + count * entry);
    const auto* headers = reinterpret_cast<const Elf64_Phdr*>(phdr);
    uint64_t bias = 0;
    bool haveBias = false;
    for (uint64_t i = 0; i < count; ++i) {
        if (headers[i].p_type == PT_PHDR) {
            bias = phdr - headers[i].p_vaddr;
            haveBias = true;
        }
    }
    if (!haveBias) return;
    for (uint64_t i = 0; i < count; ++i)
        if (headers[i].p_type == PT_DYNAMIC)
            AddRange(bias + headers[i].p_vaddr, bias + headers[i].p_vaddr + headers[i].p_memsz);
}

// The loader's debugging record and every link-map node with its name (glibc <link.h>).
void AddLinkMaps() {
    const uint64_t debug = uint64_t(reinterpret_cast<uintptr_t>(&_r_debug));
    if (!IsReadable(debug, sizeof(r_debug))) return;
    AddRange(debug, debug + sizeof(r_debug));
    const link_map* node = _r_debug.r_map;
    for (int32_t n = 0; node != nullptr && n < kMaxLinkMaps; ++n) {
        const uint64_t at = uint64_t(reinterpret_cast<uintptr_t>(node));
        if (!IsReadable(at, sizeof(link_map))) return;
        AddRange(at, at + sizeof(link_map));
        const uint64_t name = uint64_t(reinterpret_cast<uintptr_t>(node->l_name));
        VSysMapping m;
        if (name != 0 && FindMapping(name, &m)) {
            const uint64_t room = m.end - name;
            const uint64_t length = strnlen(node->l_name, room < 4096 ? room : 4096);
            AddRange(name, name + length + 1);
        }
        node = node->l_next;
    }
}

void AddStackAndFaultPage(const ucontext_t* uc, const siginfo_t* si) {
    const uint64_t sp = uint64_t(uc->uc_mcontext.gregs[REG_RSP]);
    VSysMapping stack;
    const uint64_t low = sp > kRedZone ? sp - kRedZone : 0;
    if (FindMapping(low, &stack) || FindMapping(sp, &stack)) {
        const uint64_t from = low > stack.start ? low : stack.start;
        const uint64_t limit = sp + kVSysCoreStackBytes;
        AddRange(from, limit < stack.end ? limit : stack.end);
    }
    const uint64_t fault = uint64_t(reinterpret_cast<uintptr_t>(si->si_addr));
    VSysMapping m;
    if (FindMapping(fault, &m)) AddRange(fault, fault + 1);
    const uint64_t vdso = getauxval(AT_SYSINFO_EHDR);
    if (vdso != 0 && FindMapping(vdso, &m)) AddRange(m.start, m.end);
}

// --- notes ---------------------------------------------------------------------------------

bool NoteRoom(uint64_t bytes) { return g_noteLength + bytes <= kNoteBytes; }

void NotePadTo4() {
    while ((g_noteLength & 3) != 0 && g_noteLength < kNoteBytes) g_notes[g_noteLength++] = 0;
}

// Starts a note of descSize bytes; its descriptor is appended next. False when it does not fit.
bool NoteBegin(uint32_t type, uint64_t descSize) {
    if (!NoteRoom(sizeof(Elf64_Nhdr) + 8 + descSize + 3)) return false;
    const Elf64_Nhdr header{5, uint32_t(descSize), type};
    std::memcpy(g_notes + g_noteLength, &header, sizeof header);
    g_noteLength += sizeof header;
    std::memcpy(g_notes + g_noteLength, "CORE\0\0\0", 8);
    g_noteLength += 8;
    return true;
}

void NoteBytes(const void* data, uint64_t size) {
    std::memcpy(g_notes + g_noteLength, data, size);
    g_noteLength += size;
}

void AddNote(uint32_t type, const void* desc, uint64_t size) {
    if (!NoteBegin(type, size)) return;
    NoteBytes(desc, size);
    NotePadTo4();
}

void FillRegisters(const ucontext_t* uc, user_regs_struct* r) {
    const greg_t* g = uc->uc_mcontext.gregs;
    r->r15 = uint64_t(g[REG_R15]);
    r->r14 = uint64_t(g[REG_R14]);
    r->r13 = uint64_t(g[REG_R13]);
    r->r12 = uint64_t(g[REG_R12]);
    r->rbp = uint64_t(g[REG_RBP]);
    r->rbx = uint64_t(g[REG_RBX]);
    r->r11 = uint64_t(g[REG_R11]);
    r->r10 = uint64_t(g[REG_R10]);
    r->r9 = uint64_t(g[REG_R9]);
    r->r8 = uint64_t(g[REG_R8]);
    r->rax = uint64_t(g[REG_RAX]);
    r->rcx = uint64_t(g[REG_RCX]);
    r->rdx = uint64_t(g[REG_RDX]);
    r->rsi = uint64_t(g[REG_RSI]);
    r->rdi = uint64_t(g[REG_RDI]);
    r->orig_rax = ~uint64_t(0);
    r->rip = uint64_t(g[REG_RIP]);
    r->eflags = uint64_t(g[REG_EFL]);
    r->rsp = uint64_t(g[REG_RSP]);
    // REG_CSGSFS packs cs, gs, fs and (since Linux 4.8) ss, 16 bits each.
    const uint64_t segments = uint64_t(g[REG_CSGSFS]);
    r->cs = segments & 0xffff;
    r->gs = (segments >> 16) & 0xffff;
    r->fs = (segments >> 32) & 0xffff;
    r->ss = (segments >> 48) & 0xffff;
    if (r->ss == 0) r->ss = 0x2b;  // the user data selector
    unsigned long base = 0;
    if (syscall(SYS_arch_prctl, ARCH_GET_FS, &base) == 0) r->fs_base = base;
    if (syscall(SYS_arch_prctl, ARCH_GET_GS, &base) == 0) r->gs_base = base;
}

void AddProcessNotes(const siginfo_t* si, const ucontext_t* uc) {
    elf_prstatus status;
    std::memset(&status, 0, sizeof status);
    status.pr_info.si_signo = si->si_signo;
    status.pr_info.si_code = si->si_code;
    status.pr_info.si_errno = si->si_errno;
    status.pr_cursig = short(si->si_signo);
    status.pr_pid = pid_t(syscall(SYS_gettid));
    status.pr_ppid = getppid();
    status.pr_pgrp = getpgrp();
    status.pr_sid = getsid(0);
    user_regs_struct registers;
    std::memset(&registers, 0, sizeof registers);
    FillRegisters(uc, &registers);
    static_assert(sizeof registers == sizeof status.pr_reg);
    std::memcpy(&status.pr_reg, &registers, sizeof registers);
    status.pr_fpvalid = uc->uc_mcontext.fpregs != nullptr ? 1 : 0;
    AddNote(NT_PRSTATUS, &status, sizeof status);

    elf_prpsinfo process;
    std::memset(&process, 0, sizeof process);
    process.pr_state = 0;
    process.pr_sname = 'R';
    process.pr_pid = getpid();
    process.pr_ppid = getppid();
    process.pr_pgrp = getpgrp();
    process.pr_sid = getsid(0);
    process.pr_uid = getuid();
    process.pr_gid = getgid();
    const int64_t comm = VSysRawReadFile("/proc/self/comm", g_comm, sizeof g_comm);
    for (int64_t i = 0; i < comm && i < int64_t(sizeof process.pr_fname) - 1 && g_comm[i] != '\n'; ++i)
        process.pr_fname[i] = g_comm[i];
    const int64_t args = VSysRawReadFile("/proc/self/cmdline", g_cmdline, sizeof g_cmdline);
    for (int64_t i = 0; i < args && i < int64_t(sizeof process.pr_psargs) - 1; ++i)
        process.pr_psargs[i] = g_cmdline[i] != 0 ? g_cmdline[i] : ' ';
    AddNote(NT_PRPSINFO, &process, sizeof process);

    AddNote(NT_SIGINFO, si, sizeof *si);
    const int64_t auxv = VSysRawReadFile("/proc/self/auxv", g_auxv, sizeof g_auxv);
    if (auxv > 0) AddNote(NT_AUXV, g_auxv, uint64_t(auxv));
}

// NT_FILE: count, page size, (start, end, offset in pages) per file mapping, then their names.
void AddFileNote() {
    uint64_t count = 0;
    uint64_t names = 0;
    const char* cursor = g_maps;
    VSysMapping m;
    while (cursor != nullptr && VSysNextMapping(&cursor, &m)) {
        if (m.pathLength == 0 || m.path[0] != '/') continue;
        ++count;
        names += uint64_t(m.pathLength) + 1;
    }
    const uint64_t size = 16 + count * 24 + names;
    if (!NoteBegin(NT_FILE, size)) return;
    const uint64_t head[2] = {count, kPage};
    NoteBytes(head, sizeof head);
    cursor = g_maps;
    while (VSysNextMapping(&cursor, &m)) {
        if (m.pathLength == 0 || m.path[0] != '/') continue;
        const uint64_t entry[3] = {m.start, m.end, m.fileOffset / kPage};
        NoteBytes(entry, sizeof entry);
    }
    cursor = g_maps;
    while (VSysNextMapping(&cursor, &m)) {
        if (m.pathLength == 0 || m.path[0] != '/') continue;
        NoteBytes(m.path, uint64_t(m.pathLength));
        g_notes[g_noteLength++] = 0;
    }
    NotePadTo4();
}

void AddFloatingPointNote(const ucontext_t* uc) {
    if (uc->uc_mcontext.fpregs == nullptr) return;
    static_assert(sizeof(user_fpregs_struct) == 512);
    AddNote(NT_FPREGSET, uc->uc_mcontext.fpregs, sizeof(user_fpregs_struct));
}

// --- output --------------------------------------------------------------------------------

// The system call itself, not the C library's pwrite: a sanitizer's wrapper would check the
// bytes of the stack it is handed (poisoned red zones included) and stop the handler.
bool PutAt(int fd, const void* data, uint64_t size, uint64_t offset) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t done = 0;
    while (done < size) {
        const long n = syscall(SYS_pwrite64, fd, p + done, size - done, long(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += uint64_t(n);
    }
    return true;
}

// Copies memory page by page where a whole range cannot be written at once; unreadable pages
// stay holes (zeros).
void PutMemory(int fd, uint64_t address, uint64_t size, uint64_t offset) {
    if (PutAt(fd, reinterpret_cast<const void*>(uintptr_t(address)), size, offset)) return;
    for (uint64_t at = 0; at < size; at += kPage) {
        const uint64_t part = size - at < kPage ? size - at : kPage;
        (void)PutAt(fd, reinterpret_cast<const void*>(uintptr_t(address + at)), part, offset + at);
    }
}

}  // namespace

bool VSysWriteCoreDump(const char* path, const void* info, const void* context, const char* maps) {
    if (path == nullptr || path[0] == 0 || info == nullptr || context == nullptr) return false;
    const auto* si = static_cast<const siginfo_t*>(info);
    const auto* uc = static_cast<const ucontext_t*>(context);
    g_maps = maps != nullptr && maps[0] != 0 ? maps : nullptr;
    g_rangeCount = 0;
    g_noteLength = 0;

    AddProcessNotes(si, uc);
    AddFileNote();
    AddFloatingPointNote(uc);
    AddStackAndFaultPage(uc, si);
    AddProgramDynamicSection();
    AddLinkMaps();
    SortAndJoin();

    const uint64_t headerBytes = sizeof(Elf64_Ehdr) + uint64_t(g_rangeCount + 1) * sizeof(Elf64_Phdr);
    Elf64_Ehdr file;
    std::memset(&file, 0, sizeof file);
    std::memcpy(file.e_ident, ELFMAG, SELFMAG);
    file.e_ident[EI_CLASS] = ELFCLASS64;
    file.e_ident[EI_DATA] = ELFDATA2LSB;
    file.e_ident[EI_VERSION] = EV_CURRENT;
    file.e_ident[EI_OSABI] = ELFOSABI_NONE;
    file.e_type = ET_CORE;
    file.e_machine = EM_X86_64;
    file.e_version = EV_CURRENT;
    file.e_phoff = sizeof(Elf64_Ehdr);
    file.e_ehsize = sizeof(Elf64_Ehdr);
    file.e_phentsize = sizeof(Elf64_Phdr);
    file.e_phnum = uint16_t(g_rangeCount + 1);

    Elf64_Phdr& note = g_headers[0];
    std::memset(&note, 0, sizeof note);
    note.p_type = PT_NOTE;
    note.p_offset = headerBytes;
    note.p_filesz = g_noteLength;
    note.p_align = 4;
    uint64_t offset = PageUp(headerBytes + g_noteLength);
    for (int32_t i = 0; i < g_rangeCount; ++i) {
        Elf64_Phdr& load = g_headers[i + 1];
        std::memset(&load, 0, sizeof load);
        load.p_type = PT_LOAD;
        load.p_flags = g_ranges[i].flags;
        load.p_offset = offset;
        load.p_vaddr = g_ranges[i].start;
        load.p_filesz = load.p_memsz = g_ranges[i].end - g_ranges[i].start;
        load.p_align = kPage;
        offset += load.p_filesz;
    }

    const int32_t fd = VSysRawCreate(path);
    if (fd < 0) return false;
    bool ok = PutAt(fd, &file, sizeof file, 0) &&
              PutAt(fd, g_headers, uint64_t(g_rangeCount + 1) * sizeof(Elf64_Phdr), sizeof file) &&
              PutAt(fd, g_notes, g_noteLength, headerBytes);
    for (int32_t i = 0; ok && i < g_rangeCount; ++i)
        PutMemory(fd, g_ranges[i].start, g_ranges[i].end - g_ranges[i].start, g_headers[i + 1].p_offset);
    // Pages that could not be read leave holes; the file still ends where the last segment does.
    ok = ok && ftruncate(fd, off_t(offset)) == 0;
    VSysRawSync(fd);
    VSysRawClose(fd);
    return ok;
}

#else

bool VSysWriteCoreDump(const char*, const void*, const void*, const char*) { return false; }

#endif
