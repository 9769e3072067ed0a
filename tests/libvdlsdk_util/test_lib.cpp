// The library base: start-up load, the defaults on a first run, VDL_DEBUG, the
// save at the end, and option files that cannot be loaded. Each scenario that
// depends on the first use in a process is a test of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "util_test_support.hpp"
#include "vdlsdk/VdlsdkLib.hpp"
#include "vdlsdk/vdlsdk_util.h"

using Vandrel::VdlsdkLib;
using nlohmann::json;
using namespace utiltest;

namespace {

// The option file name that VdlsdkLib is given; the tests find it again as config.file(kPciFile)
// in the test's own option directory.
constexpr const char* kPciFile = "vdlpci_config.json";
constexpr const char* kUsbFile = "vdlusb_config.json";
// Verbosity levels as get_log_verbosity reports them; kInfo is what every logger reports when
// nothing in the test has changed it.
constexpr int kDebug = 1;
constexpr int kInfo = 2;
constexpr int kError = 4;

// Reads the verbosity of each logger type from 0 to VDL_LOGGER_COUNT - 1, in order, so that a
// single EXPECT_EQ against kAllInfo or kAllDebug checks the whole state.
std::vector<int> levels()
{
    std::vector<int> all;
    for (int type = 0; type < VDL_LOGGER_COUNT; ++type)
        all.push_back(get_log_verbosity(type));
    return all;
}

// The expected level vectors, one entry per logger type.
const std::vector<int> kAllInfo(VDL_LOGGER_COUNT, kInfo);
const std::vector<int> kAllDebug(VDL_LOGGER_COUNT, kDebug);

// With no file present, construction saves the defaults at once. Because nothing was loaded,
// VDL_DEBUG is not applied to this object.
TEST(utilLibrary, FirstRunWritesTheDefaultsAndLeavesVdlDebugOpen)
{
    ConfigDir config;
    // VDL_DEBUG is set before any VdlsdkLib exists, because it is read when an object loads its
    // file.
    setenv("VDL_DEBUG", "1", 1);
    LogCapture log;
    {
        VdlsdkLib lib(kPciFile, json());
        // An empty json() as defaults is written as "null", and the file already exists while the
        // object lives.
        EXPECT_EQ(readFile(config.file(kPciFile)), "null");
        EXPECT_EQ(lib.getOptions().optionCount(), 0);
        // The missing file is only a debug message, not written at the default level.
        EXPECT_EQ(log.count("Could not find config at"), 0) << log.text();
        // VDL_DEBUG is set, but every level is still info, because this object loaded no file.
        EXPECT_EQ(levels(), kAllInfo);
    }
    // Destruction writes the same defaults again.
    EXPECT_EQ(readFile(config.file(kPciFile)), "null");

    // The next object that does load its file applies VDL_DEBUG.
    VdlsdkLib second(kPciFile, json());
    // This object finds the "null" file the first one wrote and loads it, so VDL_DEBUG now takes
    // effect.
    EXPECT_EQ(levels(), kAllDebug);
}

TEST(utilLibrary, MissingFileIsLoggedAtDebug)
{
    ConfigDir config;
    // General verbosity is raised before construction, so that the debug message about the missing
    // file is written.
    set_log_verbosity(LOGGER_GENERAL, kDebug);
    LogCapture log;
    VdlsdkLib lib(kPciFile, json());
    // LogCapture renders each line as "level|message\n". The message names the full path and
    // appears exactly once.
    EXPECT_EQ(log.count("debug|Could not find config at " + config.file(kPciFile) + "\n"), 1)
        << log.text();
}

TEST(utilLibrary, LoadedFileAppliesVdlDebugToAllFive)
{
    ConfigDir config;
    // Option values are strings: the file holds one option, "a" with the value "1".
    writeFile(config.file(kPciFile), "{\"a\": \"1\"}");
    setenv("VDL_DEBUG", "1", 1);
    VdlsdkLib lib(kPciFile, json());
    EXPECT_EQ(levels(), kAllDebug);
    std::string value;
    // optionValue hands the value back through its second argument.
    lib.getOptions().optionValue("a", value);
    EXPECT_EQ(value, "1");
}

// Each value runs in a child process of its own, because VDL_DEBUG takes effect only once per
// process. A child returns 0 when every level stayed at info, so each of these values leaves debug
// off.
TEST(utilLibrary, VdlDebugMustBeExactlyOne)
{
    ConfigDir config;
    for (const char* value : {"01", "1 ", "true", "", "0"}) {
        const int rc = runInChild([&] {
            // A loadable file is written first, so that the value of VDL_DEBUG is actually
            // considered.
            writeFile(config.file(kPciFile), "null");
            setenv("VDL_DEBUG", value, 1);
            VdlsdkLib lib(kPciFile, json());
            return levels() == kAllInfo ? 0 : 1;
        });
        EXPECT_EQ(rc, 0) << "VDL_DEBUG='" << value << "'";
    }
}

// The first object that loads a file applies VDL_DEBUG. A later load of another file does not
// apply it again, so a level set in between survives.
TEST(utilLibrary, VdlDebugIsAppliedOncePerProcess)
{
    ConfigDir config;
    writeFile(config.file(kPciFile), "null");
    writeFile(config.file(kUsbFile), "null");
    setenv("VDL_DEBUG", "1", 1);
    VdlsdkLib pci(kPciFile, json());
    EXPECT_EQ(levels(), kAllDebug);
    set_log_verbosity(LOGGER_PCI, kError);
    VdlsdkLib usb(kUsbFile, json());
    EXPECT_EQ(get_log_verbosity(LOGGER_PCI), kError);
}

// deleteOption leaves the file as it is, and the save at destruction writes the remaining options
// with four-space indentation.
TEST(utilLibrary, DestructionWritesTheFileBackPrettyPrinted)
{
    ConfigDir config;
    writeFile(config.file(kPciFile), "{\"b\":\"2\",\"a\":\"1\"}");
    {
        VdlsdkLib lib(kPciFile, json());
        lib.getOptions().deleteOption("a");
        // A delete reaches the file only with the next save.
        EXPECT_EQ(readFile(config.file(kPciFile)), "{\"b\":\"2\",\"a\":\"1\"}");
    }
    // "a" is gone and "b" is kept, now pretty-printed.
    EXPECT_EQ(readFile(config.file(kPciFile)), "{\n    \"b\": \"2\"\n}");
}

// getOptions returns the same object on every call, and setOption saves at once, unlike
// deleteOption.
TEST(utilLibrary, GetOptionsIsTheOwnedObject)
{
    ConfigDir config;
    VdlsdkLib lib(kPciFile, json());
    EXPECT_EQ(&lib.getOptions(), &lib.getOptions());
    lib.getOptions().setOption("k", "v");
    EXPECT_EQ(lib.getOptions().optionCount(), 1);
    // The file already holds the new option while lib is still alive.
    EXPECT_EQ(readFile(config.file(kPciFile)), "{\n    \"k\": \"v\"\n}");
}

// VDLSDK_CONFIG points below a regular file, so the directory cannot be made and fails with
// ENOTDIR. Each save only logs a warning, and the options stay in memory.
TEST(utilLibrary, UnwritableDirectoryIsAWarningOnly)
{
    ConfigDir config;
    writeFile(config.file("plain"), "x");
    const std::string dir = config.file("plain") + "/sub";
    setenv("VDLSDK_CONFIG", dir.c_str(), 1);
    const std::string path = dir + "/" + kPciFile;
    const std::string warning =
        "warning|Could not create directory " + path + ": " + std::strerror(ENOTDIR) + "\n";
    LogCapture log;
    {
        // This warning comes from the save during construction.
        VdlsdkLib lib(kPciFile, json({{"d", "1"}}));
        EXPECT_EQ(log.count(warning), 1) << log.text();
        // The default "d" is still there, although no save succeeded.
        EXPECT_EQ(lib.getOptions().optionCount(), 1);
    }
    // The second warning comes from the save at destruction.
    EXPECT_EQ(log.count(warning), 2) << log.text();
}

// Neither construction nor destruction raises: failed saves end up only as log lines, two per
// object.
TEST(utilLibrary, NothingLeavesConstructionOrDestruction)
{
    ConfigDir config;
    LogCapture log;
    {
        // An option path of 1024 characters or more.
        const std::string longDir = config.dir() + "/" + std::string(200, 'x') + "/" +
                                    std::string(200, 'x') + "/" + std::string(200, 'x') + "/" +
                                    std::string(200, 'x') + "/" + std::string(200, 'x');
        // Five components of 201 characters each add 1005 characters; with "/vdlpci_config.json"
        // (19) the path reaches 1024 before the directory's own length is even counted.
        setenv("VDLSDK_CONFIG", longDir.c_str(), 1);
        VdlsdkLib lib(kPciFile, json());
        EXPECT_EQ(lib.getOptions().optionCount(), 0);
    }
    // One error comes from the save at construction and one from the save at destruction.
    EXPECT_EQ(log.count("error|C-string buffer size was 1024, but requires a size of"), 2)
        << log.text();

    // The option directory is set back to a writable one for the second half of the test.
    setenv("VDLSDK_CONFIG", config.dir().c_str(), 1);
    {
        // Defaults the serialiser refuses.
        VdlsdkLib lib(kUsbFile, json({{"k", "\xFF"}}));
        // The serialiser rejects the byte 0xFF in the default value, yet the option is still held
        // in memory.
        EXPECT_EQ(lib.getOptions().optionCount(), 1);
    }
    EXPECT_EQ(log.count("warning|Could not save config file: " + config.file(kUsbFile) +
                        ": [json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF\n"),
              2)
        << log.text();
    // Both saves failed during serialisation, so no file was ever created.
    EXPECT_FALSE(fileExists(config.file(kUsbFile)));
}

// For each of these contents the load fails with a parse_error warning and the defaults are used.
// The bytes on disk outlive the object, because nothing was changed.
TEST(utilLibrary, MalformedOrEmptyFileSurvivesTheObjectsLife)
{
    ConfigDir config;
    setenv("VDL_DEBUG", "1", 1);
    // The strings are taken by value, so that bytes can be concatenated and compared as
    // std::string.
    for (const std::string bytes : {"{\"a\": ", "", "null trailing"}) {
        SCOPED_TRACE("'" + bytes + "'");
        writeFile(config.file(kPciFile), bytes);
        LogCapture log;
        {
            VdlsdkLib lib(kPciFile, json({{"d", "1"}}));
            // The data is exactly the defaults, with nothing merged from the file.
            EXPECT_EQ(lib.getOptions().getData(), json({{"d", "1"}}));
            std::string value;
            lib.getOptions().optionValue("d", value);
            EXPECT_EQ(value, "1");
        }
        // The save at destruction left the unparsable bytes untouched.
        EXPECT_EQ(readFile(config.file(kPciFile)), bytes);
        // The directory holds nothing but the option file: no ".invalid" copy and no temporary
        // files.
        EXPECT_EQ(listDir(config.dir()), std::vector<std::string>{kPciFile});
        EXPECT_EQ(log.count("warning|Could not load config file " + config.file(kPciFile) +
                            ", using the defaults: [json.exception.parse_error."),
                  1)
            << log.text();
        // VDL_DEBUG is applied only after a file has loaded.
        EXPECT_EQ(levels(), kAllInfo);
    }
}

// The first setOption copies the unparsable bytes to path + ".invalid" and then writes the new
// document. Later writes leave that copy alone.
TEST(utilLibrary, MalformedFileIsKeptBeforeTheFirstWrite)
{
    ConfigDir config;
    const std::string path = config.file(kPciFile);
    const std::string bytes = "{ not json";
    writeFile(path, bytes);
    {
        VdlsdkLib lib(kPciFile, json());
        lib.getOptions().setOption("k", "v");
        EXPECT_EQ(readFile(path + ".invalid"), bytes);
        EXPECT_EQ(readFile(path), "{\n    \"k\": \"v\"\n}");
        // Only the first write keeps the old bytes.
        writeFile(path + ".invalid", "marker");
        lib.getOptions().setOption("k", "w");
    }
    // "marker" survives both the second setOption and the save at destruction.
    EXPECT_EQ(readFile(path + ".invalid"), "marker");
    EXPECT_EQ(readFile(path), "{\n    \"k\": \"w\"\n}");
}

// The delete changes the options, so the save at destruction counts as a write that replaces the
// malformed file. Its bytes are kept first, and an empty object is written as "{}".
TEST(utilLibrary, MalformedFileIsKeptWhenADeleteReachesIt)
{
    ConfigDir config;
    const std::string path = config.file(kPciFile);
    writeFile(path, "[1,");
    {
        VdlsdkLib lib(kPciFile, json({{"x", "1"}}));
        lib.getOptions().deleteOption("x");
    }
    EXPECT_EQ(readFile(path + ".invalid"), "[1,");
    EXPECT_EQ(readFile(path), "{}");
}

// Valid JSON nested deeper than any option file is taken as malformed, in every
// build: copying such a document would overflow the stack. Moderate nesting,
// even inside strings that look like brackets, still loads.
TEST(utilLibrary, DeepNestingIsAMalformedFile)
{
    ConfigDir config;
    const std::string path = config.file(kPciFile);
    // kDeep is far beyond any limit. kLimit is the deepest nesting that still loads, per the "at
    // the limit" and "one past the limit" cases.
    constexpr int kDeep = 200000;
    constexpr int kLimit = 256;
    // The outer object counts as one level, so levels - 1 arrays are nested inside it: nested(3,
    // "1") gives {"k":[[1]]}, which is three levels deep.
    auto nested = [](int levels, const std::string& inner) {
        return "{\"k\":" + std::string(levels - 1, '[') + inner + std::string(levels - 1, ']') +
               "}";
    };
    struct Case {
        const char* name;
        std::string bytes;
        bool loads;
    };
    // In the "brackets in strings" case every bracket sits inside one string value, with an
    // escaped quote and a brace after it, so its depth is only 1.
    const std::vector<Case> cases = {
        {"arrays", nested(kDeep, ""), false},
        {"objects", std::string(kDeep, '{') + std::string(kDeep, '}'), false},
        {"one past the limit", nested(kLimit + 1, "1"), false},
        {"at the limit", nested(kLimit, "1"), true},
        {"brackets in strings", "{\"k\":\"" + std::string(kDeep, '[') + "\\\"{\"}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, c.bytes);
        std::remove((path + ".invalid").c_str());
        LogCapture log;
        {
            VdlsdkLib lib(kPciFile, json({{"d", "1"}}));
            // A loaded file adds its "k" to the default "d", giving 2 options; a rejected file
            // leaves "d" alone.
            EXPECT_EQ(lib.getOptions().optionCount(), c.loads ? 2 : 1);
            // setOption forces a write, which is what copies a rejected file to ".invalid".
            lib.getOptions().setOption("n", "v");
        }
        EXPECT_EQ(log.count("warning|Could not load config file " + path +
                            ", using the defaults: [json.exception.parse_error."),
                  c.loads ? 0 : 1)
            << log.text().substr(0, 300);
        // A rejected file's bytes are kept verbatim, and the new file holds the defaults plus "n",
        // in key order.
        if (!c.loads) {
            EXPECT_EQ(readFile(path + ".invalid"), c.bytes);
            EXPECT_EQ(readFile(path), "{\n    \"d\": \"1\",\n    \"n\": \"v\"\n}");
        }
    }
}

TEST(utilLibrary, SomethingOtherThanAFileIsLeftAlone)
{
    ConfigDir config;
    const std::string path = config.file(kPciFile);
    // A directory takes the option file's place.
    mkdir(path.c_str(), 0755);
    LogCapture log;
    {
        VdlsdkLib lib(kPciFile, json());
        EXPECT_EQ(lib.getOptions().optionCount(), 0);
    }
    EXPECT_TRUE(directoryExists(path));
    // The load fails with a warning, and neither save removes or replaces the directory.
    EXPECT_EQ(log.count("warning|Could not load config file " + path), 1) << log.text();
}

// A file its own user may not read (and root may): loaded as an ordinary user.
TEST(utilLibrary, UnreadableFileIsNeitherOverwrittenNorLost)
{
    ConfigDir config;
    const std::string path = config.file(kPciFile);
    const std::string bytes = "{\"a\": \"1\"}";
    writeFile(path, bytes);
    // Mode 0200 lets the owner write but not read.
    chmod(path.c_str(), 0200);
    // The directory is opened up so that the ordinary user can create files in it.
    chmod(config.dir().c_str(), 0777);
    const int rc = runAsOrdinaryUser({path}, [&] {
        // When this user may still read the file, the child reports a skip instead of failing.
        if (const int skip = skipIfStillAllowed(path, R_OK, "read"))
            return skip;
        {
            VdlsdkLib lib(kPciFile, json());
            // An unreadable file yields no options. The return codes 2, 3 and 4 tell apart which
            // check failed.
            if (lib.getOptions().optionCount() != 0)
                return 2;
        }
        if (access((path + ".invalid").c_str(), F_OK) == 0)
            return 3; // nothing written while nothing changed
        // An explicit change keeps the bytes under a second name first.
        VdlsdkLib lib(kPciFile, json());
        // Only an explicit change triggers the write that first keeps the unreadable bytes.
        return raised([&] { lib.getOptions().setOption("b", "2"); }).raised ? 4 : 0;
    });
    if (rc == kChildSkipped)
        GTEST_SKIP() << "a user who may not read the file: " << childSkipReason();
    ASSERT_EQ(rc, 0);
    // The new file keeps the old one's owner and mode, and so do the kept bytes.
    const uid_t owner = geteuid() == 0 ? kNobody : geteuid();
    for (const std::string& name : {path, path + ".invalid"}) {
        struct stat st {};
        ASSERT_EQ(stat(name.c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, owner) << name;
        EXPECT_EQ(st.st_mode & 07777, 0200u) << name;
        // Read permission is granted afterwards so that the test can compare the contents below.
        chmod(name.c_str(), 0600);
    }
    EXPECT_EQ(readFile(path + ".invalid"), bytes);
    EXPECT_EQ(readFile(path), "{\n    \"b\": \"2\"\n}");
}

// The runtime library's own singleton carries no state: what it promises is
// one instance, made once also when several threads make the first call at once.
TEST(utilLibrary, ThreadsThatCallFirstAtOnceGetTheOneInstance)
{
    constexpr int kThreads = 8;
    // Each thread decrements the counter and spins until all have done so, which makes the first
    // getInstance calls land as close together as possible.
    std::atomic<int> starting{kThreads};
    std::vector<const VdlutilLib*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            for (--starting; starting > 0;)
                std::this_thread::yield();
            seen[i] = &VdlutilLib::getInstance();
        });
    for (auto& thread : threads)
        thread.join();
    // Every recorded pointer equals the one a later call returns.
    for (const VdlutilLib* instance : seen)
        EXPECT_EQ(instance, &VdlutilLib::getInstance());
}

} // namespace
