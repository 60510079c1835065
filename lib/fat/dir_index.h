// The index of a directory that entries are being created in: its names,
// its 8.3 names and its free slots, taken by one scan and then kept in step
// with every entry that creation writes, so that the existing-name search,
// each alias candidate and the free-run search cost a look-up instead of a
// scan of the whole directory. Every answer is the one the scan from the
// directory's start gives, entry for entry.
//
// Any other change of the directory's sectors or of the FAT entries of its
// chain, and every write-back that empties the cache, drops the index; the
// next use takes it again. Where a directory cannot be indexed (the cache
// is off, the chain loops or its sectors cannot all be read, a damaged
// entry ends the scan early) there is no index, and the callers scan as
// they always have, meeting the damage there with its message.
#pragma once

#include <cstdint>

#include "fat/fat.h"

struct DirIndex;

// The index of the directory, taken now when there is none; null when the
// directory cannot be indexed.
DirIndex* dir_index_of(Volume& volume, const EntryInfo& directory);

// The existing-name search of entry creation: the first entry in directory
// order for which same(found, wanted) holds, a test that compares names as
// match_plain_name does (the index finds the candidates by that key). 1 found (found, and behind: the scan cursor just
// behind its 8.3 slot), 0 none, -1 the index could not answer (it is dropped; the caller scans).
int dir_index_find_name(DirIndex* index, Volume& volume, bool (*same)(const EntryInfo& found, const EntryInfo& wanted),
                        const EntryInfo& wanted, EntryInfo& found, DirCursor& behind);

// The alias search: whether an entry carries the dotted 8.3 name `text`
// (ASCII letters without case). 0 no entry; 1 the first such entry has a
// long name other than `long_name`; 2 its long name may be `long_name`, and
// taken holds that entry; -1 the index could not answer.
int dir_index_find_alias(DirIndex* index, Volume& volume, const char* text, const char* long_name, EntryInfo& taken);

// Whether some entry may have exactly this long name (false: surely none).
bool dir_index_may_hold(const DirIndex* index, const char* long_name);

// Where the numeric-tail search for an alias last stopped, for the search
// that begins with the same first candidate: every candidate before it is
// known to be taken (entries are only ever added while the index lasts).
struct AliasProgress {
    char short_base[8];
    char short_ext[3];
    int base_length;
    int16_t counter;
    uint32_t tries;
};
bool dir_index_alias_progress(const DirIndex* index, const AliasProgress& start, AliasProgress& at);
void dir_index_note_alias_progress(DirIndex* index, const AliasProgress& start, const AliasProgress& at);

// The free-run search from the directory's start, as find_free_slots: 0 a
// run of `wanted` free slots (cursor at its first), 1 none, 2 only a run of
// `pending` free slots at the end of the chain (cursor at its first);
// dir_index_no_answer when the index is gone.
constexpr uint16_t dir_index_no_answer = 0xFFFF;
uint16_t dir_index_free_run(DirIndex* index, const Volume& volume, DirCursor& cursor, uint16_t wanted,
                            uint16_t& pending);

// The last cluster of the directory's chain; 0 for the fixed root area or
// when the index is gone.
uint32_t dir_index_last_cluster(const DirIndex* index);

// Entry creation writes `slots` slots from the start of the run that the
// last dir_index_free_run gave (or, when that found none, from the first
// slot of the cluster the directory grows by). Between begin and end the
// index takes those writes, and the growth of the chain, as its own; end
// brings it up to date, or drops it when what is on the disk is not what
// it expects. An index whose write never ended (a fatal end in between) is
// dropped at its next use.
void dir_index_begin_write(DirIndex* index);
void dir_index_end_write(DirIndex* index, Volume& volume, uint16_t slots);
