// The PCIe library in a host program: cards on threads of their own, and
// programs the host starts while the kit holds cards and a log file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pci_test_support.hpp"
#include "vdlsdk/vdlsdk_pci.h"
#include "vdlsdk/vdlsdk_util.h"
#include "vdltest.hpp"
#include "vdltest_option_lock.hpp"
#include "vdltest_process.hpp"
#include "vdltest_sim.hpp"

extern char** environ;

namespace {

using pciHost = vdltest::SimTest;

constexpr uint32_t kSaveRegisters = 0x1;
constexpr uint32_t kSavedFlags = 0x3;

// "<descriptor> <target>" lines of what a program holds.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// What this process holds, as the lister prints it.
std::vector<std::string> ownDescriptors()
{
    std::vector<std::string> out;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64];
        char target[4096];
        std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        const ssize_t length = readlink(link, target, sizeof(target) - 1);
        if (length < 0)
            continue;
        target[length] = '\0';
        out.push_back(std::to_string(fd) + " " + target);
    }
    return out;
}

// Starts the lister with posix_spawn, as a host starts a program, and returns
// what it printed.
std::string descriptorsOfAStartedProgram()
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return "<no pipe>";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(VDLTEST_FD_LISTER), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, VDLTEST_FD_LISTER, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; spawned == 0 && (n = read(out[0], buffer, sizeof(buffer))) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return "<lister failed>";
    return text;
}

bool mentions(const std::vector<std::string>& held, const std::string& what)
{
    for (const auto& line : held)
        if (line.find(what) != std::string::npos)
            return true;
    return false;
}

} // namespace

// Card 0 and card 1 each on a thread of their own save and read their link
// state over and over, while a third thread uses the option functions: each
// status finds the state its own card just saved.
TEST_F(pciHost, TwoCardsOnTwoThreadsKeepTheirLinkState)
{
    ASSERT_EQ(vdlsim_card_setup(1), 0);
    ASSERT_EQ(vdlpci_dev_count(), 2);
    constexpr int kRounds = 100;
    std::atomic<int> failures{0};
    std::atomic<bool> cardsDone{false};
    auto card = [&](int index) {
        for (int i = 0; i < kRounds; ++i) {
            if (vdlpci_link_save(index, kSaveRegisters) != 0) {
                ++failures;
                continue;
            }
            uint32_t flags = 0;
            int maxSpeed = 0, maxWidth = 0, speed = 0, width = 0;
            if (vdlpci_link_status(index, &flags, &maxSpeed, &maxWidth, &speed, &width) != 0 ||
                (flags & kSavedFlags) != kSavedFlags)
                ++failures;
        }
    };
    std::thread options([&] {
        for (int i = 0; !cardsDone; ++i) {
            const std::string value = std::to_string(i);
            if (vdlpci_set_option("host/counter", value.c_str()) != 0)
                ++failures;
            char text[64];
            if (vdlpci_get_option("host/counter", text, sizeof(text)) != 0 || value != text)
                ++failures;
            // A walk of the keys ends.
            int keys = 0;
            for (int rc = vdlpci_get_next_option_key(nullptr, text, sizeof(text)); rc == 0;
                 rc = vdlpci_get_next_option_key(text, text, sizeof(text)))
                if (++keys > 100)
                    break;
            if (keys > 100)
                ++failures;
        }
    });
    std::thread card0(card, 0);
    std::thread card1(card, 1);
    card0.join();
    card1.join();
    cardsDone = true;
    options.join();
    EXPECT_EQ(failures, 0);

    char text[256];
    for (const char* key : {"device0/saved_bars", "device1/saved_bars", "device0/saved_pciedata",
                            "device1/saved_pciedata", "host/counter"})
        EXPECT_EQ(vdlpci_get_option(key, text, sizeof(text)), 0) << key;
}

// A program that the host starts while the kit holds two cards and a log file
// inherits none of them.
TEST_F(pciHost, AProgramTheHostStartsHoldsNoneOfTheKitsDescriptors)
{
    ASSERT_EQ(vdlsim_card_setup(1), 0);
    void* handle = nullptr;
    ASSERT_EQ(vdlpci_dev_open(1, &handle), 0);
    vdltest::TempDir dir("vdlsdk-test-host");
    const std::string log = dir.file("kit.log");
    set_log_file_all(log.c_str());
    ASSERT_EQ(vdlpci_set_option("host/key", "1"), 0);

    // The kit holds them here: the simulated cards' nodes and the log file.
    const auto mine = ownDescriptors();
    ASSERT_TRUE(mentions(mine, "vdlpci0")) << ::testing::PrintToString(mine);
    ASSERT_TRUE(mentions(mine, "vdlpci1")) << ::testing::PrintToString(mine);
    ASSERT_TRUE(mentions(mine, log)) << ::testing::PrintToString(mine);

    const std::string started = descriptorsOfAStartedProgram();
    const auto held = lines(started);
    ASSERT_FALSE(held.empty()) << started;
    EXPECT_FALSE(mentions(held, "vdlpci")) << started;
    EXPECT_FALSE(mentions(held, log)) << started;
    EXPECT_FALSE(mentions(held, "vdlpci_config.json")) << started;
}

// A child forked while a thread of the host is inside an option call (here
// waiting for the option file's lock, which another process holds) cannot
// read the saved link state: link status, save and the option functions
// return -7 at once instead of waiting, and its exit writes nothing.
TEST_F(pciHost, AChildForkedDuringAnOptionCallGetsMinusSevenAndExits)
{
    // Of this test's own: the child's exit removes the directory the test
    // program made for the whole process.
    vdltest::ConfigDir config;
    ASSERT_EQ(vdlpci_link_save(0, kSaveRegisters), 0);
    const std::string path = config.file("vdlpci_config.json");
    vdltest::OptionLockHolder holder(path);
    ASSERT_TRUE(holder.held());
    std::atomic<int> setWith{1};
    std::thread setter([&] { setWith = vdlpci_set_option("host/key", "1"); });
    ASSERT_TRUE(holder.waitForSaver());

    const pid_t child = vdltest::startChild(
        [&] {
            uint32_t flags = 0;
            int maxSpeed = 0, maxWidth = 0, speed = 0, width = 0;
            if (vdlpci_link_status(0, &flags, &maxSpeed, &maxWidth, &speed, &width) != -7)
                return 10;
            if (vdlpci_link_save(0, kSaveRegisters) != -7)
                return 11;
            char text[64];
            if (vdlpci_get_option("device0/saved_bars", text, sizeof(text)) != -7)
                return 12;
            if (vdlpci_set_option("child/key", "1") != -7)
                return 13;
            return 0;
        },
        vdltest::ChildExit::Normal);
    EXPECT_EQ(vdltest::waitChild(child, std::chrono::seconds(60)), 0);

    EXPECT_EQ(holder.release(), 0);
    setter.join();
    EXPECT_EQ(setWith, 0);
    char text[256];
    EXPECT_EQ(vdlpci_get_option("host/key", text, sizeof(text)), 0);
    std::ifstream in(path);
    std::stringstream file;
    file << in.rdbuf();
    EXPECT_EQ(file.str().find("child/key"), std::string::npos) << file.str();
}
