// Virtual-memory manager of the host stand-in: blocks of 48000 bytes, one
// mapped at a time; as an extended-memory manager, contents kept only
// through an unlock that says changed; as an expanded-memory manager, the
// block itself mapped.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/platform.h"
#include "test_support.h"

namespace {

using Env = std::map<std::string, std::string>;

TEST(PlatformVirtualMemory, SettingsLimitTheManager) {
    {
        wt::ScopedEnv env(Env{{"WENDEL_VIRTUAL_MEMORY", "0"}});
        EXPECT_FALSE(vm_start(4096));
        EXPECT_EQ(vm_allocate(48000), 0u);
    }
    wt::ScopedEnv env(Env{{"WENDEL_VM_BLOCKS", "3"}});
    EXPECT_FALSE(vm_start(1999));  // less than the manager needs for itself
    ASSERT_TRUE(vm_start(4096));
    uint32_t h[4];
    for (uint32_t& x : h) x = vm_allocate(48000);
    EXPECT_NE(h[0], 0u);
    EXPECT_NE(h[1], 0u);
    EXPECT_NE(h[2], 0u);
    EXPECT_EQ(h[3], 0u);
    EXPECT_EQ(vm_allocate(48001), 0u);
    vm_free(h[1]);
    uint32_t again = vm_allocate(48000);
    EXPECT_NE(again, 0u);
    EXPECT_EQ(vm_allocate(48000), 0u);
    vm_end();
    EXPECT_EQ(vm_lock(h[0]), nullptr);
    EXPECT_EQ(vm_allocate(48000), 0u);
}

TEST(PlatformVirtualMemory, OnlyTheLockedBlockIsValidAndOnlyChangesSaidSoAreKept) {
    wt::ScopedEnv env(Env{{"WENDEL_VM_COPIES", "1"}});
    ASSERT_TRUE(vm_start(2000));
    EXPECT_FALSE(vm_maps_in_place());
    uint32_t a = vm_allocate(48000), b = vm_allocate(48000);
    ASSERT_TRUE(a && b);

    uint8_t* p = static_cast<uint8_t*>(vm_lock(a));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[47999], 0);
    EXPECT_EQ(vm_lock(b), nullptr);  // one window: a is still mapped
    std::memset(p, 0xA1, 48000);
    vm_unlock(a, true);

    uint8_t* q = static_cast<uint8_t*>(vm_lock(b));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q[100], 0);  // b's own contents, not a's
    q[100] = 0xB2;
    vm_unlock(b, false);  // not said to be changed: lost

    uint8_t* stale = q;
    p = static_cast<uint8_t*>(vm_lock(a));
    EXPECT_EQ(p[0], 0xA1);
    EXPECT_EQ(p[47999], 0xA1);
    vm_unlock(a, false);
    stale[5] = 0x77;  // a write through a pointer kept past its unlock
    p = static_cast<uint8_t*>(vm_lock(a));
    EXPECT_EQ(p[5], 0xA1);
    vm_unlock(a, false);

    q = static_cast<uint8_t*>(vm_lock(b));
    EXPECT_EQ(q[100], 0);
    vm_unlock(b, false);
    vm_end();
}

TEST(PlatformVirtualMemory, AnExpandedMemoryManagerMapsTheBlocksThemselves) {
    // More blocks than come from the manager's first mapping, so that the
    // blocks from the heap are tried too.
    constexpr uint32_t count = 70;
    wt::ScopedEnv env(Env{{"WENDEL_VM_COPIES", "0"}, {"WENDEL_VM_BLOCKS", std::to_string(count)}});
    ASSERT_TRUE(vm_start(4096));
    EXPECT_TRUE(vm_maps_in_place());
    uint32_t h[count];
    for (uint32_t i = 0; i < count; ++i) {
        h[i] = vm_allocate(48000);
        ASSERT_NE(h[i], 0u) << i;
        uint8_t* p = static_cast<uint8_t*>(vm_lock(h[i]));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[0] | p[47999], 0) << i;
        EXPECT_EQ(vm_lock(h[i]), p);  // locked again: the same address
        std::memset(p, int(i + 1), 48000);
        vm_unlock(h[i], false);  // mapped in place: kept all the same
    }
    EXPECT_EQ(vm_allocate(48000), 0u);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = static_cast<const uint8_t*>(vm_lock(h[i]));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[0], uint8_t(i + 1));
        EXPECT_EQ(p[47999], uint8_t(i + 1));
        if (i > 0) {
            EXPECT_EQ(vm_lock(h[i - 1]), nullptr);  // still one at a time
        }
        vm_unlock(h[i], true);
    }
    // A block handed back and out again reads as a new one.
    vm_free(h[3]);
    vm_free(h[count - 1]);
    for (uint32_t k : {3u, count - 1}) {
        const uint32_t again = vm_allocate(48000);
        ASSERT_NE(again, 0u);
        const uint8_t* p = static_cast<const uint8_t*>(vm_lock(again));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[0] | p[24000] | p[47999], 0) << k;
        vm_unlock(again, false);
    }
    vm_end();
}

}  // namespace
