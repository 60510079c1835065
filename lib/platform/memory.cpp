// The far heap and the virtual-memory manager of the host stand-in.
//
// The manager behaves as an extended-memory manager does: each block lives
// in its own backing store, and a lock copies it into the one window that
// is mapped; the unlock copies the window back only when the caller says it
// changed, and then poisons the window. So a pointer kept past its unlock
// reads garbage and loses what it writes, as it would on a DOS machine.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/host.h"

using namespace host;

void* far_alloc(std::size_t bytes) {
    ++far_allocations;
    if (settings.fail_alloc &&
        (far_allocations == settings.fail_alloc ||
         (settings.fail_alloc_onwards && far_allocations > settings.fail_alloc)))
        return nullptr;
    return std::calloc(1, bytes ? bytes : 1);
}

void far_free(void* p) { std::free(p); }

namespace {

constexpr uint32_t block_bytes = 48000;
constexpr uint8_t poison = 0xCC;

struct VmBlock {
    bool used = false;
    std::unique_ptr<uint8_t[]> store;
};

struct VmState {
    bool started = false;
    std::vector<VmBlock> blocks;  // handle = index + 1
    uint32_t in_use = 0;
    uint32_t mapped = 0;          // handle of the locked block, 0 = none
    std::unique_ptr<uint8_t[]> window;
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
    vm.window.reset(new uint8_t[block_bytes]);
    std::memset(vm.window.get(), poison, block_bytes);
    vm.started = true;
    return true;
}

uint32_t vm_allocate(uint32_t bytes) {
    if (!vm.started || bytes == 0 || bytes > block_bytes || vm.in_use >= settings.vm_blocks) return 0;
    size_t i = 0;
    while (i < vm.blocks.size() && vm.blocks[i].used) ++i;
    if (i == vm.blocks.size()) vm.blocks.emplace_back();
    VmBlock& b = vm.blocks[i];
    b.used = true;
    b.store.reset(new uint8_t[block_bytes]());
    ++vm.in_use;
    return uint32_t(i + 1);
}

void* vm_lock(uint32_t handle) {
    VmBlock* b = block_of(handle);
    if (!b) return nullptr;
    if (vm.mapped == handle) return vm.window.get();
    // One window: a second block cannot be mapped while the first is locked.
    if (vm.mapped != 0) return nullptr;
    std::memcpy(vm.window.get(), b->store.get(), block_bytes);
    vm.mapped = handle;
    return vm.window.get();
}

void vm_unlock(uint32_t handle, bool changed) {
    VmBlock* b = block_of(handle);
    if (!b || vm.mapped != handle) return;
    if (changed) std::memcpy(b->store.get(), vm.window.get(), block_bytes);
    std::memset(vm.window.get(), poison, block_bytes);
    vm.mapped = 0;
}

void vm_free(uint32_t handle) {
    VmBlock* b = block_of(handle);
    if (!b) return;
    if (vm.mapped == handle) {
        std::memset(vm.window.get(), poison, block_bytes);
        vm.mapped = 0;
    }
    b->used = false;
    b->store.reset();
    --vm.in_use;
}

void vm_end() { vm = VmState(); }
