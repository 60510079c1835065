// Two processes on one image: the level-0 lock is the host's flock on the
// image file, taken without waiting. While one program holds it, every
// other writing program is refused with message 5 and changes nothing;
// programs that only read never lock; and what a program read before it
// took the lock is never written back over another program's changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "robust_support.h"

namespace {

const std::string refused = "Konnte Laufwerk C nicht sperren (Level 0)!(5)\nWendel Tools laufen nicht unter Windows!\n";

// A program that runs in the background with a pipe as its standard input,
// its output collected in a file.
struct Background {
    FILE* pipe = nullptr;
    std::string output_path;

    Background(const std::string& command, const std::string& output) : output_path(output) {
        pipe = popen((command + " >" + wt::quote(output) + " 2>&1").c_str(), "w");
    }
    ~Background() {
        if (pipe) pclose(pipe);
    }
    void send(const std::string& text) {
        std::fputs(text.c_str(), pipe);
        std::fflush(pipe);
    }
    std::string output() const { return wt::read_file(output_path); }
    bool wait_for(const std::string& text) const {
        for (int i = 0; i < 600; ++i) {
            if (output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    int finish() {
        int status = pclose(pipe);
        pipe = nullptr;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

void put(const std::string& image, const wt::ScratchDir& work, const std::string& path, const std::string& bytes) {
    const std::string host = work.file("put.tmp");
    wt::write_file(host, bytes);
    wt::CommandResult r = rb::mt(image, "mcopy", "-o " + wt::quote(host) + " " + wt::quote("::" + path));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
}

void mkdir_on(const std::string& image, const std::string& path) {
    wt::CommandResult r = rb::mt(image, "mmd", wt::quote("::" + path));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
}

// An image with a tree to copy, delete and rename in.
std::string make_image(const wt::ScratchDir& work, int fat_bits = 16) {
    const std::string image = work.file("c.img");
    wt::make_fat_image(image, fat_bits, fat_bits == 32 ? 34 * 1024 : 8192, "-s 1 -S 512");
    mkdir_on(image, "/Baum");
    mkdir_on(image, "/Baum/Leer");
    put(image, work, "/Baum/eine Datei.txt", rb::content(2000, 1));
    put(image, work, "/Baum/zweite Datei.txt", rb::content(300, 2));
    mkdir_on(image, "/Quelle");
    for (int i = 0; i < 12; ++i)
        put(image, work, "/Quelle/Datei Nummer " + std::to_string(i) + ".txt", rb::content(700 + 10 * i, 10 + i));
    return image;
}

struct Writer {
    std::string program;
    std::vector<std::string> args;
    std::string input;
};

// In an order in which each one works on what the ones before it left.
const std::vector<Writer> writers = {
    {"dorvik", {"C:\\Baum\\eine Datei.txt", "neuer Name.txt"}, ""},
    {"bimrel", {"C:\\Baum\\Neues Verzeichnis"}, ""},
    {"fentor", {"C:\\Baum\\Leer"}, ""},
    {"pelkon", {"C:\\Quelle\\*", "C:\\Baum"}, ""},
    {"rasmet", {"/s", "C:\\Baum\\*"}, "j\n"},
};

TEST(Concurrency, EveryWriterIsRefusedWhileTheLockIsHeld) {
    wt::ScratchDir work;
    const std::string image = make_image(work);
    const rb::Env env = {{"WENDEL_DRIVE_C", image}};
    const std::string before = wt::read_file(image);

    const int fd = ::open(image.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    for (const Writer& w : writers) {
        const wt::CommandResult r = rb::run(w.program, w.args, env, w.input);
        EXPECT_EQ(r.exit_code, 1) << w.program << "\n" << r.out;
        EXPECT_NE(r.out.find(refused), std::string::npos) << w.program << "\n" << r.out;
        EXPECT_TRUE(r.out.size() >= refused.size() &&
                    r.out.compare(r.out.size() - refused.size(), refused.size(), refused) == 0)
            << w.program << ": the refusal is the last thing it prints\n"
            << r.out;
        EXPECT_EQ(wt::read_file(image), before) << w.program << " changed the locked image";
    }
    // Programs that only read never ask for the lock.
    const wt::CommandResult listing = rb::run("sirvan", {"/s", "C:\\"}, env);
    EXPECT_EQ(listing.exit_code, 0) << listing.out;
    EXPECT_NE(listing.out.find("zweite Datei.txt"), std::string::npos) << listing.out;
    EXPECT_EQ(rb::run("mevort", {"C:"}, env).exit_code, 0);
    ::flock(fd, LOCK_UN);
    ::close(fd);

    // Once the lock is free, each of them works.
    for (const Writer& w : writers) {
        const wt::CommandResult r = rb::run(w.program, w.args, env, w.input);
        EXPECT_EQ(r.exit_code, 0) << w.program << "\n" << r.out;
        EXPECT_EQ(r.out.find("(5)"), std::string::npos) << w.program << "\n" << r.out;
    }
    std::string report;
    EXPECT_TRUE(wt::fsck_clean(image, &report)) << report;
}

// A copy that waits at its abort question holds the lock: the other writers
// are refused and change nothing, a listing runs beside it, and after the
// copy has ended and unlocked, readers see all of it.
TEST(Concurrency, SecondWriterIsRefusedWhileTheFirstWrites) {
    wt::ScratchDir work;
    const std::string image = make_image(work);
    const rb::Env env = {{"WENDEL_DRIVE_C", image}};
    rb::Env copy_env = env;
    Background copy(rb::command_line("pelkon", {"C:\\Quelle\\*", "C:\\Baum"}, copy_env), work.file("copy.out"));
    copy.send("x");  // a key: the copy asks whether to abort and waits for J or N
    ASSERT_TRUE(copy.wait_for("Abbrechen (j/n)?")) << copy.output();

    for (const Writer& w : writers) {
        if (w.program == "pelkon") continue;
        const std::string before = wt::read_file(image);
        const wt::CommandResult r = rb::run(w.program, w.args, env, w.input);
        EXPECT_EQ(r.exit_code, 1) << w.program << "\n" << r.out;
        EXPECT_NE(r.out.find(refused), std::string::npos) << w.program << "\n" << r.out;
        EXPECT_EQ(wt::read_file(image), before) << w.program << " wrote while the copy held the lock";
    }
    const wt::CommandResult beside = rb::run("sirvan", {"C:\\Quelle"}, env);
    EXPECT_EQ(beside.exit_code, 0) << beside.out;

    copy.send("n");
    EXPECT_EQ(copy.finish(), 0) << copy.output();
    EXPECT_NE(copy.output().find("12 file(s) copied"), std::string::npos) << copy.output();

    const wt::CommandResult after = rb::run("sirvan", {"C:\\Baum"}, env);
    EXPECT_EQ(after.exit_code, 0) << after.out;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "Datei Nummer " + std::to_string(i) + ".txt";
        EXPECT_NE(after.out.find(name), std::string::npos) << name << "\n" << after.out;
        wt::CommandResult back = rb::mt(image, "mcopy", "-n " + wt::quote("::/Baum/" + name) + " -");
        EXPECT_EQ(back.out, rb::content(700 + 10 * std::size_t(i), 10 + unsigned(i))) << name;
    }
    std::string report;
    EXPECT_TRUE(wt::fsck_clean(image, &report)) << report;
}

// The delete program resolves its path and asks about "*" before it locks
// (on FAT32 the walk through the root reads the first FAT sector); other
// programs change the volume meanwhile. What was read before the lock must
// not be written back over their changes.
TEST(Concurrency, WhatWasReadBeforeTheLockIsReadAgain) {
    wt::ScratchDir work;
    const std::string image = make_image(work, 32);
    const rb::Env env = {{"WENDEL_DRIVE_C", image}};
    Background del(rb::command_line("rasmet", {"C:\\Baum\\*"}, env), work.file("rasmet.out"));
    ASSERT_TRUE(del.wait_for("Alle Dateien l\x94schen (j/n)?")) << del.output();

    const wt::CommandResult made = rb::run("bimrel", {"C:\\Baum\\Neues Verzeichnis"}, env);
    ASSERT_EQ(made.exit_code, 0) << made.out;
    const wt::CommandResult put_file = rb::run("pelkon", {"C:\\Quelle\\Datei Nummer 3.txt", "C:\\Baum"}, env);
    ASSERT_EQ(put_file.exit_code, 0) << put_file.out;

    del.send("j\n");
    EXPECT_EQ(del.finish(), 0) << del.output();
    EXPECT_NE(del.output().find("Datei Nummer 3.txt gel\x94scht"), std::string::npos)
        << "the file copied before the lock is seen and deleted\n"
        << del.output();

    const rb::ImageWalk w = rb::walk_image(image);
    EXPECT_TRUE(w.problems.empty()) << rb::join(w.problems);
    EXPECT_TRUE(w.nodes.count("/Baum/Neues Verzeichnis")) << "the directory made before the lock is kept";
    EXPECT_FALSE(w.nodes.count("/Baum/eine Datei.txt"));
    EXPECT_FALSE(w.nodes.count("/Baum/Datei Nummer 3.txt"));
    std::string report;
    EXPECT_TRUE(wt::fsck_clean(image, &report)) << report;
}

}  // namespace
