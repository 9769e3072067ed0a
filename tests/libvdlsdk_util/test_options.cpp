// The option file: paths, saved bytes, directories, failed saves, values and errors.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util_test_support.hpp"
#include "vdlsdk/VdlLibraryOptions.hpp"

using Vandrel::LibraryOptions;
using nlohmann::json;
using namespace utiltest;

namespace {

// Name handed to every LibraryOptions here; the option path is the directory from VDLSDK_CONFIG, a
// slash, then this name, so a directory "d" gives "d/vdlpci_config.json".
constexpr const char* kPciFile = "vdlpci_config.json";
// What a save of the option file leaves in its directory: the file alone (the
// lock that saves of several processes take turns on is the directory itself).
const std::vector<std::string> kFileAlone = {kPciFile};
// Path length at which a save starts to raise: 1023 characters save, 1024 raise -33, since the
// copy also needs room for the terminating null byte (1025).
constexpr int kMaxPath = 1024;

// The JSON library's own message for text that is not UTF-8.
std::string utf8Error(const std::string& text)
{
    // Dumping a json string that holds bytes which are not UTF-8 throws json::type_error; its
    // what() text is what the library's own errors are expected to carry after their prefix.
    try {
        (void)json(text).dump();
    } catch (const json::type_error& e) {
        return e.what();
    }
    // Reached only when the text dumps cleanly; every caller here passes text that does not.
    return "";
}

// Returns the permission bits together with setuid, setgid and sticky. The stat result is not
// checked: st starts zeroed, so a path that cannot be stat'ed gives 0, which matches none of the
// expected modes.
mode_t modeOf(const std::string& path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Fixture whose ConfigDir is where the option file of a LibraryOptions built from kPciFile lands,
// as the reads of path() after each save show; path() names that file.
class utilOptions : public ::testing::Test {
protected:
    ConfigDir config;
    std::string path() const { return config.file(kPciFile); }

    // Saves over the option file once it has mode 0604 and the owner and group
    // given (-1: as made); checks what the save wrote, the mode and the group,
    // and returns the owner.
    uid_t ownerAfterASaveOverAFileOf(uid_t owner, gid_t group)
    {
        // The first set saves at once and so creates the file, which the chmod and chown below
        // then change.
        LibraryOptions options(kPciFile);
        options.setOption("a", "1");
        // 0604 lets others read but not the group, so a move to another group is visible in the
        // bits.
        EXPECT_EQ(chmod(path().c_str(), 0604), 0);
        // chown treats -1 as "leave this id as it is".
        EXPECT_EQ(chown(path().c_str(), owner, group), 0);
        // The gid before the second save, used when the group is not expected to change.
        struct stat before {};
        EXPECT_EQ(stat(path().c_str(), &before), 0);
        // Second save, which replaces the file whose mode and ids were just set.
        options.setOption("b", "2");
        // Saves from setOption are pretty-printed with four spaces and sorted keys, and "a" from
        // the first save is still there.
        EXPECT_EQ(readFile(path()), "{\n    \"a\": \"1\",\n    \"b\": \"2\"\n}");
        struct stat st {};
        EXPECT_EQ(stat(path().c_str(), &st), 0);
        const struct group* vandrel = getgrnam("vandrel");
        // The group moves to "vandrel" only where it exists and the process may give files to it:
        // as root, or as a member.
        const bool toVandrel = vandrel != nullptr && (geteuid() == 0 || is_in_vandrel_group());
        EXPECT_EQ(st.st_gid, toVandrel ? vandrel->gr_gid : before.st_gid);
        // Gone to "vandrel" from another group, the members of that group,
        // whom its group bits kept out, are others now: they read no more.
        const bool regrouped = toVandrel && before.st_gid != vandrel->gr_gid;
        EXPECT_EQ(st.st_mode & 07777, regrouped ? 0600u : 0604u);
        // Callers compare the owner: the process itself when nothing was changed, the other user
        // when root gave the file away.
        return st.st_uid;
    }
};

// Plain TEST: the env variable is set and unset by hand, with no fixture.
TEST(utilOptionsPath, FromTheEnvironmentAsItStands)
{
    // Value before the cases, restored at the end so that later tests see the same directory.
    const std::string saved = std::getenv("VDLSDK_CONFIG");
    LibraryOptions options(kPciFile);
    struct Case {
        const char* value; // null: unset
        std::string expected;
    };
    // The value is joined with "/" and the name and is never normalised: a trailing slash gives
    // "//", an empty value gives a path in the root, an unset one falls back to "/opt/vdlsdk/".
    const std::vector<Case> cases = {
        {nullptr, "/opt/vdlsdk//vdlpci_config.json"},
        {"", "/vdlpci_config.json"},
        {"/tmp/x/", "/tmp/x//vdlpci_config.json"},
        {"rel/dir", "rel/dir/vdlpci_config.json"},
    };
    // Read again at every call: one object follows every change.
    for (const auto& c : cases) {
        if (c.value)
            setenv("VDLSDK_CONFIG", c.value, 1);
        else
            unsetenv("VDLSDK_CONFIG");
        // The same object is asked after every change, so the path is read from the environment on
        // each call, not at construction.
        EXPECT_EQ(options._configPath(), c.expected);
    }
    setenv("VDLSDK_CONFIG", saved.c_str(), 1);
}

TEST_F(utilOptions, TrailingSlashPathIsCreatedAndSaved)
{
    // Two levels that do not exist yet, with a trailing slash.
    const std::string dir = config.dir() + "/a/b/";
    setenv("VDLSDK_CONFIG", dir.c_str(), 1);
    LibraryOptions options(kPciFile);
    // The trailing slash is kept, so the path has "b//" in it.
    EXPECT_EQ(options._configPath(), dir + "/" + kPciFile);
    // The save creates a and b first; with no defaults and no sets the data is json null.
    options.saveConfig(true);
    // Read through a single slash: the doubled one names the same file.
    EXPECT_EQ(readFile(config.dir() + "/a/b/" + kPciFile), "null");
}

TEST_F(utilOptions, SavedBytes)
{
    struct Case {
        const char* name;
        json defaults;
        std::vector<std::pair<std::string, std::string>> sets;
        bool pretty;
        std::string expected;
    };
    // Keys come out sorted whatever the order of the sets or defaults; pretty uses four spaces,
    // compact none. An empty object is "{}" even when pretty.
    const std::vector<Case> cases = {
        {"null", json(), {}, true, "null"},
        {"null compact", json(), {}, false, "null"},
        {"one key", json(), {{"a", "1"}}, true, "{\n    \"a\": \"1\"\n}"},
        {"sorted", json(), {{"b", "1"}, {"a", "2"}}, true, "{\n    \"a\": \"2\",\n    \"b\": \"1\"\n}"},
        {"compact", json::object({{"b", "1"}, {"a", "2"}}), {}, false, "{\"a\":\"2\",\"b\":\"1\"}"},
        {"escapes and UTF-8", json(), {{"k", "\xC3\xA9\"\\\n"}}, true,
         "{\n    \"k\": \"\xC3\xA9\\\"\\\\\\n\"\n}"},
        {"empty object", json::object(), {}, true, "{}"},
        {"nested", json::parse(R"({"x":[1,"2"],"y":{},"z":[]})"), {}, true,
         "{\n    \"x\": [\n        1,\n        \"2\"\n    ],\n    \"y\": {},\n    \"z\": []\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed before each case, because a save merges into what the file already holds and
        // would carry the previous case's keys.
        std::remove(path().c_str());
        // The defaults are the starting data, saved as they stand.
        LibraryOptions options(kPciFile, c.defaults);
        for (const auto& [key, value] : c.sets)
            options.setOption(key, value);
        // The explicit save takes the pretty flag; the sets above have already saved pretty, and
        // this save overwrites that.
        options.saveConfig(c.pretty);
        EXPECT_EQ(readFile(path()), c.expected);
        // A save leaves nothing else behind in the directory.
        EXPECT_EQ(listDir(config.dir()), kFileAlone);
    }
}

TEST_F(utilOptions, DirectoryAndFileModesFollowTheUmask)
{
    struct Case {
        mode_t mask, directory, file;
    };
    // Directories get 0777 and files 0666 with the mask cleared: 027 gives 0750 and 0640.
    const std::vector<Case> cases = {{022, 0755, 0644}, {0, 0775, 0666}, {027, 0750, 0640}};
    // umask returns the old mask, which can only be read by setting a new one; it is put back
    // after the loop.
    const mode_t previous = umask(0);
    // A mode the cases cannot produce, so the final check shows the existing directory was not
    // touched.
    chmod(config.dir().c_str(), 0700);
    int n = 0;
    for (const auto& c : cases) {
        // A new top directory per case, so each case creates its directories afresh under its own
        // mask.
        const std::string top = config.dir() + "/m" + std::to_string(n++);
        const std::string file = top + "/inner/" + kPciFile;
        umask(c.mask);
        LibraryOptions options(kPciFile);
        // The overload with a path saves there instead of the option path, creating both levels.
        options.saveConfig(file, true);
        // On a failure the mask is printed in octal.
        EXPECT_EQ(modeOf(top), c.directory) << std::oct << c.mask;
        EXPECT_EQ(modeOf(top + "/inner"), c.directory) << std::oct << c.mask;
        EXPECT_EQ(modeOf(file), c.file) << std::oct << c.mask;
    }
    umask(previous);
    // An existing directory is left as it was.
    EXPECT_EQ(modeOf(config.dir()), 0700u);
}

// A save keeps the file's permission bits and, where the process may, its
// owner; the group is "vandrel" where that exists and the process may give
// files to it (root or a member), otherwise the file's own.
TEST_F(utilOptions, ASaveKeepsModeAndGroup)
{
    // With both ids left as made, the owner is the effective user of this process.
    EXPECT_EQ(ownerAfterASaveOverAFileOf(static_cast<uid_t>(-1), static_cast<gid_t>(-1)),
              geteuid());
}

TEST_F(utilOptions, ASaveKeepsTheOwnerAndGroupOfAnotherUser)
{
    // Giving a file to another user and group needs root.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: an option file of another user and group";
    // The file is given to ids other than the process's; the save must hand it back to that owner.
    EXPECT_EQ(ownerAfterASaveOverAFileOf(4242, 4343), 4242u);
}

TEST_F(utilOptions, SymbolicLinkIsWrittenThrough)
{
    const std::string elsewhere = config.dir() + "/real";
    // A directory outside the option directory, holding the file the link points to.
    mkdir(elsewhere.c_str(), 0755);
    const std::string target = elsewhere + "/target.json";
    // Earlier content the object has not loaded; the save must merge it.
    writeFile(target, "{\"old\":\"1\"}");
    // The option path becomes a link to the target.
    ASSERT_EQ(symlink(target.c_str(), path().c_str()), 0);
    LibraryOptions options(kPciFile);
    // This set saves through the link.
    options.setOption("a", "1");
    struct stat st {};
    // lstat looks at the link itself: after the save it must still be a link, not a regular file
    // put in its place.
    ASSERT_EQ(lstat(path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Merged into what the file held, although this object never loaded it.
    EXPECT_EQ(readFile(target), "{\n    \"a\": \"1\",\n    \"old\": \"1\"\n}");
    // Replaced beside the file the link names, and nothing is left there.
    EXPECT_EQ(listDir(elsewhere), std::vector<std::string>{"target.json"});
}

TEST_F(utilOptions, InPlaceWhenTheDirectoryRefusesATemporary)
{
    const std::string dir = config.dir() + "/locked";
    const std::string file = dir + "/" + kPciFile;
    mkdir(dir.c_str(), 0755);
    // Lets the ordinary user reach the locked directory below.
    chmod(config.dir().c_str(), 0755);
    // The file stays writable by its owner while the directory is made read-only below.
    writeFile(file, "{\"old\": \"1\"}");
    // The directory refuses the user the save runs as; the file does not.
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
    const int rc = runAsOrdinaryUser({file}, [&] {
        // Where the user can still write there (such as root without a switch), nothing is being
        // tested and the child reports a skip.
        if (const int skip = skipIfStillAllowed(dir, W_OK, "write"))
            return skip;
        setenv("VDLSDK_CONFIG", dir.c_str(), 1);
        LibraryOptions options(kPciFile);
        // Loads the old key, so the saved file must hold both.
        options.loadConfig();
        // The child ends 1 when the set raised and 0 when it saved.
        return raised([&] { options.setOption("new", "2"); }).raised ? 1 : 0;
    });
    // Write access back before the checks, so the directory can be cleaned up.
    chmod(dir.c_str(), 0755);
    if (rc == kChildSkipped)
        GTEST_SKIP() << "a save as a user the directory refuses: " << childSkipReason();
    // A nonzero code means the save raised in the child.
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(readFile(file), "{\n    \"new\": \"2\",\n    \"old\": \"1\"\n}");
    // An in-place write leaves no second file.
    EXPECT_EQ(listDir(dir), std::vector<std::string>{kPciFile});
}

TEST_F(utilOptions, PathOf1023CharactersSavesAnd1024Raises)
{
    // Directory names well below the limit of one name; the last one adjusts the length.
    auto pathOfLength = [&](std::size_t length) {
        std::string p = config.dir();
        // Adds 200-character names while one more, plus a slash and at least a short last name and
        // "/name.json" (10 characters), still fits, so no name passes the per-name limit.
        while (p.size() + 1 + 200 + 1 + 10 < length)
            p += "/" + std::string(200, 'd');
        p += "/";
        // The 'e' run fills the rest: length minus what is already there minus the 10 of
        // "/name.json", so the total is exactly `length`.
        p += std::string(length - p.size() - 10, 'e') + "/" + "name.json";
        return p;
    };
    const std::string fits = pathOfLength(kMaxPath - 1);
    const std::string tooLong = pathOfLength(kMaxPath);
    ASSERT_EQ(fits.size(), 1023u);
    ASSERT_EQ(tooLong.size(), 1024u);
    LibraryOptions options(kPciFile);
    // Saves, creating every directory of the long path.
    options.saveConfig(fits, true);
    EXPECT_EQ(readFile(fits), "null");
    // One character longer raises -33 before anything is written.
    EXPECT_RAISES(options.saveConfig(tooLong, true), -33,
                  "C-string buffer size was 1024, but requires a size of 1025");
}

TEST_F(utilOptions, InvalidUtf8IsRefusedAndChangesNothing)
{
    LibraryOptions options(kPciFile);
    options.setOption("a", "1");
    const std::string before = readFile(path());
    // 0xFF never appears in UTF-8, so this text cannot be serialised.
    const std::string bad = "ok\xFF";
    // The library prefixes the JSON library's own message without a colon.
    const std::string message = "options - invalid type conversion " + utf8Error(bad);
    // Refused as a new value, through addOption, as a key and as a replacement of an existing
    // value, each with -6.
    EXPECT_RAISES(options.setOption("b", bad), -6, message);
    EXPECT_RAISES(options.addOption("b", bad), -6, message);
    EXPECT_RAISES(options.setOption(bad, "1"), -6, message);
    EXPECT_RAISES(options.setOption("a", bad), -6, message);
    // None of the refused calls left anything in memory.
    EXPECT_EQ(options.getData(), json({{"a", "1"}}));
    // Nor was anything saved.
    EXPECT_EQ(readFile(path()), before);
    // Later saves still work.
    options.setOption("c", "3");
    // Two keys, "a" and "c": no form of "b" got in.
    EXPECT_EQ(options.optionCount(), 2);
}

TEST_F(utilOptions, UnserialisableDefaultsFailTheSaveAndKeepTheFile)
{
    // The file is not JSON; a save does not read it, because this object never loaded it.
    writeFile(path(), "previous bytes");
    // "\xC3" starts a two-byte UTF-8 sequence with no second byte, so the defaults cannot be
    // dumped.
    LibraryOptions options(kPciFile, json({{"k", "\xC3"}}));
    // The dump fails inside the save, so the message names the path and then the JSON library's
    // text.
    EXPECT_RAISES(options.saveConfig(true), -14,
                  "Could not save config file: " + path() + ": " + utf8Error("\xC3"));
    // Failing before any write, the save leaves the old bytes.
    EXPECT_EQ(readFile(path()), "previous bytes");
    // And no temporary stays behind.
    EXPECT_EQ(listDir(config.dir()), kFileAlone);
}

TEST_F(utilOptions, SaveBeyondTheFileSizeLimitKeepsTheOldFile)
{
    // Writes a small file, well under the limit set below.
    LibraryOptions seed(kPciFile);
    seed.setOption("old", "value");
    const std::string before = readFile(path());
    // Inside, no file may grow beyond 64 bytes.
    const int rc = runWithFileSizeLimit(64, [&] {
        LibraryOptions options(kPciFile);
        options.loadConfig();
        // The new text is over 1000 bytes, so the write fails with EFBIG.
        const auto r = raised([&] { options.setOption("big", std::string(1000, 'v')); });
        // Code 3 means a different code or message than the size failure expected.
        if (r.code != -14 || r.message != "Could not save config file: " + path() + ": " +
                                              std::strerror(EFBIG))
            return 3;
        // The new value stays in memory for a later save.
        return options.optionCount() == 2 ? 0 : 4;
    });
    // 0: the set raised the size error and kept the value in memory.
    EXPECT_EQ(rc, 0);
    // The file as the seed saved it: the failed write did not replace it.
    EXPECT_EQ(readFile(path()), before);
    EXPECT_EQ(listDir(config.dir()), kFileAlone);
}

TEST_F(utilOptions, SaveFailuresNameTheOptionPath)
{
    const std::string plain = config.dir() + "/plain";
    // A regular file where a directory would have to be.
    writeFile(plain, "x");
    LibraryOptions options(kPciFile);
    const std::string inFile = plain + "/f.json";
    const std::string notADirectory = std::string(": ") + std::strerror(ENOTDIR);
    // With the parent a file, the save itself fails with ENOTDIR and names the file path.
    EXPECT_RAISES(options.saveConfig(inFile, true), -14,
                  "Could not save config file: " + inFile + notADirectory);
    const std::string below = plain + "/sub/f.json";
    // One level deeper the directory creation fails first, and its message names the whole file
    // path.
    EXPECT_RAISES(options.saveConfig(below, true), -14,
                  "Could not create directory " + below + notADirectory);
    // A directory in the file's place cannot be replaced.
    mkdir(path().c_str(), 0755);
    // Refused with a message naming the path twice: the option path, then the same path as the
    // thing that is not a regular file.
    EXPECT_RAISES(options.saveConfig(true), -14,
                  "Could not save config file: " + path() + ": " + path() +
                      " is not a regular file");
    // None of the failures touched the plain file.
    EXPECT_EQ(readFile(plain), "x");
}

// A document whose text would pass the size limit (which no load would read)
// is not written: -14 naming the limit, the file as it was, the change in
// memory. Fault: a 17 MiB value was written, and the next process ran on its
// defaults and saved a file that held only its own key.
TEST_F(utilOptions, ATextAboveTheSizeLimitIsNotWritten)
{
    // 512 KiB, 524288 bytes: the largest text a save writes.
    constexpr std::size_t kLimit = std::size_t{512} << 10;
    LibraryOptions options(kPciFile);
    options.setOption("a", "1");
    // The file holding only "a", which the refused save must leave.
    const std::string before = readFile(path());
    const std::string tooLong = "Could not save config file: " + path() +
                                ": its text would be larger than the limit of " +
                                std::to_string(kLimit) + " bytes";
    // 17 MiB is far over the limit: raised before writing, and not kept, as the next check shows.
    EXPECT_RAISES(options.setOption("big", std::string(17 << 20, 'v')), -14, tooLong);
    EXPECT_EQ(readFile(path()), before);
    // Refused, not kept: it would fail every later save.
    EXPECT_EQ(options.optionCount(), 1);
    // Exactly at the limit is written, one byte more is not.
    const std::string head = "{\n    \"a\": \"1\",\n    \"big\": \"";
    // The closing quote, newline and brace: 3 characters.
    const std::string tail = "\"\n}";
    // 524288 - 28 - 3 = 524257 characters make the file exactly the limit.
    const std::size_t fits = kLimit - head.size() - tail.size();
    options.setOption("big", std::string(fits, 'v'));
    // Written at exactly 524288 bytes.
    EXPECT_EQ(readFile(path()).size(), kLimit);
    // One character more is refused with the same message.
    EXPECT_RAISES(options.setOption("big", std::string(fits + 1, 'v')), -14, tooLong);
    LibraryOptions next(kPciFile);
    next.loadConfig();
    // A new object loads the file at the limit: both keys.
    EXPECT_EQ(next.optionCount(), 2);
}

// A load replaces the data and forgets changes not yet written: a deletion
// made before it no longer reaches the file.
TEST_F(utilOptions, ALoadDropsChangesNotYetSaved)
{
    // A file that this object has not loaded yet.
    writeFile(path(), R"({"a": "1", "b": "2"})");
    LibraryOptions options(kPciFile);
    options.loadConfig();
    // Only in memory; a delete does not save.
    options.deleteOption("a");
    // The reload brings "a" back from the file, and the delete is gone.
    options.loadConfig();
    EXPECT_EQ(options.getData(), json({{"a", "1"}, {"b", "2"}}));
    options.setOption("c", "3");
    // The set saves a merge with the file, which still has "a".
    EXPECT_EQ(json::parse(readFile(path())), json({{"a", "1"}, {"b", "2"}, {"c", "3"}}));
}

TEST_F(utilOptions, ValueTextRule)
{
    struct Case {
        const char* name;
        json value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"plain", "hello", "hello"},
        {"backslash", "a\\b", "a\\\\b"},
        {"quote", "a\"b", "a\\b"},
        {"newline", "a\nb", "a\\nb"},
        {"non-ASCII", "\xC3\xA9", "\xC3\xA9"},
        {"integer", 5, "5"},
        {"float", 1.5, "1.5"},
        {"boolean", true, "true"},
        {"null", nullptr, "null"},
        {"object", json::parse(R"({"k":"v","n":1})"), "{k:v,n:1}"},
        {"array", json::parse(R"([1,"x"])"), "[1,x]"},
    };
    // One default per case, keyed by the case name, so every rule is read back from one object.
    json defaults = json::object();
    for (const auto& c : cases)
        defaults[c.name] = c.value;
    LibraryOptions options(kPciFile, defaults);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string value;
        // Out-parameter form, the returning form, and the converter both use; all three must
        // agree.
        options.optionValue(c.name, value);
        EXPECT_EQ(value, c.text);
        EXPECT_EQ(options.optionValue(std::string(c.name)), c.text);
        // The text is the compact dump with every double quote removed: "a\"b" dumps as "a\"b" in
        // quotes, and dropping the quotes leaves a\b; an object gives {k:v,n:1}.
        EXPECT_EQ(options._jsonValueToString(c.value), c.text);
    }
    // Strings stored by set read back by the same rule.
    options.setOption("stored", "x\"y");
    std::string value;
    // A set string follows the same rule as a default.
    options.optionValue("stored", value);
    EXPECT_EQ(value, "x\\y");
}

TEST_F(utilOptions, OptionByIndexAndItsErrors)
{
    LibraryOptions empty(kPciFile);
    std::string key, value;
    // With no options, index 0 equals the count and gets the "could not find" message.
    EXPECT_RAISES(empty.option(0, key, value), -5, "could not find option at index 0");
    // Above the count, the message names the count instead: "out of range 0".
    EXPECT_RAISES(empty.option(1, key, value), -5, "index 1 was out of range 0");

    // Given as b then a; the index follows sorted key order.
    LibraryOptions options(kPciFile, json({{"b", "2"}, {"a", "1"}}));
    options.option(0, key, value);
    EXPECT_EQ(key, "a");
    EXPECT_EQ(value, "1");
    options.option(1, key, value);
    EXPECT_EQ(key, "b");
    EXPECT_EQ(value, "2");
    // Index 2 equals the count of 2: "could not find".
    EXPECT_RAISES(options.option(2, key, value), -5, "could not find option at index 2");
    EXPECT_RAISES(options.option(3, key, value), -5, "index 3 was out of range 2");
    // Negative indexes, down to INT32_MIN, get the "out of range" message with the index printed
    // as given.
    EXPECT_RAISES(options.option(-1, key, value), -5, "index -1 was out of range 2");
    EXPECT_RAISES(options.option(INT32_MIN, key, value), -5, "index -2147483648 was out of range 2");
}

TEST_F(utilOptions, ConversionErrorsDifferInCodeAndText)
{
    const std::string bad = "\xFF";
    // A default holding a byte that is not UTF-8; only reading it fails.
    LibraryOptions options(kPciFile, json({{"bad", bad}}));
    std::string key, value;
    // Read by key: -6, no colon after the prefix.
    EXPECT_RAISES(options.optionValue("bad", value), -6,
                  "options - invalid type conversion " + utf8Error(bad));
    // Read by index: -1, with a colon after the prefix.
    EXPECT_RAISES(options.option(0, key, value), -1,
                  "options - invalid type conversion: " + utf8Error(bad));
}

TEST_F(utilOptions, MissingKeys)
{
    LibraryOptions empty(kPciFile);
    // A reading form that raises leaves its out-parameter as it was.
    std::string value = "unchanged";
    // A missing key raises -13 for reading and for deleting, with or without other keys.
    EXPECT_RAISES(empty.optionValue("zz", value), -13, "could not find key in options zz");
    EXPECT_RAISES(empty.deleteOption("zz"), -13, "could not find key in options zz");
    EXPECT_EQ(value, "unchanged");

    LibraryOptions options(kPciFile, json({{"a", "1"}}));
    EXPECT_RAISES(options.optionValue("zz", value), -13, "could not find key in options zz");
    EXPECT_RAISES(options.deleteOption("zz"), -13, "could not find key in options zz");
    // The reading form adds the key.
    EXPECT_EQ(options.optionValue(std::string("zz")), "null");
    EXPECT_EQ(options.optionCount(), 2);
    // The same holds for an object with no options: null data becomes an object of one key.
    EXPECT_EQ(empty.optionValue(std::string("new")), "null");
    EXPECT_EQ(empty.optionCount(), 1);
    // A const member like the other reading operations: callers that hold the
    // options through a const reference can use it.
    const LibraryOptions& view = options;
    // Even through a const reference the returning form adds the key: three now.
    EXPECT_EQ(view.optionValue(std::string("yy")), "null");
    EXPECT_EQ(view.optionCount(), 3);
}

TEST_F(utilOptions, LoadMergesTheFileOverTheDefaults)
{
    struct Case {
        const char* name;
        std::string file;
        json defaults;
        json expected;
    };
    // Defaults the file overrides in part.
    const json d = {{"a", "default"}, {"keep", "d"}};
    // A null file keeps the defaults; file values win key by key; an array becomes keys "0", "1";
    // a single value lands under the empty key.
    const std::vector<Case> cases = {
        {"null over null", "null", json(), json()},
        {"null keeps defaults", "null", d, d},
        {"empty object", "{}", json(), json()},
        {"file wins", R"({"a":"file","b":"2"})", d, {{"a", "file"}, {"b", "2"}, {"keep", "d"}}},
        {"array", R"(["x","y"])", json(), {{"0", "x"}, {"1", "y"}}},
        {"single value", R"("s")", json(), {{"", "s"}}},
        {"number", "7", json(), {{"", 7}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written before the object is built; only loadConfig reads it.
        writeFile(path(), c.file);
        LibraryOptions options(kPciFile, c.defaults);
        options.loadConfig();
        EXPECT_EQ(options.getData(), c.expected);
        // A load changes the data, never the defaults.
        EXPECT_EQ(options.defaultOptions(), c.defaults);
        // For a null document size() is 0, matching a count of 0.
        EXPECT_EQ(options.optionCount(), static_cast<int>(c.expected.size()));
    }
}

TEST_F(utilOptions, FailedLoadsLeaveTheData)
{
    LibraryOptions options(kPciFile, json({{"a", "1"}}));
    // No file: -16, naming the option path.
    EXPECT_RAISES(options.loadConfig(), -16, "Could not find config at " + path());
    // A directory at the path counts as no config too.
    mkdir(path().c_str(), 0755);
    EXPECT_RAISES(options.loadConfig(), -16, "Could not find config at " + path());
    rmdir(path().c_str());

    // Broken JSON escapes as the JSON library's own parse_error, not as a library code.
    writeFile(path(), "{\"a\": ");
    EXPECT_THROW(options.loadConfig(), json::parse_error);
    // An empty file is not valid JSON either.
    writeFile(path(), "");
    EXPECT_THROW(options.loadConfig(), json::parse_error);
    // Comments are not accepted.
    writeFile(path(), "{} // comment");
    EXPECT_THROW(options.loadConfig(), json::parse_error);
    // None of the failed loads changed the data.
    EXPECT_EQ(options.getData(), json({{"a", "1"}}));

    // The form with an out-parameter and a path reads into `out` and leaves it alone on failure.
    json out = "untouched";
    const std::string missing = config.dir() + "/missing.json";
    // Its message differs from the option-path form.
    EXPECT_RAISES(options.loadConfig(out, missing), -16, "Could not read config from file " + missing);
    EXPECT_EQ(out, "untouched");
}

TEST_F(utilOptions, DeleteReachesTheFileAtTheNextSave)
{
    LibraryOptions options(kPciFile);
    options.setOption("a", "1");
    options.setOption("b", "2");
    // The count drops at once, but the file keeps "a".
    options.deleteOption("a");
    EXPECT_EQ(options.optionCount(), 1);
    // Each set saved; the delete did not.
    EXPECT_EQ(readFile(path()), "{\n    \"a\": \"1\",\n    \"b\": \"2\"\n}");
    options.deleteOption("b");
    // An explicit save writes the empty object that two deletes leave.
    options.saveConfig(true);
    // "{}", not "null": deleting the last key leaves an empty object.
    EXPECT_EQ(readFile(path()), "{}");
}

TEST_F(utilOptions, DefaultsAndKeyValidation)
{
    LibraryOptions options(kPciFile, json({{"known", "1"}}));
    options.setOption("other", "2");
    EXPECT_TRUE(options.validateOptionKey("known"));
    // validateOptionKey checks the defaults only: a set key does not count.
    EXPECT_FALSE(options.validateOptionKey("other"));
    EXPECT_EQ(options.defaultOptions(), json({{"known", "1"}}));
    // The data holds both, the defaults only their own key.
    EXPECT_EQ(options.getData(), json({{"known", "1"}, {"other", "2"}}));
    LibraryOptions none(kPciFile);
    // Without defaults no key is valid.
    EXPECT_FALSE(none.validateOptionKey("known"));
}

TEST(utilFiles, ExistenceTests)
{
    ConfigDir config;
    const std::string file = config.file("f");
    writeFile(file, "x");
    const std::string link = config.file("l");
    // A link to the regular file.
    symlink(file.c_str(), link.c_str());
    EXPECT_TRUE(fileExists(file));
    // fileExists follows the link to its file.
    EXPECT_TRUE(fileExists(link));
    // A directory is not a file.
    EXPECT_FALSE(fileExists(config.dir()));
    EXPECT_FALSE(fileExists(config.file("none")));
    EXPECT_TRUE(directoryExists(config.dir()));
    // directoryExists is false for a regular file and for a missing path.
    EXPECT_FALSE(directoryExists(file));
    EXPECT_FALSE(directoryExists(config.file("none")));
}

TEST(utilFiles, CreateDirectoriesWalksEveryPrefix)
{
    ConfigDir config;
    // Every directory before the last name is created, and the doubled slash makes no empty step.
    EXPECT_TRUE(createDirectories(config.dir() + "/a//b/c/file"));
    EXPECT_TRUE(directoryExists(config.dir() + "/a/b/c"));
    // The last name is taken as the file and not created.
    EXPECT_FALSE(directoryExists(config.dir() + "/a/b/c/file"));
    // A name with no directory part leaves nothing to create, and that counts as success.
    EXPECT_TRUE(createDirectories("file-in-the-working-directory"));
    // Here only the root comes before the name, and it exists.
    EXPECT_TRUE(createDirectories("/file-in-the-root"));
}

TEST(utilGroup, WithoutTheGroupNothingChanges)
{
    // Every check below needs a host without the group.
    if (getgrnam("vandrel") != nullptr)
        GTEST_SKIP() << "this host has a group vandrel";
    ConfigDir config;
    const std::string file = config.file("f");
    writeFile(file, "x");
    // No group is found and the process is not a member.
    EXPECT_EQ(get_group(), nullptr);
    EXPECT_FALSE(is_in_vandrel_group());
    // setFileGroup fails for an existing file and a missing one alike.
    EXPECT_FALSE(setFileGroup(file));
    EXPECT_FALSE(setFileGroup(config.file("missing")));
}

TEST(utilGroup, WarningOncePerProcessNamingTheFirstPath)
{
    // A member gets no warning, so there is no count to check.
    if (is_in_vandrel_group())
        GTEST_SKIP() << "this user is in the group vandrel";
    ConfigDir config;
    // Captures what the library logs from here on.
    LogCapture log;
    // Two objects with different files, to show the warning is once per process, not per object or
    // file.
    LibraryOptions pci(kPciFile);
    LibraryOptions usb("vdlusb_config.json");
    // Saves by both objects, a load and a set: each may look the group up.
    pci.saveConfig(true);
    usb.saveConfig(true);
    json out;
    pci.loadConfig(out, pci._configPath());
    usb.setOption("a", "1");
    // Only one warning for all of them.
    EXPECT_EQ(log.count("User is not in the vandrel group."), 1) << log.text();
    // The full line names the file of the first save, the pci one.
    EXPECT_EQ(log.count("warning|User is not in the vandrel group. Access to the config space "
                        "located at " +
                        config.file(kPciFile) + " may not work."),
              1)
        << log.text();
}

} // namespace
