/*
 * Checks the bounded wide-string helpers from both sides of their limits: calls that fit must
 * leave exactly the expected units, and calls that do not fit, or get unusable input, must end the
 * process with SIGABRT. Destinations are first filled with a marker and given a starting text, so
 * the passing append tests can also see that nothing was written behind the terminator. Stopping
 * calls run in death-test children, which leaves the test process alive for the next case.
 * Conversions that depend on the character encoding first switch the child to a UTF-8 locale, and
 * are skipped where that locale is not installed.
 */
#include "support/wide_bounded.h"

#include <locale.h>
#include <signal.h>
#include <stdlib.h>

#include <cwchar>
#include <string>

#include <gtest/gtest.h>

namespace {

// Death-test children switch to this locale themselves, so the test process keeps
// the "C" locale that the launcher runs in.
constexpr const char* UTF8_LOCALE = "C.UTF-8";

// Probes by building a separate locale object, which leaves the locale of the process as it was;
// the object is freed again once it has proved that the locale exists.
bool utf8_locale_available() {
    locale_t probe = newlocale(LC_ALL_MASK, UTF8_LOCALE, static_cast<locale_t>(0));
    if (probe == static_cast<locale_t>(0))
        return false;
    freelocale(probe);
    return true;
}

// Runs in a death-test child: a missing locale ends it with exit code 3 instead of the
// expected abort, so the test cannot pass by accident.
void use_utf8_locale() {
    if (setlocale(LC_ALL, UTF8_LOCALE) == nullptr)
        _exit(3);
}

// Expects call, made in a death-test child switched to the UTF-8 locale, to stop it.
template <typename Call> void expect_stop_in_utf8_locale(Call call) {
    EXPECT_EXIT(
        {
            use_utf8_locale();
            call();
        },
        testing::KilledBySignal(SIGABRT), "");
}

// Fills a wide buffer with a marker, then puts text and its terminator at the start.
template <std::size_t N> void reset(wchar_t (&buffer)[N], const wchar_t* text) {
    // Marks the whole array, not just the part behind text, so a later stray write shows. The copy
    // below is unchecked: text and its terminator must fit in N units.
    for (wchar_t& unit : buffer)
        unit = L'#';
    std::wcscpy(buffer, text);
}

// Takes an explicit count so that the result runs on past a terminator, which lets a comparison
// cover the terminator and the units behind it.
std::wstring units(const wchar_t* data, std::size_t count) {
    return std::wstring(data, count);
}

// Expects buffer, reset with the marker before, to begin with expected and its
// terminator, followed by a marker that was not written.
void expect_text_then_marker(const wchar_t* buffer, const wchar_t* expected) {
    // For "ab", n is 2 and four units are compared: 'a', 'b', the terminator and '#'. The buffer
    // must therefore hold at least n + 2 units.
    std::size_t n = std::wcslen(expected);
    EXPECT_EQ(units(buffer, n + 2), std::wstring(expected, n + 1) + L'#');
}

TEST(CopyBoundedWideTest, CopiesUpToLimitUnitsWithTheTerminatorBehind) {
    struct Case {
        const wchar_t* source;
    };
    // The limit of 3 does not count the terminator: "abc" is accepted and occupies four units. The
    // empty source must still replace "old" with a terminator.
    const Case cases[] = {{L"abc"}, {L"ab"}, {L""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::wcslen(c.source) << " units");
        wchar_t destination[8];
        reset(destination, L"old");
        copy_bounded_wide(destination, c.source, 3);
        std::size_t n = std::wcslen(c.source);
        EXPECT_EQ(units(destination, n + 1), std::wstring(c.source, n + 1));
    }
}

TEST(CopyBoundedWideDeathTest, StopsForASourceLongerThanTheLimit) {
    wchar_t destination[8];
    reset(destination, L"");
    // The call runs in a child process with its own copy of the memory, so destination is still as
    // reset here for the second check.
    EXPECT_EXIT(copy_bounded_wide(destination, L"abcd", 3), testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(copy_bounded_wide(destination, L"a", 0), testing::KilledBySignal(SIGABRT), "");
}

TEST(AppendBoundedWideTest, AppendsUpToTheLimit) {
    struct Case {
        const wchar_t* start;
        const wchar_t* source;
        const wchar_t* expected;
    };
    // The limit of 5 covers the whole resulting text, not just the appended part: 2 + 3 units just
    // fit, and a full destination still accepts an empty source.
    const Case cases[] = {{L"ab", L"cde", L"abcde"},
                          {L"ab", L"", L"ab"},
                          {L"", L"abcde", L"abcde"},
                          {L"abcde", L"", L"abcde"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::wcslen(c.start) << " + " << std::wcslen(c.source));
        wchar_t destination[8];
        reset(destination, c.start);
        append_bounded_wide(destination, c.source, 5);
        expect_text_then_marker(destination, c.expected);
    }
}

TEST(AppendBoundedWideDeathTest, StopsPastTheLimitAndForANullSource) {
    struct Case {
        const wchar_t* start;
        const wchar_t* source;
    };
    // The first three cases would each give six units, one past the limit. The null sources come
    // with room to spare, so the limit cannot be what stops them.
    const Case cases[] = {
        {L"ab", L"cdef"}, {L"abcde", L"f"}, {L"", L"abcdef"}, {L"", nullptr}, {L"ab", nullptr}};
    for (const Case& c : cases) {
        // 999 only labels a null source in the trace, since wcslen must not be given a null
        // pointer.
        SCOPED_TRACE(testing::Message()
                     << std::wcslen(c.start) << " + " << (c.source ? std::wcslen(c.source) : 999));
        // Sixteen units would hold even the six-unit results, so the stop has to come from the
        // limit passed in, not from the real end of the array.
        wchar_t destination[16];
        reset(destination, c.start);
        EXPECT_EXIT(append_bounded_wide(destination, c.source, 5), testing::KilledBySignal(SIGABRT),
                    "");
    }
}

TEST(AppendUnitBoundedWideTest, FillsTheLastUnitOfTheLimit) {
    wchar_t destination[8];
    reset(destination, L"ab");
    append_unit_bounded_wide(destination, L'c', 3);
    // The literal contains a terminator in the middle, so its length is given; without it the
    // string would end at "abc" and the marker would go unchecked.
    EXPECT_EQ(units(destination, 5), std::wstring(L"abc\0#", 5));
    reset(destination, L"");
    append_unit_bounded_wide(destination, L'\x263A', 1);
    EXPECT_EQ(units(destination, 3), std::wstring(L"\x263A\0#", 3));
}

TEST(AppendUnitBoundedWideDeathTest, StopsOnADestinationAtTheLimit) {
    wchar_t destination[8];
    reset(destination, L"abc");
    // Three units are already there and the limit is 3. The second check has an empty destination,
    // but a limit of 0 leaves no room either.
    EXPECT_EXIT(append_unit_bounded_wide(destination, L'd', 3), testing::KilledBySignal(SIGABRT),
                "");
    reset(destination, L"");
    EXPECT_EXIT(append_unit_bounded_wide(destination, L'd', 0), testing::KilledBySignal(SIGABRT),
                "");
}

TEST(AppendCharBoundedWideTest, ConvertsOneByteAndAppendsIt) {
    wchar_t destination[8];
    reset(destination, L"ab");
    append_char_bounded_wide(destination, 'x', 3);
    EXPECT_EQ(units(destination, 5), std::wstring(L"abx\0#", 5));
}

TEST(AppendCharBoundedWideDeathTest, StopsAtTheLimitAndForABytelessConversion) {
    wchar_t destination[8];
    reset(destination, L"abx");
    EXPECT_EXIT(append_char_bounded_wide(destination, 'y', 3), testing::KilledBySignal(SIGABRT),
                "");
    reset(destination, L"");
    // The destination is empty and the limit is 3, so there is room; it is the null character
    // itself that has to cause the stop.
    EXPECT_EXIT(append_char_bounded_wide(destination, '\0', 3), testing::KilledBySignal(SIGABRT),
                "");
}

TEST(AppendCharBoundedWideDeathTest, StopsForAByteThatIsNotAWholeCharacter) {
    if (!utf8_locale_available())
        GTEST_SKIP() << UTF8_LOCALE << " is not installed";
    // 0xFF never occurs in UTF-8; 0xC3 begins a two-byte character and cannot stand alone.
    for (char byte : {'\xff', '\xc3', '\x80'}) {
        // Where char is signed, '\xff' converts to -1; the mask makes the trace show 255.
        SCOPED_TRACE(testing::Message() << "byte " << (static_cast<int>(byte) & 0xff));
        wchar_t destination[8];
        reset(destination, L"");
        expect_stop_in_utf8_locale([&] { append_char_bounded_wide(destination, byte, 3); });
    }
}

TEST(AppendNarrowBoundedWideTest, AppendsEveryByteInOrder) {
    struct Case {
        const wchar_t* start;
        const char* text;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {L"ab", "cd", L"abcd"}, {L"", "abcd", L"abcd"}, {L"ab", "", L"ab"}, {L"abcd", "", L"abcd"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        wchar_t destination[8];
        reset(destination, c.start);
        append_narrow_bounded_wide(destination, c.text, 4);
        expect_text_then_marker(destination, c.expected);
    }
}

TEST(AppendNarrowBoundedWideDeathTest, StopsPastTheLimit) {
    struct Case {
        const wchar_t* start;
        const char* text;
    };
    // Each case comes to five units against a limit of 4: 2 + 3, 4 + 1 and 0 + 5.
    const Case cases[] = {{L"ab", "cde"}, {L"abcd", "e"}, {L"", "abcde"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        wchar_t destination[16];
        reset(destination, c.start);
        EXPECT_EXIT(append_narrow_bounded_wide(destination, c.text, 4),
                    testing::KilledBySignal(SIGABRT), "");
    }
}

TEST(AppendNarrowBoundedWideDeathTest, StopsForACharacterOfSeveralBytes) {
    if (!utf8_locale_available())
        GTEST_SKIP() << UTF8_LOCALE << " is not installed";
    // Each byte is converted on its own, so even a valid two-byte character fails.
    for (const char* text : {"caf\xc3\xa9", "\xff"}) {
        SCOPED_TRACE(text);
        wchar_t destination[16];
        reset(destination, L"");
        // The longer text has five bytes, well under the limit of 10, so only the failed
        // conversion can stop the call. In that text the first three bytes are plain ASCII and the
        // fourth is the one that fails.
        expect_stop_in_utf8_locale([&] { append_narrow_bounded_wide(destination, text, 10); });
    }
}

TEST(RequireAllDigitsWideTest, ReturnsForDecimalDigits) {
    for (const wchar_t* text : {L"0042", L"7", L"1234567890"}) {
        SCOPED_TRACE(testing::Message() << std::wcslen(text) << " units");
        // Returning at all is the check: a stop here would end the whole test process.
        require_all_digits_wide(text);
    }
}

TEST(RequireAllDigitsWideDeathTest, StopsForAnythingButANonEmptyRunOfDigits) {
    // The last text is '4' followed by an Arabic-Indic digit three, so a decimal digit outside '0'
    // to '9' must be refused too. Signs and leading spaces, which number parsers often accept,
    // also count as failures.
    const wchar_t* const cases[] = {nullptr, L"", L"42a", L"-1", L" 42", L"4\x0663"};
    for (const wchar_t* text : cases) {
        SCOPED_TRACE(testing::Message() << (text ? std::wcslen(text) : 999) << " units");
        EXPECT_EXIT(require_all_digits_wide(text), testing::KilledBySignal(SIGABRT), "");
    }
}

} // namespace
