// The exported functions: thin wrappers that turn every exception into a code.
#include <new>

#include "vdlsdk/VdlusbLib.hpp"
#include "vdlsdk/vdl_exception.hpp"
#include "vdlsdk/vdl_logger.hpp"
#include "vdlsdk/vdl_util.hpp"
#include "vdlsdk/vdlsdk_usb.h"

namespace {

constexpr const char* kVersion = "2024.1.0";

// These are the codes the wrappers return themselves, either before calling in or when the
// exception carries no code of its own.
constexpr int kNullPointer = -5;
constexpr int kInvalidArgument = -6;
constexpr int kOutOfMemory = -4;
constexpr int kFailed = -1;

// Logging must not raise out of an exported function either.
void logCaught(const VDLBaseException& e) noexcept
{
    // log() may itself throw; that exception is swallowed so that this function stays noexcept.
    try {
        e.log();
    } catch (...) {
    }
}

void logCaught(const char* what) noexcept
{
    try {
        VDL_ERROR(LOGGER_GENERAL, "{}", what);
    } catch (...) {
    }
}

// Runs `work`; an exception of the kit's family gives its code, exhausted memory
// -4, anything else -1. `failure`, when set, replaces the code.
template <typename Work>
int guarded(Work&& work, const int* failure = nullptr) noexcept
{
    // Work's int result is returned unchanged, so counts such as rescan's or send's pass straight
    // through.
    try {
        return work();
    } catch (const VDLBaseException& e) {
        logCaught(e);
        // A kit exception gives its own code field unless a failure value is supplied.
        return failure ? *failure : e.code;
    } catch (const std::bad_alloc&) {
        // Exhausted memory is returned without being logged.
        return failure ? *failure : kOutOfMemory;
    } catch (const std::exception& e) {
        logCaught(e.what());
    } catch (...) {
        logCaught("unknown exception");
    }
    // A std::exception or an unknown exception ends here after it has been logged.
    return failure ? *failure : kFailed;
}

// An index outside the table makes the library's lookup raise -13, so callers run this inside
// guarded.
const VdlusbDeviceEntry* entryAt(int index)
{
    const VdlusbDeviceEntry* record = nullptr;
    VdlusbLib::getInstance()->entry(index, record);
    return record;
}

template <void (VdlusbDeviceEntry::*Field)(std::string&) const>
int copyField(int index, char* buffer, int size)
{
    return guarded([&] {
        std::string text;
        (entryAt(index)->*Field)(text);
        copyStdStringToCharPtr(text, buffer, size);
        return 0;
    });
}

} // namespace

extern "C" {

int vdlusb_version(char* buffer, int size)
{
    return guarded([&] {
        copyStdStringToCharPtr(kVersion, buffer, size);
        return 0;
    });
}

// The result is the number of maker's devices found by the new scan.
int vdlusb_rescan(void)
{
    return guarded([] { return VdlusbLib::getInstance()->rescan(); });
}

int vdlusb_dev_count(void)
{
    // The value is static so the pointer stays valid. For example, if building the library fails
    // with -19, dev_count reports 0 devices while the other functions report -19.
    static const int noDevices = 0;
    return guarded([] { return VdlusbLib::getInstance()->entryCount(); }, &noDevices);
}

int vdlusb_dev_id(int index, unsigned short* vendorId, unsigned short* productId)
{
    if (vendorId == nullptr || productId == nullptr)
        return kNullPointer;
    return guarded([&] {
        entryAt(index)->getIds(*vendorId, *productId);
        return 0;
    });
}

int vdlusb_dev_serial(int index, char* buffer, int size)
{
    return copyField<&VdlusbDeviceEntry::serial>(index, buffer, size);
}

int vdlusb_dev_product(int index, char* buffer, int size)
{
    return copyField<&VdlusbDeviceEntry::product>(index, buffer, size);
}

int vdlusb_dev_location(int index, char* buffer, int size)
{
    return copyField<&VdlusbDeviceEntry::location>(index, buffer, size);
}

int vdlusb_dev_open(int index, VdlusbDevice** handle)
{
    if (handle == nullptr)
        return kNullPointer;
    return guarded([&] {
        // The library writes `*handle`, and it sets it to null when the index is not found.
        VdlusbLib::getInstance()->open(index, *handle);
        return 0;
    });
}

int vdlusb_dev_close(VdlusbDevice* handle)
{
    return guarded([&] {
        // A null handle raises -5 in the library's close.
        VdlusbLib::getInstance()->close(handle);
        return 0;
    });
}

int vdlusb_dev_send(VdlusbDevice* handle, unsigned char* data, int length, int timeout)
{
    if (handle == nullptr)
        return kNullPointer;
    // libusb would hand a negative length to the kernel as a huge buffer.
    if (length < 0)
        return kInvalidArgument;
    // The value send returns is passed through as the result.
    return guarded([&] { return handle->send(data, length, timeout); });
}

int vdlusb_dev_recv(VdlusbDevice* handle, unsigned char* buffer, int length, int timeout)
{
    if (handle == nullptr)
        return kNullPointer;
    // This is the same length check as in send.
    if (length < 0)
        return kInvalidArgument;
    return guarded([&] { return handle->recv(buffer, length, timeout); });
}

int vdlusb_option_count(void)
{
    return guarded([] { return VdlusbLib::getInstance()->getOptions().optionCount(); });
}

int vdlusb_set_option(const char* key, const char* value)
{
    if (key == nullptr || value == nullptr)
        return kNullPointer;
    return guarded([&] {
        VdlusbLib::getInstance()->getOptions().setOption(key, value);
        return 0;
    });
}

int vdlusb_get_option(const char* key, char* buffer, int size)
{
    // Only the key is checked here; buffer handling is left to copyStdStringToCharPtr.
    if (key == nullptr)
        return kNullPointer;
    return guarded([&] {
        std::string text;
        VdlusbLib::getInstance()->getOptions().optionValue(key, text);
        copyStdStringToCharPtr(text, buffer, size);
        return 0;
    });
}

int vdlusb_get_next_option_key(const char* previousKey, char* buffer, int size)
{
    return guarded([&] {
        // On the document itself, under its lock: a copy per call would make a
        // walk quadratic.
        VdlusbLib::getInstance()->getOptions().nextOptionKey(previousKey, buffer, size);
        return 0;
    });
}

} // extern "C"
