/*
 * Checks the text encoding functions with tables of byte strings: whether bytes are well-formed
 * UTF-8, what a conversion to UTF-8 gives, and which encoding is detected. Each table feeds one
 * parameterised test, and a row's name becomes part of the test's name, so it has to be unique in
 * its table and made of letters, digits and underscores. Expected results are written as raw
 * bytes, which keeps them independent of the encoding of the source.
 */
#include "platform/os/text_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// U+FFFD, the replacement character, in its three UTF-8 bytes.
constexpr char FFFD[] = "\xEF\xBF\xBD";

struct utf8_case {
    const char* name;
    std::string bytes;
    bool valid;
};

class Utf8Validity : public testing::TestWithParam<utf8_case> {};

TEST_P(Utf8Validity, TellsWellFormedFromNot)
{
    EXPECT_EQ(os::is_utf8(GetParam().bytes), GetParam().valid);
}

// The invalid rows each break a different rule. C0 AF would decode to 0x2F, which fits in one
// byte; ED A0 80 gives 0xD800, a surrogate; F4 90 80 80 gives 0x110000, one past the last code
// point; and E9 opens a three-byte sequence that never follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Validity,
    testing::Values(utf8_case{"empty", "", true}, utf8_case{"ascii", "Hello, world\r\n", true},
                    utf8_case{"two_byte", "caf\xC3\xA9", true},
                    utf8_case{"three_byte_japanese", "\xE3\x81\x95\xE3\x81\x8F\xE3\x82\x89", true},
                    utf8_case{"four_byte", "\xF0\x9F\x8E\xA4", true},
                    utf8_case{"latin1_byte", "caf\xE9", false},
                    utf8_case{"cut_off_sequence", "\xE3\x81", false},
                    utf8_case{"overlong_slash", "\xC0\xAF", false},
                    utf8_case{"surrogate", "\xED\xA0\x80", false},
                    utf8_case{"past_10FFFF", "\xF4\x90\x80\x80", false},
                    utf8_case{"lone_continuation", "a\x80z", false}),
    [](const testing::TestParamInfo<utf8_case>& info) { return std::string(info.param.name); });

struct conversion_case {
    const char* name;
    std::string bytes;
    const char* encoding;
    std::string utf8;
};

class Conversion : public testing::TestWithParam<conversion_case> {};

TEST_P(Conversion, GivesTheTextAndMarksWhatDoesNotDecode)
{
    const conversion_case& c = GetParam();
    std::string out;
    // Success is expected even for rows with bytes that do not decode: those show in the text as
    // U+FFFD, not in the return value.
    EXPECT_TRUE(os::to_utf8(c.bytes, c.encoding, out));
    EXPECT_EQ(out, c.utf8);
    EXPECT_TRUE(os::is_utf8(out));
}

// One mark stands for each byte that does not decode, so the five-byte form gives five. In the
// cut-off row 82 B3 is a whole character and the single 82 left over gives one mark. The literal
// "a\xFF" "b\xC3" is split because b is a hex digit and would otherwise be read as part of the
// escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, Conversion,
    testing::Values(
        conversion_case{"utf8_unchanged", "\xE3\x81\x95\xE3\x81\x8F\xE3\x82\x89 caf\xC3\xA9", "UTF-8",
                        "\xE3\x81\x95\xE3\x81\x8F\xE3\x82\x89 caf\xC3\xA9"},
        // Windows' quotes and dash in 0x80..0x9F, which ISO-8859-1 has as controls.
        conversion_case{"windows_1252", "\x93na\xEFve\x94 caf\xE9 \x96 l\x92\xE9t\xE9", "WINDOWS-1252",
                        "\xE2\x80\x9Cna\xC3\xAFve\xE2\x80\x9D caf\xC3\xA9 \xE2\x80\x93 l\xE2\x80\x99\xC3\xA9t\xC3\xA9"},
        conversion_case{"shift_jis", "\x82\xB3\x82\xAD\x82\xE7", "CP932", "\xE3\x81\x95\xE3\x81\x8F\xE3\x82\x89"},
        // 0x83 0x5C is one character whose second byte is a backslash.
        conversion_case{"shift_jis_backslash_trail", "\x83\x5C\x5C", "CP932", "\xE3\x82\xBD\\"},
        conversion_case{"invalid_utf8_bytes", "a\xFF" "b\xC3", "UTF-8", std::string("a") + FFFD + "b" + FFFD},
        // A five-byte form of the old UTF-8 definition, which iconv would let through.
        conversion_case{"five_byte_form", "<\xFA\x8C\x93\x9A\xA4>", "utf-8",
                        std::string("<") + FFFD + FFFD + FFFD + FFFD + FFFD + ">"},
        conversion_case{"undefined_windows_1252_byte", "x\x81y", "WINDOWS-1252", std::string("x") + FFFD + "y"},
        conversion_case{"shift_jis_cut_off", "\x82\xB3\x82", "CP932", std::string("\xE3\x81\x95") + FFFD},
        conversion_case{"koi8_r", "\xF0\xCF\xC4", "KOI8-R", "\xD0\x9F\xD0\xBE\xD0\xB4"}),
    [](const testing::TestParamInfo<conversion_case>& info) { return std::string(info.param.name); });

TEST(Conversion, AnUnknownEncodingIsRefusedAndTheBytesStayReadable)
{
    std::string out;
    // Even on failure out is filled: ASCII is kept and the byte E9 becomes U+FFFD, so a caller has
    // something to show.
    EXPECT_FALSE(os::to_utf8("caf\xE9 ok", "NO-SUCH-ENCODING", out));
    EXPECT_EQ(out, std::string("caf") + FFFD + " ok");
}

struct detection_case {
    const char* name;
    std::string bytes;
    const char* found;
};

class Detection : public testing::TestWithParam<detection_case> {};

// Lines of a song's length, as a Karaoke file's words are.
TEST_P(Detection, FindsTheEncodingOfASongsWords)
{
    EXPECT_EQ(os::detect_encoding(GetParam().bytes), GetParam().found);
}

// The expected names are matched by their exact spelling, so SHIFT_JIS here is not interchangeable
// with the CP932 of the conversion table. In the Japanese row "\x89_" and "\x8Fo" are two-byte
// characters whose second byte is plain ASCII.
INSTANTIATE_TEST_SUITE_P(
    Cases, Detection,
    testing::Values(
        detection_case{"windows_1252",
                       "O\xF9 est la f\xEAte? D\xE9j\xE0 vu, \x93na\xEFve\x94 caf\xE9 \x96 l\x92\xE9t\xE9 est l\xE0, "
                       "\xE0 c\xF4t\xE9 de la for\xEAt",
                       "WINDOWS-1252"},
        detection_case{"shift_jis",
                       "\x82\xB3\x82\xAD\x82\xE7 \x82\xB3\x82\xAD\x82\xE7 \x82\xE2\x82\xE6\x82\xA2\x82\xCC\x8B\xF3"
                       "\x82\xCD \x8C\xA9\x82\xED\x82\xBD\x82\xB7\x82\xA9\x82\xAC\x82\xE8 \x82\xA9\x82\xB7\x82\xDD"
                       "\x82\xA9\x89_\x82\xA9 \x82\xC9\x82\xA8\x82\xA2\x82\xBC\x8Fo\x82\xB8\x82\xE9",
                       "SHIFT_JIS"},
        detection_case{"koi8_r",
                       "\xF0\xCF\xC4\xCD\xCF\xD3\xCB\xCF\xD7\xCE\xD9\xC5 \xD7\xC5\xDE\xC5\xD2\xC1 \xEE\xC5 \xD3\xCC"
                       "\xD9\xDB\xCE\xD9 \xD7 \xD3\xC1\xC4\xD5 \xC4\xC1\xD6\xC5 \xDB\xCF\xD2\xCF\xC8\xC9",
                       "KOI8-R"},
        detection_case{"nothing_to_find", "", ""}),
    [](const testing::TestParamInfo<detection_case>& info) { return std::string(info.param.name); });

}  // namespace
