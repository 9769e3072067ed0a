// The exception family and the process-wide loggers, as seen from a program that
// links the runtime library and a peer library normally.
#include <climits>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "vdlsdk/vdl_exception.hpp"
#include "vdlsdk/vdl_logger.hpp"
#include "vdlsdk/vdlsdk_util.h"
#include "vdltest_log.hpp"
#include "vdltest_raises.hpp"

extern "C" {
// Defined in the peer library; peer_logger gives the address of the logger that library finds for
// a logger type, so it can be compared with this program's registry.
uintptr_t peer_logger(int type);
int peer_catch_buffer_too_small();
void peer_throw(int code);
}

namespace {

// The exception vdl_throw_from_c_error raises for a code.
vdltest::Raised thrownFor(int code)
{
    // vdltest::raised runs the call and records whether it threw, with the code and message; a
    // call that throws nothing leaves code 0 and an empty message.
    return vdltest::raised([&] { vdl_throw_from_c_error(code, "driver said no"); });
}

// True only when the exception is exactly VDLException<N>: a different code's type falls into the
// catch-all, and no throw at all also gives false.
template <int N>
bool throwsExactly(int code)
{
    try {
        vdl_throw_from_c_error(code, "x");
    } catch (const VDLException<N>&) {
        return true;
    } catch (...) {
    }
    return false;
}

} // namespace

TEST(framework, ThrowFromCErrorMapsEveryCodeAndIgnoresTheRest)
{
    // From one below the mapped range to two above it: -41, 0 and 1 must throw nothing, so they
    // expect code 0 and an empty message.
    for (int code = -41; code <= 1; ++code) {
        const bool inRange = code >= -40 && code <= -1;
        const auto r = thrownFor(code);
        EXPECT_EQ(r.code, inRange ? code : 0) << code;
        EXPECT_EQ(r.message, inRange ? "driver said no" : "") << code;
    }
    // The extremes check that no out-of-range value is folded into -40 to -1.
    EXPECT_FALSE(thrownFor(INT_MIN).raised);
    EXPECT_FALSE(thrownFor(INT_MAX).raised);
    // The type, not only the code, is selected.
    EXPECT_TRUE(throwsExactly<-1>(-1));
    EXPECT_TRUE(throwsExactly<-40>(-40));
    EXPECT_TRUE(throwsExactly<-13>(-13));
    EXPECT_FALSE(throwsExactly<-13>(-14));
}

TEST(framework, MessagesAreVerbatimOrFormattedAtRunTime)
{
    struct Case {
        std::string expected;
        std::string actual;
    };
    // With "#", fmt counts the prefix in the width: {:#016x} of 4096 is "0x" plus 14 digits, and
    // {:#08X} of 0x1114 is "0X001114". A single string argument is not formatted, so its braces
    // stay.
    const Case cases[] = {
        {"", VDLException<-1>("").what()},
        {"a {} stays", VDLException<-1>(std::string("a {} stays")).what()},
        {"PCI bar physical address offset 0x00000000001000 was out of range 0x00000000001000",
         VDLException<-8>("PCI bar physical address offset {:#016x} was out of range {:#016x}",
                          4096ul, 4096ul)
             .what()},
        {"0X20000 is not a valid memory space identifier",
         VDLException<-6>("{:#X} is not a valid memory space identifier", 0x20000).what()},
        {"Device ID 0X001114 is not supported",
         VDLException<-2>("Device ID {:#08X} is not supported", 0x1114).what()},
        {"function alloc is currently not supported",
         VDLException<-2>("function {} is currently not supported", "alloc").what()},
        {"invalid width 3", VDLException<-6>("invalid width {}", 3).what()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.actual, c.expected);
    EXPECT_EQ(VDLException<-6>("x").code, -6);
    // Two placeholders and one argument: the format is checked at run time and throws
    // fmt::format_error.
    EXPECT_THROW(VDLException<-3>("{} {}", 1), fmt::format_error);
}

TEST(framework, LogWritesTheMessageAloneAtTheChosenLevel)
{
    vdltest::LogCapture capture(LOGGER_GENERAL, vdltest::kKeepLevel);
    const VDLException<-5> e("braces {} and {:#x} stay");

    // With no level given the message goes out at error, and the text is written as is, not used
    // as a format.
    e.log();
    EXPECT_EQ(capture.text(), "error|braces {} and {:#x} stay\n");

    // spdlog numbers its levels trace 0, debug 1, info 2, warn 3; at warn, level 1 is dropped and
    // level 3 is written.
    set_log_verbosity(LOGGER_GENERAL, spdlog::level::warn);
    e.log<int>(1);
    e.log<int>(3);
    EXPECT_EQ(capture.text(), "error|braces {} and {:#x} stay\nwarning|braces {} and {:#x} stay\n");

    // Off suppresses even error, so the captured text stays as it was.
    set_log_verbosity(LOGGER_GENERAL, spdlog::level::off);
    e.log();
    EXPECT_EQ(capture.text(), "error|braces {} and {:#x} stay\nwarning|braces {} and {:#x} stay\n");
}

// A level number that names no message level (off, or outside 0 to 6) writes
// nothing, whatever the logger's own level, and never reaches the sinks'
// per-level tables.
TEST(framework, LogAtALevelThatIsNoMessageLevelWritesNothing)
{
    vdltest::LogCapture capture(LOGGER_GENERAL, vdltest::kKeepLevel);
    const VDLException<-5> e("m");
    const struct {
        int loggerLevel;
        int messageLevel;
    } cases[] = {
        {spdlog::level::off, spdlog::level::off},
        {spdlog::level::trace, spdlog::level::off},
        {-1, -1},
        {-1, 7},
        {-1, 42},
    };
    // The last check shows a logger level of -1 still lets critical through, so in those rows it
    // is the message level alone that writes nothing.
    for (const auto& c : cases) {
        set_log_verbosity(LOGGER_GENERAL, c.loggerLevel);
        e.log<int>(c.messageLevel);
        EXPECT_EQ(capture.text(), "") << c.loggerLevel << " " << c.messageLevel;
    }
    set_log_verbosity(LOGGER_GENERAL, -1);
    e.log<int>(spdlog::level::critical);
    EXPECT_EQ(capture.text(), "critical|m\n");
}

TEST(framework, FiveLoggersAtInfoWithThreadSafeConsoleSinks)
{
    const char* names[] = {"general", "vdlsdk_pci", "vdlsdk_usb", "vdlsdk_s10", "vdlsdk_bmc"};
    // names[type] assumes the logger types are numbered from 0 in this order.
    for (int type = 0; type < VDL_LOGGER_COUNT; ++type) {
        auto registered = spdlog::get(names[type]);
        ASSERT_TRUE(registered) << names[type];
        // Equal addresses mean the peer library reaches the same logger objects as this program,
        // not copies of its own.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(registered.get()), peer_logger(type));
        EXPECT_EQ(registered->level(), spdlog::level::info);
        // One sink of the logger's own, which fans out under a lock (a log
        // file may join while other threads log); the console behind it.
        ASSERT_EQ(registered->sinks().size(), 1u);
        EXPECT_TRUE(std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(
            registered->sinks().front()));
        const auto reached = vdltest::sinksOf(static_cast<LoggerType>(type));
        ASSERT_EQ(reached.size(), 1u);
        EXPECT_TRUE(
            std::dynamic_pointer_cast<spdlog::sinks::stdout_color_sink_mt>(reached.front()));
    }
}

TEST(framework, DebugTraceIsSilentByDefaultAndCarriesTheSourcePrefix)
{
    vdltest::LogCapture capture(LOGGER_PCI, vdltest::kKeepLevel);
    int formatted = 0;
    auto count = [&] { return ++formatted; };

    VDL_TRACE(LOGGER_PCI, "value {}", count());
    EXPECT_EQ(capture.text(), "");
    // The trace is below the default info level, so count() must not run; formatted staying 0
    // proves the arguments were skipped.
    EXPECT_EQ(formatted, 0) << "arguments of a suppressed trace must not be evaluated";

    set_log_verbosity(LOGGER_PCI, spdlog::level::debug);
    // The macro's prefix carries the line it is written on, hence the next line; TestBody is the
    // method name gtest generates for a test.
    const int line = __LINE__ + 1;
    VDL_TRACE(LOGGER_PCI, "Reading PCIe config register {:#016x}: {:#016x}", 0x10ul, 0xfful);
    const std::string expected = std::string("debug|") + __FILE__ + ":" + std::to_string(line) +
                                 " TestBody - Reading PCIe config register 0x00000000000010: "
                                 "0x000000000000ff\n";
    EXPECT_EQ(capture.text(), expected);

    VDL_WARN(LOGGER_PCI, "plain {}", 1);
    EXPECT_EQ(capture.text(), expected + "warning|plain 1\n");
}

TEST(framework, ExceptionsCrossLibrariesByType)
{
    EXPECT_EQ(peer_catch_buffer_too_small(), 3);
    // Thrown in the peer library and caught here by its exact type: the exception types are the
    // same across the two libraries.
    EXPECT_THROW(peer_throw(-33), VDLException<-33>);
    EXPECT_RAISES(peer_throw(-7), -7, "thrown by the peer");
}
