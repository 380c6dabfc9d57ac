// The ThreadSanitizer reports that tsan.supp cannot name: a race on an
// object that an uninstrumented library allocated for itself, met only by
// that library's own code. Each keeps such objects behind synchronisation
// TSan does not see, inside the library:
// - cairo recycles its clips and patterns through lock-free "freed pools"
//   (an atomic compare-and-swap, not free and malloc): a clip one band's
//   context gave back and another band's context took up again looks
//   written by both threads with nothing ordering them (cairo copies the
//   clip's boxes into it with memcpy);
// - librsvg is Rust: its interned element and attribute names sit behind
//   Rust's own futex-based locks (two threads loading one SVG fill the same
//   entry with memset, one after the other);
// - the text stack (Pango, GLib, GObject, fontconfig, HarfBuzz, FreeType)
//   counts references with atomics and locks with GLib's own futexes, none
//   of which TSan sees: Pango sorts fonts on a thread of its own
//   ("[pango] FcFontSetSort") and hands the sorted set back through a GLib
//   lock, HarfBuzz frees a face or a blob on whichever thread drops the last
//   reference, fontconfig frees a pattern Pango read on another thread. Its
//   libraries call one another, so an object one of them allocated and
//   another frees counts as the stack's own.
// Debian's builds have no symbols for these libraries' internal functions,
// so their frames have no name a suppression could match; matching the
// whole module would hide every race where the library's own code reads or
// writes our memory (cairo's span fillers write pixels with memset, GLib
// and HarfBuzz copy what we hand them with memcpy) too.
//
// This file is linked into every program of the ThreadSanitizer build. It
// overrides the runtime's report hook, which decides whether a report is
// shown, and drops exactly those reports: a data race on heap memory that
// one of those libraries allocated, where every access is that library's
// own (or the allocator's, on that block). A race in which our code touches
// the memory, or on memory our code allocated, is left to the runtime and
// the suppressions file. GSlice's recycling, which would put objects of the
// text stack in blocks our code reads, is turned off in the test preset
// (G_SLICE=always-malloc), so their allocations are TSan's to see.

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

extern "C" {
int __tsan_get_report_data(void* report, const char** description, int* count, int* stack_count, int* mop_count,
                           int* loc_count, int* mutex_count, int* thread_count, int* unique_tid_count,
                           void** sleep_trace, std::uintptr_t trace_size);
int __tsan_get_report_mop(void* report, std::uintptr_t idx, int* tid, void** addr, int* size, int* write,
                          int* atomic, void** trace, std::uintptr_t trace_size);
int __tsan_get_report_loc(void* report, std::uintptr_t idx, const char** type, void** addr, std::uintptr_t* start,
                          std::uintptr_t* size, int* tid, int* fd, int* suppressable, void** trace,
                          std::uintptr_t trace_size);
}

namespace __tsan {
struct ReportDesc;
bool OnReport(const ReportDesc* report, bool suppressed);
}  // namespace __tsan

namespace {

constexpr std::uintptr_t kFrames = 16;

const char* module_of(void* pc, const char** function = nullptr) {
    Dl_info info;
    if (dladdr(pc, &info) == 0 || info.dli_fname == nullptr) return "";
    if (function != nullptr) *function = info.dli_sname != nullptr ? info.dli_sname : "";
    const char* slash = std::strrchr(info.dli_fname, '/');
    return slash != nullptr ? slash + 1 : info.dli_fname;
}

bool is_runtime(const char* module) {
    return std::strncmp(module, "libtsan.so", 10) == 0 || std::strncmp(module, "libc.so", 7) == 0;
}

// The library of the first frame of the stack outside the runtime and the
// C library (an allocator or a memcpy the runtime intercepts, strdup around
// malloc).
const char* owner(void* const* trace) {
    for (std::uintptr_t i = 0; i < kFrames && trace[i] != nullptr; ++i) {
        const char* module = module_of(trace[i]);
        if (!is_runtime(module)) return module;
    }
    return "";
}

// Whether the stack starts in the runtime's allocator (cairo hands a freed
// object on through its pool, so the runtime takes the block's allocation,
// or its final free, for an access), and whether it is an allocation.
bool in_allocator(void* const* trace, bool& allocation) {
    const char* function = "";
    if (trace[0] == nullptr || std::strncmp(module_of(trace[0], &function), "libtsan.so", 10) != 0) return false;
    allocation = std::strstr(function, "free") == nullptr;
    for (const char* name : {"malloc", "calloc", "realloc", "free"})
        if (std::strstr(function, name) != nullptr) return true;
    return false;
}

// The library a module's objects belong to, as far as this filter goes:
// the text stack's modules are one; null for any other module.
const char* library_of(const char* module) {
    for (const char* name : {"libcairo.so.2", "librsvg-2.so.2"})
        if (std::strcmp(module, name) == 0) return name;
    for (const char* prefix : {"libglib-2.0.so", "libgobject-2.0.so", "libpango-1.0.so", "libpangoft2-1.0.so",
                               "libpangocairo-1.0.so", "libfontconfig.so", "libharfbuzz.so", "libfreetype.so"})
        if (std::strncmp(module, prefix, std::strlen(prefix)) == 0) return "text";
    return nullptr;
}

bool same_library(const char* a, const char* b) {
    const char *of_a = library_of(a), *of_b = library_of(b);
    return std::strcmp(a, b) == 0 || (of_a != nullptr && of_b != nullptr && std::strcmp(of_a, of_b) == 0);
}

bool is_library(const char* module) { return library_of(module) != nullptr; }

bool library_object_race(void* report) {
    const char* description = nullptr;
    int count = 0, stacks = 0, mops = 0, locs = 0, mutexes = 0, threads = 0, tids = 0;
    void* sleep[1] = {};
    if (!__tsan_get_report_data(report, &description, &count, &stacks, &mops, &locs, &mutexes, &threads, &tids, sleep,
                                1) ||
        description == nullptr || std::strcmp(description, "data-race") != 0 || mops < 1) {
        return false;
    }
    // The library that allocated the block: from the location, else from an
    // access that is its allocation.
    const char* library = "";
    void* trace[kFrames] = {};
    void* addr = nullptr;
    int tid = 0;
    if (locs > 0) {
        const char* type = nullptr;
        std::uintptr_t start = 0, size = 0;
        int fd = 0, suppressable = 0;
        if (!__tsan_get_report_loc(report, 0, &type, &addr, &start, &size, &tid, &fd, &suppressable, trace,
                                   kFrames) ||
            type == nullptr || std::strcmp(type, "heap") != 0) {
            return false;
        }
        library = owner(trace);
    }
    // Every access by that library, or by the allocator on its block; an
    // access whose stack the runtime lost counts for neither side. With no
    // location, the runtime met the race as the block was freed (a live
    // block has one): where the other access is the library's allocation,
    // the free is the library's too, even when the tail call of
    // cairo_destroy leaves only our frame above it.
    constexpr int kMops = 4;  // a data race has two
    if (mops > kMops) return false;
    void* access[kMops][kFrames] = {};
    bool allocator[kMops] = {}, allocation[kMops] = {};
    const int shown = mops;
    for (int m = 0; m < shown; ++m) {
        int size_bytes = 0, write = 0, atomic = 0;
        if (!__tsan_get_report_mop(report, std::uintptr_t(m), &tid, &addr, &size_bytes, &write, &atomic, access[m],
                                   kFrames)) {
            return false;
        }
        allocator[m] = in_allocator(access[m], allocation[m]);
        if (*library == '\0' && allocator[m] && is_library(owner(access[m]))) library = owner(access[m]);
    }
    bool by_library = false, allocated_by_library = false, by_other = false;
    for (int m = 0; m < shown; ++m) {
        if (access[m][0] == nullptr) continue;
        const char* module = owner(access[m]);
        if (*library == '\0') library = module;
        const bool mine = same_library(module, library);
        if (allocator[m]) {
            by_library = by_library || mine;
            allocated_by_library = allocated_by_library || (mine && allocation[m]);
        } else if (mine) {
            by_library = true;
        } else {
            by_other = true;
        }
    }
    if (by_other && !(locs == 0 && allocated_by_library)) return false;
    return by_library && is_library(library);
}

}  // namespace

bool __tsan::OnReport(const ReportDesc* report, bool suppressed) {
    return suppressed || library_object_race(const_cast<ReportDesc*>(report));
}
