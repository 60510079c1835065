// The message catalogue's bytes and the two fatal doors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/cache.h"
#include "volume/messages.h"
#include "volume_testing.h"

namespace {

using vt::captured;

// Pins the exact bytes of the library's messages and what the two fatal exits do to cached writes.
// The first test goes over the texts by number, the second over printed messages with their
// arguments filled in, and the last ends the program through each door with a sector still waiting
// in the cache.
class Messages : public vt::LibraryTest {};

TEST_F(Messages, EveryTextEndsInItsOwnNumber) {
    for (int n = 0; n < lib_message_count; ++n) {
        std::string text = lib_message_text(n);
        // The parentheses keep 1 from matching inside 11. The number may stand anywhere, since
        // message 5 goes on with a second line after it.
        std::string number = "(" + std::to_string(n) + ")";
        ASSERT_NE(text.find(number), std::string::npos) << n;
        EXPECT_EQ(text.back(), '\n') << n;
    }
    for (int n : {18, 20, 22, 24, 25, 27, 29, 30, 36, 39, 41, 44, 47, 48}) {
        EXPECT_EQ(std::string(lib_message_text(n)), "Zuwenig Speicher!(" + std::to_string(n) + ")\n");
    }
}

TEST_F(Messages, PrintedBytes) {
    struct Case {
        std::function<void()> print;
        std::string bytes;
    };
    // The large arguments catch narrow formats: 4000000000 printed as signed 32 bits would be
    // negative, and 70000 cut to 16 bits would be 4464. Octal escapes stand where the next letter
    // is a hex digit that a hex escape would swallow.
    const std::vector<Case> cases = {
        {[] { lib_message(1, 2u, 100u, 103u); }, "Lesefehler Laufwerk 2 Sektoren 100 - 103!(1)\n"},
        {[] { lib_message(2, 3u, 4000000000u, 4000000001u); },
         "Schreibfehler Laufwerk 3 Sektoren 4000000000 - 4000000001!(2)\n"},
        {[] { lib_message(4); }, "Nicht gen\x81gend Speicher f\x81r Cache. (4)\n"},
        {[] { lib_message(5, 'C'); },
         "Konnte Laufwerk C nicht sperren (Level 0)!(5)\nWendel Tools laufen nicht unter Windows!\n"},
        {[] { lib_message(9, 12u); }, "Fehler beim Lesen der Track-Infos: 12!(9)\n"},
        {[] { lib_message(19, 'D', 70000u); },
         "Zuwenig Speicher! FAT besch\204digt auf Laufwerk D Cluster 70000! (19)\n"},
        {[] { lib_message(42); }, "Verzeichnis besch\204digt: doppelter Dateiname, erster wurde gel\x94scht!(42)\n"},
        {[] { lib_message(43, 224u); },
         "Kein Platz mehr im Hauptverzeichnis! Maximal 224 Eintr\x84ge m\x94glich.(43)\n"},
        {[] { lib_message(50); }, "DPB unglaubw\x81rdig!(50)\n"},
        {[] { lib_message(52); }, "Zuwenig virtueller Speicher (EMS,XMS) (52)\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(captured(c.print), c.bytes);
}

// lib_fatal writes the cache back before it ends the program; the other door
// leaves the disk as it was.
TEST_F(Messages, FatalDoorsAndTheWriteBack) {
    for (bool flush : {true, false}) {
        std::vector<uint8_t> image(64 * 512, 0);
        use_virtual_memory = 0;
        cache_start();
        platform_map_memory_drive(2, &image);
        std::vector<uint8_t> sector(512, 0xA5);
        ASSERT_EQ(cached_write(2, 5, 1, sector.data(), kind_directory), 0);
        int code = 0;
        std::string out = captured([&] { flush ? lib_fatal(45) : lib_fatal_no_flush(45); }, &code);
        EXPECT_EQ(out, "Laufwerk voll!(45)\n");
        EXPECT_EQ(code, 1);
        // Byte 2560 is the first of sector 5. It is read before cache_shutdown, so only the fatal
        // door can have written it.
        EXPECT_EQ(image[5 * 512], flush ? 0xA5 : 0x00) << flush;
        cache_shutdown();
        // The mapping points at this round's local image, so it is removed before the image goes.
        platform_map_memory_drive(2, nullptr);
    }
}

}  // namespace
