// Mevort's main flow and the report on the DOS state and the FAT volume.
#include "cache/cache.h"
#include "common/habits.h"
#include "kinds/kinds.h"
#include "kinds/start.h"
#include "mevort/mevort.h"
#include "platform/platform.h"
#include "volume/codepage.h"
#include "volume/fat_layout.h"
#include "volume/messages.h"

namespace {

constexpr const char* version_text = "1.79";

// "%lu" takes an unsigned long, which can be wider than uint32_t; a variadic call does not convert
// the argument by itself.
unsigned long ul(uint32_t v) { return static_cast<unsigned long>(v); }

const char* file_system_name(const Volume& volume) {
    switch (volume.fat_type) {
        case fat12: return "FAT12\n";
        case fat16: return "FAT16\n";
        case fat32: return "FAT32\n";
        // A CD-ROM leaves this switch to be named by its cd_format below; every other type returns
        // from here.
        case fat_cdrom: break;
        default: return "Unbekannt\n";
    }
    switch (volume.cd_format) {
        case cd_iso9660: return "CD-ROM: ISO-9660\n";
        case cd_joliet: return "CD-ROM: Microsoft Joliet\n";
        default: return "CD-ROM: Unbekannt\n";
    }
}

// The banner and the DOS lines that head every report.
void print_dos_lines() {
    con_printf("Brenk's Info f\x81r lange Dateinamen %s\n", version_text);
    DosVersion dos = query_dos_version();
    con_printf("DOS Version: %X-%u.%u\tCode page: %u\n", static_cast<unsigned>(dos.oem),
               static_cast<unsigned>(dos.major), static_cast<unsigned>(dos.minor),
               static_cast<unsigned>(query_code_page()));
}

void print_report(const Volume& volume) {
    print_dos_lines();
    con_printf("Laufwerk: %u\nBytes pro Sektor: %u\n", static_cast<unsigned>(volume.drive),
               static_cast<unsigned>(volume.bytes_per_sector));
    // A CD-ROM gets descriptors, tracks and session figures in place of the cluster and FAT
    // geometry. The result of print_cd_descriptors is not used: after a failed block read the
    // tracks and the rest of the report still follow.
    if (volume.fat_type == fat_cdrom) {
        print_cd_descriptors(volume);
        print_cd_sessions(volume.drive);
        con_printf("Erster Root Sektor: %u\n", static_cast<unsigned>(volume.first_root_sector));
        con_printf("Session Gr\x94sse: %lu\n", ul(volume.total_sectors));
        con_printf("Session Start: %lu\n", ul(volume.session_start));
    } else {
        con_printf("Sektoren pro Cluster: %u\n", static_cast<unsigned>(volume.sectors_per_cluster));
        con_printf("Anzahl Clusters: %lu\n", ul(volume.cluster_limit));
        con_printf("Anzahl FATs: %u   Anzahl Root Eintr\x84ge: %u\n", static_cast<unsigned>(volume.fat_count),
                   static_cast<unsigned>(volume.root_entries));
        con_printf("Media Descriptor: %x\nSektoren pro FAT: %lu\n", static_cast<unsigned>(volume.media_descriptor),
                   ul(volume.sectors_per_fat));
        con_printf("Sektoren / reserviert: %lu / %u\n", ul(volume.total_sectors),
                   static_cast<unsigned>(volume.reserved_sectors));
        con_printf("Erster Datensektor: %lu\n", ul(volume.first_data_sector));
        con_printf("Erster Root Sektor/Cluster: %lu/%lu\n", ul(volume.first_root_sector), ul(volume.root_cluster));
        con_printf("Root Sektoren: %u\nFAT-Eintr\x84ge pro Sektor: %u\n", static_cast<unsigned>(volume.root_sectors),
                   static_cast<unsigned>(volume.fat_entries_per_sector));
    }
    // From here on the lines are common to both kinds of volume. The precision stops the label
    // after 32 characters at the latest.
    con_printf("Bezeichnung: %.32s\n", volume.label);
    con_puts("Dateisystem: ");
    con_puts(file_system_name(volume));
    con_puts("FAT32 kompatibler Zugriffsmodus ");
    con_puts(use_extended_io == 1 ? "wird ben\x81tzt\n" : "wird nicht ben\x81tzt\n");
    con_puts("Laufwerkssperrung ");
    // The flag is negative, so the texts stand the other way round than for the access mode above:
    // 1 means that locking is not used.
    con_puts(no_locking == 1 ? "wird nicht ben\x81tzt\n" : "wird ben\x81tzt\n");
}

// Adds the free-cluster line for a FAT32 volume and prints nothing for other types. When
// read_fsinfo reports no memory the line is left out silently; bad signatures get a message
// instead of figures.
void print_fsinfo(const Volume& volume) {
    if (volume.fat_type != fat32) return;
    FsInfo info{};
    switch (read_fsinfo(volume, info)) {
        case FsInfoRead::no_memory: return;
        case FsInfoRead::invalid: con_puts("Erweiterte Dateisystem Info-Signaturen ung\x81ltig!\n"); return;
        case FsInfoRead::valid: break;
    }
    // free_count_unknown is a marker, not a count, and must not be printed as a number. Neither
    // branch ends the line: the next free cluster is added to it below.
    if (info.free_count == free_count_unknown)
        con_puts("Freie Cluster: unbekannt");
    else
        con_printf("Freie Cluster: %lu", ul(info.free_count));
    // The umlaut is written in octal (\204 is 0x84) because a hex escape would also take the
    // following 'c' as a digit.
    con_printf("   N\204chster freier Cluster: %lu\n", ul(info.next_free));
}

}  // namespace

// Returns 1 for a folder drive and 0 after a report, even one on a volume that did not mount
// properly. Once library_start has run, both ways out call cache_shutdown.
int mevort_main(const std::vector<std::string>& arguments) {
    // With has_options false, help, version and any argument beginning with '-' end the run in
    // this call, before the library is started or a drive is touched.
    const std::vector<std::string> args =
        read_host_habits(arguments, {"Brenk's Info f\x81r lange Dateinamen %s\n", false,
                                     "usage: mevort [drive:]  reports on the drive (see mevort(1))"});
    // Only the first argument is used. The test for an empty list guards args[0], which does not
    // exist when no drive was given.
    if (!args.empty()) note_paths_used(args, {args[0]});
    library_start();
    // Without an argument drive_from_path gets a null pointer instead of a path.
    uint8_t drive = drive_from_path(args.empty() ? nullptr : args[0].c_str());
    // The report follows whatever the mount found, also after message 50
    // or 16. An unreadable boot sector leaves the geometry unset: it shows
    // as zeros, under the drive that was asked for.
    Volume volume;
    volume.drive = drive;
    mount_volume(drive, volume);
    // This test must follow the mount, which sets fat_type, and come before print_report, which
    // would treat a folder as a FAT volume and print its geometry.
    if (volume.fat_type == fat_folder) {
        // A redirected drive (a host folder) has no sectors to report on:
        // what DOS says of a drive without direct access.
        print_dos_lines();
        lib_message(msg_no_direct_io);
        cache_shutdown();
        return 1;
    }
    print_report(volume);
    print_fsinfo(volume);
    cache_shutdown();
    return 0;
}
