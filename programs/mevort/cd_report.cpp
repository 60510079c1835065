// The CD-ROM listings of the drive report: volume descriptors and tracks.
#include "cdrom/cdrom.h"
#include "cdrom/iso_layout.h"
#include "mevort/mevort.h"
#include "platform/platform.h"

int print_cd_descriptors(const Volume& volume) {
    con_puts("Physikalische Datei Systeme:\n");
    con_puts("#\tID\tEnc\tRoot\n");
    // The limit bounds the walk on a disc whose descriptors never reach a terminator; running into
    // it also returns 0.
    for (uint32_t n = 0; n < cd_descriptor_scan_limit; ++n) {
        CdDescriptorSummary d{};
        switch (cd_describe_descriptor(volume, n, d)) {
            case CdDescriptorRead::read_failed: return 1;
            case CdDescriptorRead::terminator: return 0;
            case CdDescriptorRead::described: break;
        }
        // The precisions cut the two texts at five and three characters. By the printf rules "%.u"
        // prints nothing for 0, so a descriptor with root extent 0 leaves that column blank.
        con_printf("%.2X\t%.5s\t%.3s\t%.u", static_cast<unsigned>(d.type), d.standard_id, d.encoding,
                   static_cast<unsigned>(d.root_extent));
        if (d.type == vd_type_boot) con_puts("\t(boot)");
        con_puts("\n");
    }
    return 0;
}

void print_cd_sessions(uint8_t drive) {
    con_puts("CD-ROM Session Informationen:\n");
    CdDiskInfo disk{};
    if (!cd_disk_info(drive, 0, &disk)) return;
    con_printf("Tracks: %u - %u\n", static_cast<unsigned>(disk.lowest_track),
               static_cast<unsigned>(disk.highest_track));
    // A first track above the last one leaves no range to walk, so the listing ends here with the
    // guess at a CD-Extra.
    if (disk.lowest_track > disk.highest_track) {
        con_puts("Dies ist vermutlich eine CD-Extra (1 Audio Session, 1 Daten Session)\n");
        return;
    }
    con_puts("Liste der Tracks:\n");
    con_puts("Track #\tStart    Typ\n");
    bool any_data = false;
    // Wider than a track number, so that a highest track of 255 ends the list.
    for (int t = disk.lowest_track; t <= disk.highest_track; ++t) {
        CdTrackInfo track{};
        // A track that cannot be read ends the listing at once. The line about a missing data
        // track is then left out too, since the remaining tracks were not looked at.
        if (!cd_track_info(drive, 0, static_cast<uint8_t>(t), &track)) return;
        // Each part of the address is padded to two digits: minute 2, second 5, frame 0 shows as
        // 02:05.00.
        con_printf("%.2u\t%.2u:%.2u.%.2u ", static_cast<unsigned>(t), static_cast<unsigned>(track.start.minute),
                   static_cast<unsigned>(track.start.second), static_cast<unsigned>(track.start.frame));
        bool data = (track.control & track_control_data) != 0;
        con_puts(data ? "DATA\n" : "AUDIO\n");
        any_data = any_data || data;
    }
    if (!any_data) con_puts("Kein Datentrack gefunden!\n");
}
