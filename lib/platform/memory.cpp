// The far heap and the virtual-memory manager of the host stand-in.
//
// The manager behaves as one of the two kinds a DOS machine has. By default
// as an expanded-memory manager: a lock maps the block itself into the page
// frame, one block at a time, and costs no copy. With WENDEL_VM_COPIES as an
// extended-memory manager: each block lives in its own backing store, and a
// lock copies it into the one window that is mapped; the unlock copies the
// window back only when the caller says it changed, and then poisons the
// window. So a pointer kept past its unlock reads garbage and loses what it
// writes, as it would on a DOS machine; the tests run the cache that way.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/host.h"

using namespace host;

#if defined(__SANITIZE_ADDRESS__)
#define FAR_KEEPS_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FAR_KEEPS_BLOCKS 0
#endif
#endif
#ifndef FAR_KEEPS_BLOCKS
#define FAR_KEEPS_BLOCKS 1
#endif

namespace {

// Sector buffers and scan records are taken and given back thousands of
// times in a run, in a few sizes: a block of such a size, given back, waits
// in a short list of its size for the next request, which costs a fraction
// of a trip through the C heap. A sanitizer build leaves every block to the
// C heap, so that it sees every use after a release.
struct FarHeader {
    std::size_t bytes;
    std::size_t spare;  // keeps the block behind it aligned as malloc's are
};
constexpr std::size_t kept_bytes_max = 4096;
constexpr int kept_sizes = 8;
constexpr int kept_per_size = 8;
struct KeptBlocks {
    std::size_t bytes = 0;  // 0: the list is not taken yet
    int count = 0;
    FarHeader* block[kept_per_size];
};
KeptBlocks kept[kept_sizes];

}  // namespace

void* far_alloc(std::size_t bytes) {
    ++far_allocations;
    if (settings.fail_alloc && (far_allocations == settings.fail_alloc ||
                                (settings.fail_alloc_onwards && far_allocations > settings.fail_alloc)))
        return nullptr;
    if (bytes == 0) bytes = 1;
    // Cleared here rather than by calloc: the C heap hands small blocks back
    // from its per-thread lists only to malloc. (The clearing is one the
    // compiler cannot fold back into a calloc.)
    if constexpr (FAR_KEEPS_BLOCKS) {
        for (KeptBlocks& k : kept) {
            if (k.bytes != bytes) continue;
            if (k.count == 0) break;
            void* p = k.block[--k.count] + 1;
            explicit_bzero(p, bytes);
            return p;
        }
        if (bytes > SIZE_MAX - sizeof(FarHeader)) return nullptr;
        auto* h = static_cast<FarHeader*>(std::malloc(sizeof(FarHeader) + bytes));
        if (!h) return nullptr;
        h->bytes = bytes;
        explicit_bzero(h + 1, bytes);
        return h + 1;
    }
    void* p = std::malloc(bytes);
    if (p) explicit_bzero(p, bytes);
    return p;
}

void far_free(void* p) {
    if constexpr (FAR_KEEPS_BLOCKS) {
        if (!p) return;
        FarHeader* h = static_cast<FarHeader*>(p) - 1;
        if (h->bytes <= kept_bytes_max) {
            for (KeptBlocks& k : kept) {
                if (k.bytes == 0) k.bytes = h->bytes;
                if (k.bytes != h->bytes) continue;
                if (k.count == kept_per_size) break;
                k.block[k.count++] = h;
                return;
            }
        }
        std::free(h);
        return;
    }
    std::free(p);
}

namespace {

constexpr uint32_t block_bytes = 48000;
constexpr uint8_t poison = 0xCC;

// The first blocks come from one mapping of the host, asked for in huge
// pages: the cache touches every block when it starts, and the host's first
// touch of a small page costs more than the block's use in a short run.
// Blocks past it come from the heap.
constexpr uint32_t arena_blocks = 64;
constexpr std::size_t huge_page = std::size_t{2} << 20;

struct Unmap {
    std::size_t bytes = 0;
    void operator()(void* p) const { munmap(p, bytes); }
};

struct Arena {
    std::unique_ptr<void, Unmap> mapping;
    uint8_t* base = nullptr;  // aligned to a huge page
    uint32_t blocks = 0;

    void reserve(uint32_t count) {
        *this = Arena();
        if (count == 0) return;
        const std::size_t bytes = (std::size_t{count} * block_bytes + huge_page - 1) / huge_page * huge_page;
        void* m = mmap(nullptr, bytes + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return;
        mapping = std::unique_ptr<void, Unmap>(m, Unmap{bytes + huge_page});
        const auto at = (reinterpret_cast<uintptr_t>(m) + huge_page - 1) & ~uintptr_t(huge_page - 1);
        base = reinterpret_cast<uint8_t*>(at);
#ifdef MADV_HUGEPAGE
        madvise(base, bytes, MADV_HUGEPAGE);
#endif
        blocks = count;
    }
};

struct VmBlock {
    bool used = false;
    uint8_t* store = nullptr;         // the block's bytes
    std::unique_ptr<uint8_t[]> heap;  // when they are not in the arena
    bool handed_out_before = false;   // an arena block's bytes are not fresh
};

struct VmState {
    bool started = false;
    std::vector<VmBlock> blocks;  // handle = index + 1
    uint32_t in_use = 0;
    uint32_t mapped = 0;                // handle of the locked block, 0 = none
    std::unique_ptr<uint8_t[]> window;  // copying manager only
    bool copies = false;
    Arena arena;
};

VmState vm;

VmBlock* block_of(uint32_t handle) {
    if (!vm.started || handle == 0 || handle > vm.blocks.size()) return nullptr;
    VmBlock& b = vm.blocks[handle - 1];
    return b.used ? &b : nullptr;
}

}  // namespace

void host::reset_virtual_memory() { vm = VmState(); }

bool vm_start(uint16_t paragraphs) {
    // The manager takes 2000 to 4096 paragraphs of conventional memory for
    // its own use; anything else is a caller's mistake.
    if (!settings.virtual_memory || paragraphs < 2000 || paragraphs > 4096) return false;
    if (vm.started) return true;
    vm = VmState();
    vm.copies = settings.vm_copies;
    if (vm.copies) {
        vm.window.reset(new uint8_t[block_bytes]);
        std::memset(vm.window.get(), poison, block_bytes);
    }
    vm.arena.reserve(settings.vm_blocks < arena_blocks ? settings.vm_blocks : arena_blocks);
    vm.started = true;
    return true;
}

bool vm_maps_in_place() { return vm.started && !vm.copies; }

uint32_t vm_allocate(uint32_t bytes) {
    if (!vm.started || bytes == 0 || bytes > block_bytes || vm.in_use >= settings.vm_blocks) return 0;
    size_t i = 0;
    while (i < vm.blocks.size() && vm.blocks[i].used) ++i;
    if (i == vm.blocks.size()) vm.blocks.emplace_back();
    VmBlock& b = vm.blocks[i];
    b.used = true;
    if (i < vm.arena.blocks) {
        // A fresh mapping reads as zeros; a block handed out again is
        // cleared as a new one from the heap would be.
        b.store = vm.arena.base + i * block_bytes;
        if (b.handed_out_before) std::memset(b.store, 0, block_bytes);
        b.handed_out_before = true;
    } else {
        b.heap.reset(new uint8_t[block_bytes]());
        b.store = b.heap.get();
    }
    ++vm.in_use;
    return uint32_t(i + 1);
}

void* vm_lock(uint32_t handle) {
    VmBlock* b = block_of(handle);
    if (!b) return nullptr;
    uint8_t* window = vm.copies ? vm.window.get() : b->store;
    if (vm.mapped == handle) return window;
    // One window: a second block cannot be mapped while the first is locked.
    if (vm.mapped != 0) return nullptr;
    if (vm.copies) std::memcpy(window, b->store, block_bytes);
    vm.mapped = handle;
    return window;
}

void vm_unlock(uint32_t handle, bool changed) {
    VmBlock* b = block_of(handle);
    if (!b || vm.mapped != handle) return;
    if (vm.copies) {
        if (changed) std::memcpy(b->store, vm.window.get(), block_bytes);
        std::memset(vm.window.get(), poison, block_bytes);
    }
    vm.mapped = 0;
}

void vm_free(uint32_t handle) {
    VmBlock* b = block_of(handle);
    if (!b) return;
    if (vm.mapped == handle) {
        if (vm.copies) std::memset(vm.window.get(), poison, block_bytes);
        vm.mapped = 0;
    }
    b->used = false;
    b->store = nullptr;
    b->heap.reset();
    --vm.in_use;
}

void vm_end() { vm = VmState(); }
