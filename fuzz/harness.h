// Shared frame of the fuzz targets: one input is a fixed-size script header
// followed by a volume image that lives in memory only. The frame brings the
// process-wide state (settings, code page, sector cache) to a known start for
// every input, runs the target's body with the console captured, and ends
// the run as a program would (cache written back), so that the target can
// judge what the run did to the image and what it printed.
//
// The CD-ROM target is also compiled into the regression tests, which run
// the inputs that once made it fail through it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fat/fat.h"
#include "volume/volume.h"

namespace wfuzz {

// Bytes of the script header in front of the image, per target.
constexpr size_t fat_read_header_bytes = 256;
constexpr size_t cd_read_header_bytes = 256;
constexpr size_t fat_write_header_bytes = 512;

// Volumes larger than this are fuzzed as the input gives them; smaller ones
// are padded with zeros (or cut) to the size their boot sector or volume
// descriptor claims, so that seeds can leave out the zero tail of an image
// and every transfer outside the claimed volume shows up as a failed one.
constexpr size_t padded_volume_limit = 4u << 20;

// What a target needs of a run besides its body.
struct RunSettings {
    uint8_t drive = 2;   // 0 = A:
    bool cdrom = false;  // map the image as a CD-ROM drive
    uint16_t code_page = 850;
    bool cache_off = false;
    bool virtual_memory = false;
    bool iso_only = false;
    std::string cwd;  // DOS current directory of the drive, "" = root
};

// What the frame saw of a run.
struct RunRecord {
    std::string console;  // everything printed, code-page bytes
    int exit_code = -1;   // DosExit code, -1 when the body returned
};

// Runs body over the image mapped as the drive of the settings. The image
// must outlive the call; the cache is written back into it before return.
RunRecord run_on_image(const RunSettings& settings, std::vector<uint8_t>& image, const std::function<void()>& body);

// Little-endian readers for the raw image.
uint16_t le16_at(const std::vector<uint8_t>& image, size_t offset);
uint32_t le32_at(const std::vector<uint8_t>& image, size_t offset);

// Fits a FAT image to the size its boot sector claims (see
// padded_volume_limit). True when it was fitted, so that every sector of the
// volume is there and nothing beyond it.
bool fit_fat_image(std::vector<uint8_t>& image);
// The same for an ISO image and the volume space size of its primary
// descriptor.
bool fit_iso_image(std::vector<uint8_t>& image);

// The first sector number of every failed transfer that a run reported
// (library messages 0 to 3), reads and writes apart.
struct FailedTransfers {
    std::vector<uint32_t> reads;
    std::vector<uint32_t> writes;
};
FailedTransfers failed_transfers(const std::string& console);

// NUL-separated strings of a header area, up to the first empty one.
std::vector<std::string> header_strings(const uint8_t* data, size_t bytes);

// Walks a directory tree from dir, depth first, as the listing and copy
// programs do: every entry is visited once per directory it appears in, a
// subdirectory that names a directory on the way down (or the root) is not
// entered again, and the walk gives up after a fixed number of calls, so a
// damaged tree costs bounded time in the frame itself. visit gets the entry
// and its long path below dir.
struct WalkLimits {
    int max_depth = 12;
    int max_calls = 4000;
};
void walk_tree(Volume& volume, const EntryInfo& dir, const WalkLimits& limits,
               const std::function<void(const EntryInfo&, const std::string&)>& visit);

// Follows the cluster chain of an entry with next_cluster, guarded as every
// chain walk of the library is. Returns the clusters seen.
uint32_t walk_chain(const Volume& volume, uint32_t first, uint32_t limit);

// True for "." and "..".
bool is_dot(const char* name);

// With WENDEL_FUZZ_SHOW_CONSOLE set, a line into the captured console among
// the library's own messages (what a target did, for reading a finding).
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A finding: the target's check failed. Fuzzing aborts with the text; the
// regression tests report it as a failure.
void report_finding(const std::string& text);
// The findings of the current input (cleared by run_on_image).
const std::vector<std::string>& findings();

}  // namespace wfuzz

// The three targets' bodies, one input each (script header + image).
int fuzz_fat_read(const uint8_t* data, size_t size);
int fuzz_cd_read(const uint8_t* data, size_t size);
int fuzz_fat_write(const uint8_t* data, size_t size);
