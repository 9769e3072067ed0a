// Text, option-key, hexadecimal-word and CRC helpers, and the group membership test.
#include <cstring>
#include <ios>
#include <locale>
#include <sstream>

#include <grp.h>
#include <unistd.h>

#include "groupLookup.hpp"
#include "vdlsdk/VdlLibraryOptions.hpp"
#include "vdlsdk/vdl_exception.hpp"
#include "vdlsdk/vdl_util.hpp"

namespace {

constexpr unsigned short kCrcInitial = 0xFFFF;
constexpr unsigned short kCrcPolynomial = 0x8408; // CRC-16/X-25, reflected
constexpr unsigned short kCrcFinalXor = 0xFFFF;
constexpr unsigned int kCrcTrailerBytes = 2;      // the stored CRC itself
constexpr int kProgressDone = 100; // per cent
constexpr int kBitsPerByte = 8;

} // namespace

// Copies text with its terminator when it fits; otherwise it writes a terminated, truncated prefix
// and still throws -33 with the size needed. For example, "abcd" into size 3 leaves "ab" and
// reports 3 against 5.
void copyStdStringToCharPtr(const std::string& text, char* buffer, int size)
{
    if (buffer == nullptr)
        throw VDLException<-5>("cannot copy string to a NULL buffer");
    if (size < 0)
        throw VDLException<-6>("cannot copy string to a buffer with negative size");

    // Compared as sizes, so a text longer than INT_MAX cannot wrap around.
    const std::size_t length = text.size();
    // The comparison is strictly less, as the terminator needs a byte too: four characters need a
    // size of 5.
    if (length < static_cast<std::size_t>(size)) {
        std::memcpy(buffer, text.c_str(), length + 1);
        return;
    }
    // There is no room for a character beside the terminator, so nothing is written.
    if (size <= 1)
        throw VDLException<-6>("not enough space in buffer to copy string");

    std::memcpy(buffer, text.data(), static_cast<std::size_t>(size) - 1);
    buffer[size - 1] = '\0';
    throw VDLException<-33>("C-string buffer size was {}, but requires a size of {}", size,
                            length + 1);
}

// A null previousKey yields the first key, and any other key yields the one after it in the
// object's order (sorted by key for nlohmann::json). The exception -27 marks the end, and -13
// marks a previousKey that is not in the object.
void iterateKeys(const nlohmann::json& document, const char* previousKey, char* buffer, int size)
{
    if (previousKey == nullptr) {
        if (!document.is_object() || document.empty())
            throw VDLException<-27>("reached the end of iteration");
        copyStdStringToCharPtr(document.begin().key(), buffer, size);
        return;
    }

    if (!document.is_object())
        throw VDLException<-13>("the key {} was not found in the options", previousKey);
    auto it = document.find(previousKey);
    if (it == document.end())
        throw VDLException<-13>("the key {} was not found in the options", previousKey);
    ++it;
    if (it == document.end())
        throw VDLException<-27>("reached the end of iteration");
    copyStdStringToCharPtr(it.key(), buffer, size);
}

void strTo32s(const std::string& text, char delimiter, unsigned int* words, int count)
{
    std::istringstream input(text);
    std::string token;
    int i = 0;
    // Each delimited field is read as hexadecimal, and exactly count fields are needed; words
    // filled before a failing field stay written. For example, "1a,ff" with ',' and count 2 gives
    // 0x1a and 0xff.
    while (std::getline(input, token, delimiter)) {
        // Also covers a count of 0 or less: nothing is ever written then.
        if (i >= count)
            throw VDLException<-3>("input string corrupt");

        std::istringstream field(token);
        // The classic locale keeps the parse independent of the process's global locale.
        field.imbue(std::locale::classic());
        unsigned int value = 0;
        if (!(field >> std::hex >> value))
            throw VDLException<-3>("could not read value");
        words[i++] = value;
    }
    if (i != count)
        throw VDLException<-3>("expected count {} was not equal to {}", count, i);
}

void vdl_strncpy(char* destination, unsigned long destinationSize, const char* source,
                 unsigned long sourceSize)
{
    // A destination of 0 bytes has no last byte to terminate: nothing is written.
    if (destinationSize > 0)
        std::strncpy(destination, source, destinationSize);
    // Only a source longer than the destination throws, and the destination's last byte is
    // overwritten with the terminator first.
    if (destinationSize < sourceSize) {
        if (destinationSize > 0)
            destination[destinationSize - 1] = '\0';
        throw VDLException<-33>("buffer size was not large enough");
    }
}

void vdl_string_replace(std::string& text, const std::string& from, const std::string& to)
{
    // An empty search text would match everywhere, forever.
    if (from.empty())
        return;
    std::string::size_type position = 0;
    while ((position = text.find(from, position)) != std::string::npos) {
        text.replace(position, from.size(), to);
        // Scanning resumes past the inserted text, so a replacement containing the search text is
        // not matched again: "a" to "aa" in "aa" gives "aaaa".
        position += to.size();
    }
}

bool hasFileExtension(const std::string& path, const std::string& extension)
{
    const std::string suffix = "." + extension;
    // At least one character must come before the dot: "x.json" has the extension "json", but
    // ".json" alone does not.
    return path.size() > suffix.size() &&
           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::wstring utf8ToUtf16(const std::string& text)
{
    std::wstring wide;
    wide.reserve(text.size());
    for (char c : text)
        wide.push_back(static_cast<wchar_t>(static_cast<signed char>(c)));
    return wide;
}

std::string utf16ToUtf8(const std::wstring& text)
{
    const auto& facet = std::use_facet<std::ctype<wchar_t>>(std::locale());
    std::string narrow;
    for (wchar_t c : text) {
        // The output stops at the first L'\0', and characters the global locale cannot narrow
        // become '?'.
        if (c == L'\0')
            break;
        narrow.push_back(facet.narrow(c, '?'));
    }
    return narrow;
}

void updateCRC_inv(unsigned short* crc, unsigned short byte)
{
    unsigned short reg = *crc;
    // The byte is fed in lowest bit first, and only its low eight bits count. Where the register's
    // low bit differs from the data bit, the shifted register is XORed with the polynomial.
    for (int bit = 0; bit < kBitsPerByte; ++bit) {
        const unsigned short dataBit = (byte >> bit) & 1u;
        if ((reg & 1u) != dataBit)
            reg = static_cast<unsigned short>((reg >> 1) ^ kCrcPolynomial);
        else
            reg = static_cast<unsigned short>(reg >> 1);
    }
    *crc = reg;
}

void calculateCRC(unsigned char* data, unsigned int length, unsigned short* crc,
                  int (*progress)(const char*, int))
{
    // The last two bytes hold the CRC; a shorter buffer counts as empty.
    const unsigned int n = length >= kCrcTrailerBytes ? length - kCrcTrailerBytes : 0;
    unsigned short reg = kCrcInitial;

    // Progress is reported as 0, then at each change of the whole percentage, then as 100; a
    // non-zero return cancels with -12. For 400 bytes the calls are 0, 0, 1, ..., 99, 100.
    if (progress != nullptr) {
        progress("", 0);
        int reported = -1;
        for (unsigned int i = 0; i < n; ++i) {
            updateCRC_inv(&reg, data[i]);
            // The value is computed in double because i * 100 in unsigned int would wrap once i
            // passes about 42.9 million.
            const int percent = static_cast<int>(i * static_cast<double>(kProgressDone) / n);
            if (percent != reported) {
                reported = percent;
                if (progress("", percent) != 0)
                    throw VDLException<-12>("CRC calculation canceled");
            }
        }
        progress("", kProgressDone);
    } else {
        for (unsigned int i = 0; i < n; ++i)
            updateCRC_inv(&reg, data[i]);
    }
    *crc = static_cast<unsigned short>(reg ^ kCrcFinalXor);
}

bool is_in_vandrel_group()
{
    gid_t gid = 0;
    // group_member checks the effective and supplementary group ids; a lookup that fails counts as
    // not a member.
    return Vandrel::detail::lookUpVandrelGroup(gid) && group_member(gid) != 0;
}
