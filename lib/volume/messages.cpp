// The message catalogue and the fatal-error door.
#include "volume/messages.h"

#include <cstdarg>
#include <cstdio>

#include "platform/platform.h"

namespace {

// Umlauts as code pages 437 and 850 hold them; an escape is always closed by
// a string break so that a following letter cannot extend it.
const char* const messages[lib_message_count] = {
    /*  0 */ "Lesefehler Laufwerk %u Sektoren %u - %u!(0)\n",
    /*  1 */ "Lesefehler Laufwerk %u Sektoren %u - %u!(1)\n",
    /*  2 */ "Schreibfehler Laufwerk %u Sektoren %u - %u!(2)\n",
    /*  3 */ "Schreibfehler Laufwerk %u Sektoren %u - %u!(3)\n",
    /*  4 */ "Nicht gen\x81gend Speicher f\x81r Cache. (4)\n",
    /*  5 */ "Konnte Laufwerk %c nicht sperren (Level 0)!(5)\nWendel Tools laufen nicht unter Windows!\n",
    /*  6 */ "Konnte Laufwerkssperre nicht aufheben auf Laufwerk %u!(6)\n",
    /*  7 */ "Fehler beim Lesen der Laufwerksinfos: %u!(7)\n",
    /*  8 */ "Ger\x84t wird gerade verwendet!(8)\n",
    // Printed as its prefix, the driver's error code in decimal, then the
    // number and the line end; one template gives the same bytes.
    /*  9 */ "Fehler beim Lesen der Track-Infos: %u!(9)\n",
    /* 10 */ "Gew\x81nschter Track (%u) ist ausserhalb des Bereichs!(10)\n",
    /* 11 */ "Gew\x81nschter Track (%u) ist kein DATA Track!(11)\n",
    /* 12 */ "Kein Datentrack auf Laufwerk %c gefunden!(12)\n",
    /* 13 */ "Kann nicht vom CD-ROM lesen.(13)\n",
    /* 14 */ "Cache Fehler! Bitte Hersteller kontaktieren.(14)\n",
    /* 15 */ "Fehler beim Lesen von CD-ROM (15)\n",
    /* 16 */ "Konnte BPB nicht lesen!(16)\n",
    /* 17 */ "Unbekanntes Dateisystem!(17)\n",
    /* 18 */ "Zuwenig Speicher!(18)\n",
    /* 19 */ "Zuwenig Speicher! FAT besch\204digt auf Laufwerk %c Cluster %u! (19)\n",
    /* 20 */ "Zuwenig Speicher!(20)\n",
    /* 21 */ "Unbekannter FAT Typ wird nicht unterst\x81tzt!(21)\n",
    /* 22 */ "Zuwenig Speicher!(22)\n",
    /* 23 */ "Unbekannter FAT Typ wird nicht unterst\x81tzt!(23)\n",
    /* 24 */ "Zuwenig Speicher!(24)\n",
    /* 25 */ "Zuwenig Speicher!(25)\n",
    /* 26 */ "Verzeichnis konnte nicht gelesen werden!(26)\n",
    /* 27 */ "Zuwenig Speicher!(27)\n",
    /* 28 */ "Unbekannter FAT Typ wird nicht unterst\x81tzt!(28)\n",
    /* 29 */ "Zuwenig Speicher!(29)\n",
    /* 30 */ "Zuwenig Speicher!(30)\n",
    /* 31 */ "Hauptverzeichnis ist besch\204digt! ScanDisk aufrufen!(31)\n",
    /* 32 */ "Die FAT ist wahrscheinlich besch\204digt!(32)\n",
    /* 33 */ "Verzeichnis besch\204digt! ScanDisk aufrufen!(33)\n",
    /* 34 */ "Verzeichnis besch\204digt! ScanDisk aufrufen!(34)\n",
    /* 35 */ "Verzeichnis besch\204digt! ScanDisk aufrufen!(35)\n",
    /* 36 */ "Zuwenig Speicher!(36)\n",
    /* 37 */ "FAT besch\204digt! ScanDisk aufrufen!(37)\n",
    /* 38 */ "Unbekannter FAT Typ wird nicht unterst\x81tzt!(38)\n",
    /* 39 */ "Zuwenig Speicher!(39)\n",
    /* 40 */ "Verzeichnis konnte nicht gelesen werden!(40)\n",
    /* 41 */ "Zuwenig Speicher!(41)\n",
    /* 42 */ "Verzeichnis besch\204digt: doppelter Dateiname, erster wurde gel\x94scht!(42)\n",
    /* 43 */ "Kein Platz mehr im Hauptverzeichnis! Maximal %u Eintr\x84ge m\x94glich.(43)\n",
    /* 44 */ "Zuwenig Speicher!(44)\n",
    /* 45 */ "Laufwerk voll!(45)\n",
    /* 46 */ "Unbekanntes CD-ROM Format! (46)\n",
    /* 47 */ "Zuwenig Speicher!(47)\n",
    /* 48 */ "Zuwenig Speicher!(48)\n",
    /* 49 */ "Joliet und ISO9660 Dateisysteme sind verschieden!(49)\n",
    /* 50 */ "DPB unglaubw\x81rdig!(50)\n",
    /* 51 */ "Das Laufwerk erlaubt kein direktes I/O!(51)\n",
    /* 52 */ "Zuwenig virtueller Speicher (EMS,XMS) (52)\n",
    /* 53 */ "Virtueller Speicher Fehler (53)\n",
    /* 54 */ "Zuviele Cacheseiten (54)\n",
};

// Takes a va_list so that lib_message, lib_fatal and lib_fatal_no_flush can share it; each of them
// does its own va_start and va_end around the call. The arguments must match the conversions of
// message n in number, type and order: message 0 needs three unsigned values, message 5 a
// character.
void print_message(int n, va_list args) {
    // A number outside the catalogue prints nothing and leaves the arguments unread; lib_fatal and
    // lib_fatal_no_flush still end the run after it.
    if (n < 0 || n >= lib_message_count) return;
    char text[512];
    int length = std::vsnprintf(text, sizeof text, messages[n], args);
    if (length < 0) return;
    // vsnprintf returns the length the whole text would have had, not what fitted. For a text of
    // 600 bytes the buffer holds 511 and the terminator, so length drops from 600 to 511; without
    // this con_write would read past the end of text.
    if (length >= static_cast<int>(sizeof text)) length = sizeof text - 1;
    con_write(text, static_cast<std::size_t>(length));
}

}  // namespace

WriteBackHook write_back_hook;

// Hands on the hook's result, or 0 when no hook is set, so a run can also end before anything has
// installed one.
int write_back_all() { return write_back_hook.write_back_all ? write_back_hook.write_back_all() : 0; }

void forget_drive(uint8_t drive) {
    if (write_back_hook.forget_drive) write_back_hook.forget_drive(drive);
}

// Gives the template itself with its conversions unfilled, such as %u, from static storage, so the
// caller must not free it. A number outside the catalogue gives an empty string, not null.
const char* lib_message_text(int n) {
    if (n < 0 || n >= lib_message_count) return "";
    return messages[n];
}

// Returns after printing, so the run goes on; the fatal variants take the same arguments but do
// not come back.
void lib_message(int n, ...) {
    va_list args;
    va_start(args, n);
    print_message(n, args);
    va_end(args);
}

// The message goes out before the write-back starts, so it has been printed even if writing back
// then fails.
void lib_fatal(int n, ...) {
    va_list args;
    va_start(args, n);
    print_message(n, args);
    va_end(args);
    lib_end_reported();
}

namespace {

// The one way the library ends a run: exit code 1, with what is kept
// written back first unless nothing may be written.
[[noreturn]] void end_run(bool write_back) {
    // Has to come before dos_exit, which does not return. The result is dropped: the exit code is
    // 1 whether or not the write-back succeeded.
    if (write_back) write_back_all();
    dos_exit(1);
}

}  // namespace

// Prints nothing itself, for callers that have already told the user why the run ends.
void lib_end_reported() { end_run(true); }

// select_code_page ends this way after printing its own line about an unsupported code page.
void lib_end_reported_no_flush() { end_run(false); }

// Differs from lib_fatal only in passing false to end_run, so write_back_all is not called and
// whatever is still kept is not written.
void lib_fatal_no_flush(int n, ...) {
    va_list args;
    va_start(args, n);
    print_message(n, args);
    va_end(args);
    end_run(false);
}
