// How many references each cluster has: FAT entries that name it, and
// directory entries whose first cluster it is. A map of two bits per
// cluster, made in one pass over the first FAT and one walk of the
// directory tree when a run first needs it, and kept up to date by the
// allocation and the freeing of chains.
//
// On a sound volume a chain's first cluster has one reference (its
// directory entry), every other cluster of a chain one (the FAT entry
// before it), and a free cluster none. A damaged volume breaks this in
// ways that the entry-by-entry checks of a chain cannot see:
// - two chains that run into one cluster, or an entry that names a cluster
//   in the middle of another chain (cross-linked): freeing either would
//   free the other's clusters with it;
// - a chain or an entry that runs into a cluster the FAT marks free: handed
//   out again, that cluster would join the new chain to the damaged one.
#pragma once

#include <cstdint>

#include "volume/volume.h"

// What the map says of a cluster: 0, 1 or 2 (two or more) references;
// links_unknown when there is no map (the FAT could not be read
// through, or the FAT is larger than the map is made for): the callers
// then act as they would without it. No memory for the map ends the run
// with the caller's message.
constexpr uint8_t links_unknown = 0xFF;
uint8_t cluster_links(const Volume& volume, uint32_t cluster, uint16_t no_memory_message);

// A FAT entry now names `to` (a cluster appended to a chain), or a
// reference to it has gone (the FAT entry before it freed, or the entry of
// the chain that begins with it removed).
void note_link_added(const Volume& volume, uint32_t to);
void note_link_removed(const Volume& volume, uint32_t to);

// A free cluster that the allocation may hand out: free clusters that a
// chain still runs into are left alone.
inline bool free_cluster_is_unlinked(const Volume& volume, uint32_t cluster, uint16_t no_memory_message) {
    const uint8_t n = cluster_links(volume, cluster, no_memory_message);
    return n == 0 || n == links_unknown;
}
