// The runtime library in a host with threads and forks: the options document
// used from several threads, log files added while threads log, forks while
// a thread saves, and a host walking the group database itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <unistd.h>

#include "util_test_support.hpp"
#include "vdltest_option_lock.hpp"
#include "vdlsdk/VdlLibraryOptions.hpp"
#include "vdlsdk/VdlsdkLib.hpp"
#include "vdlsdk/vdl_exception.hpp"
#include "vdlsdk/vdlsdk_util.h"

using namespace utiltest;
using json = nlohmann::json;

namespace {

constexpr const char* kPciFile = "vdlpci_config.json";
// Longer than any of these cases takes, even under a sanitizer on a loaded
// host; only a hang reaches them. A child's own children get the shorter one,
// so that the child sees their hang and ends them before it is ended itself.
constexpr std::chrono::seconds kHang{90};
constexpr std::chrono::seconds kInnerHang{30};

#define CHILD_CHECK(condition, code) \
    do {                             \
        if (!(condition))            \
            return (code);           \
    } while (0)

// Runs `body` in a child whose group database is `groupFile` (a private mount
// namespace with the file bound over /etc/group). kChildSkipped where no
// namespace can be made.
int withGroupFile(const std::string& groupFile, const std::function<int()>& body)
{
    vdltest::TempDir dir("vdlsdk-test-group");
    const std::string file = dir.file("group");
    writeFile(file, groupFile);
    return waitChild(startChild([&] {
                         if (unshare(CLONE_NEWNS) != 0)
                             return refused("unshare(CLONE_NEWNS)");
                         if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                             return refused("making / a private mount");
                         if (mount(file.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
                             return refused("binding a group file over /etc/group");
                         return body();
                     }),
                     kHang);
}

bool hostHasVandrel()
{
    std::vector<char> buffer(1 << 16);
    struct group entry {};
    struct group* found = nullptr;
    return getgrnam_r("vandrel", &entry, buffer.data(), buffer.size(), &found) == 0 &&
           found != nullptr;
}

// Runs `body` in a child without the group "vandrel": in a namespace of its
// own, or as it is where the host has no such group. kChildSkipped where
// neither can be had.
int withoutVandrel(const std::function<int()>& body)
{
    const int rc = withGroupFile("root:x:0:\ndaemon:x:1:\nbin:x:2:\n", body);
    if (rc != kChildSkipped || hostHasVandrel())
        return rc;
    return waitChild(startChild(body), kHang);
}

// The names of a walk of the group database with getgrent, setting an option
// for each entry when `options` is given. Stops after `limit` entries.
std::vector<std::string> walkGroups(Vandrel::LibraryOptions* options, std::size_t limit)
{
    std::vector<std::string> names;
    setgrent();
    while (names.size() < limit) {
        const struct group* entry = getgrent();
        if (entry == nullptr)
            break;
        names.emplace_back(entry->gr_name);
        if (options != nullptr)
            options->setOption("group/" + names.back(), "seen");
    }
    endgrent();
    return names;
}

// A walk of the host's group database with an option set for each entry sees
// every entry once and ends. 0 when it did.
int walkWhileSettingOptions()
{
    ConfigDir config;
    const std::vector<std::string> expected = walkGroups(nullptr, 1 << 20);
    CHILD_CHECK(!expected.empty(), 40);
    Vandrel::LibraryOptions options(kPciFile);
    const auto seen = walkGroups(&options, 4 * expected.size() + 8);
    CHILD_CHECK(seen.size() <= 4 * expected.size(), 41); // never ended
    CHILD_CHECK(seen == expected, 42);
    CHILD_CHECK(options.optionCount() == static_cast<int>(std::set<std::string>(
                                             expected.begin(), expected.end())
                                                              .size()),
                43);
    return 0;
}

} // namespace

// Eight threads set, read, walk and delete options of one document at once:
// nothing is lost in memory or in the file.
TEST(utilThreads, EightThreadsShareOneOptionsDocument)
{
    ConfigDir config;
    Vandrel::LibraryOptions options(kPciFile);
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string mine = "thread" + std::to_string(t) + "/";
            for (int i = 0; i < kRounds; ++i) {
                try {
                    options.setOption(mine + std::to_string(i), std::to_string(i));
                    std::string value;
                    options.optionValue(mine + std::to_string(i), value);
                    if (value != std::to_string(i))
                        ++failures;
                    // A walk of the keys meets every key that stays.
                    char key[64];
                    options.nextOptionKey(nullptr, key, sizeof(key));
                    std::string k;
                    options.option(0, k, value);
                    (void)options.getData();
                    (void)options.optionCount();
                    options.setOption(mine + "scratch", "x");
                    options.deleteOption(mine + "scratch");
                } catch (const VDLBaseException& e) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);

    json expected = json::object();
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kRounds; ++i)
            expected["thread" + std::to_string(t) + "/" + std::to_string(i)] = std::to_string(i);
    EXPECT_EQ(options.getData(), expected);
    // The scratch keys' deletion waits for the next save.
    options.saveConfig(true);
    EXPECT_EQ(json::parse(readFile(options._configPath())), expected);
}

// Log files are added while eight threads log through the loggers they join.
// Each round is a child process, since a logger takes its file once.
TEST(utilThreads, LogFilesAddedWhileEightThreadsLog)
{
    ConfigDir config;
    constexpr int kRounds = 60;
    for (int round = 0; round < kRounds; ++round) {
        const std::string pciLog = config.file("pci" + std::to_string(round) + ".log");
        const std::string allLog = config.file("all" + std::to_string(round) + ".log");
        const pid_t child = startChild(
            [&] {
                // The console lines are not what is checked.
                const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
                CHILD_CHECK(null >= 0 && dup2(null, STDOUT_FILENO) == STDOUT_FILENO, 50);
                constexpr int kThreads = 8;
                std::atomic<int> started{0};
                std::atomic<bool> added{false};
                std::atomic<bool> stop{false};
                std::vector<std::thread> threads;
                for (int t = 0; t < kThreads; ++t) {
                    threads.emplace_back([&, t] {
                        bool counted = false;
                        int afterwards = 0;
                        while (!stop || afterwards < 10) {
                            const bool now = added;
                            if (t % 2 == 0)
                                VDL_WARN(LOGGER_PCI, "thread {} after {}", t, now);
                            else
                                (void)set_numbits(-1); // an error on "general"
                            if (now)
                                ++afterwards;
                            if (!counted) {
                                counted = true;
                                ++started;
                            }
                        }
                    });
                }
                while (started < kThreads)
                    std::this_thread::yield();
                set_log_file(LOGGER_PCI, pciLog.c_str());
                set_log_file_all(allLog.c_str());
                added = true;
                stop = true;
                for (auto& thread : threads)
                    thread.join();
                VDLLogger<LOGGER_PCI>::_logger->flush();
                VDLLogger<LOGGER_GENERAL>::_logger->flush();
                // Every logger took the first file it was given.
                const std::string pci = readFile(pciLog);
                const std::string all = readFile(allLog);
                CHILD_CHECK(pci.find("after true") != std::string::npos, 51);
                CHILD_CHECK(all.find("[general]") != std::string::npos, 52);
                CHILD_CHECK(all.find("[vdlsdk_pci]") == std::string::npos, 53);
                return 0;
            },
            vdltest::ChildExit::Normal);
        ASSERT_EQ(waitChild(child, kHang), 0) << "round " << round;
    }
}

// Children forked while a thread keeps setting options, with the group
// "vandrel" missing (so that every save looks it up), end promptly at
// exit(): their exit save neither waits for the parent's thread nor for a
// lock of the C library that thread held.
TEST(utilThreads, ChildrenForkedWhileAThreadSavesExitPromptly)
{
#if defined(__SANITIZE_ADDRESS__)
    // Its stack-trace store takes a spin lock on every allocation and has no
    // fork handler: a child forked while the saving thread allocates may find
    // it held for good, in malloc, before any code of the kit runs.
    GTEST_SKIP() << "AddressSanitizer's allocator may be locked for good in a child forked "
                    "while another thread allocates; the case runs in the normal and the "
                    "ThreadSanitizer builds";
#endif
    const int rc = withoutVandrel([] {
        ConfigDir config;
        // Saved again at each child's exit, as the libraries' objects are.
        static std::unique_ptr<Vandrel::VdlsdkLib> lib;
        lib = std::make_unique<Vandrel::VdlsdkLib>(kPciFile, json());
        std::atomic<bool> stop{false};
        std::atomic<int> saves{0};
        std::thread saver([&] {
            for (int i = 0; !stop; ++i) {
                lib->getOptions().setOption("parent", std::to_string(i));
                ++saves;
            }
        });
        while (saves == 0)
            std::this_thread::yield();
        constexpr int kForks = 150;
        int status = 0;
        for (int i = 0; i < kForks && status == 0; ++i) {
            const pid_t child = startChild(
                [i] {
                    if (i % 2 == 1) {
                        // Either works, or is refused (-7) where the parent's
                        // thread was inside the document at the fork.
                        try {
                            lib->getOptions().setOption("child", "1");
                        } catch (const VDLException<-7>&) {
                        }
                    }
                    return 0;
                },
                vdltest::ChildExit::Normal);
            const int ended = waitChild(child, kInnerHang);
            if (ended != 0)
                status = ended == vdltest::kChildHung ? 60 : 61;
        }
        stop = true;
        saver.join();
        lib.reset();
        return status;
    });
    if (rc == kChildSkipped)
        GTEST_SKIP() << "the host has the group vandrel, and a group database without it: "
                     << childSkipReason();
    EXPECT_EQ(rc, 0) << "60: a child hung at its exit";
}

// A child forked while a thread is inside a set (here waiting for the file's
// lock, which another process holds) finds the document taken by a thread it
// does not have: its option calls raise -7 at once, and its exit neither
// waits nor writes.
TEST(utilThreads, AChildForkedDuringASetRefusesTheOptionsAndExits)
{
    ConfigDir config;
    static std::unique_ptr<Vandrel::VdlsdkLib> lib;
    lib = std::make_unique<Vandrel::VdlsdkLib>(kPciFile, json());
    auto& options = lib->getOptions();
    const std::string path = options._configPath();
    options.setOption("a", "1");

    vdltest::OptionLockHolder holder(path);
    ASSERT_TRUE(holder.held());
    std::atomic<int> savedWith{1};
    std::thread saver([&] { savedWith = raised([&] { options.setOption("b", "2"); }).code; });
    ASSERT_TRUE(holder.waitForSaver());

    const pid_t child = startChild(
        [&] {
            CHILD_CHECK(raised([&] { (void)options.optionCount(); }).code == -7, 70);
            CHILD_CHECK(raised([&] { options.setOption("child", "1"); }).code == -7, 71);
            char key[64];
            CHILD_CHECK(raised([&] { options.nextOptionKey(nullptr, key, sizeof(key)); }).code == -7,
                        72);
            return 0;
        },
        vdltest::ChildExit::Normal);
    EXPECT_EQ(waitChild(child, kHang), 0);

    EXPECT_EQ(holder.release(), 0);
    saver.join();
    EXPECT_EQ(savedWith, 0);
    // The child wrote nothing: only the parent's values are there.
    EXPECT_EQ(json::parse(readFile(path)), json({{"a", "1"}, {"b", "2"}}));
    lib.reset();
}

// A host that walks the group database with getgrent and sets an option for
// each entry sees every entry once, and its walk ends: with the group
// "vandrel" missing (every save looks it up) and present.
TEST(utilThreads, AHostWalkingTheGroupsWhileSettingOptionsSeesEachOnce)
{
    const int absent = withGroupFile("root:x:0:\ndaemon:x:1:\nbin:x:2:\nsys:x:3:\n",
                                     walkWhileSettingOptions);
    const int present = withGroupFile(
        "root:x:0:\ndaemon:x:1:\nvandrel:x:4321:\nbin:x:2:\nsys:x:3:\n", walkWhileSettingOptions);
    if (absent == kChildSkipped && present == kChildSkipped) {
        // No namespace: the host's own database, as it is.
        EXPECT_EQ(waitChild(startChild(walkWhileSettingOptions), kHang), 0);
        return;
    }
    EXPECT_EQ(absent, 0);
    EXPECT_EQ(present, 0);
}
