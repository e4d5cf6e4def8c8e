// Base64, SHA-256, Unicode trimming, the environment reader and private temporary files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "lib/base64.hpp"
#include "lib/digest.hpp"
#include "lib/env.hpp"
#include "lib/temp_files.hpp"
#include "lib/text.hpp"
#include "lib/unicode.hpp"
#include "named_rows.hpp"

using namespace velmora;
using velmora::testing::NamedRow;
using velmora::testing::RowName;

namespace {

// Rows that succeed leave out the last field, so error stays false and result is read as the
// decoded bytes.
struct DecodeRow : NamedRow {
    std::string input;
    std::string result; // the bytes, or the error text when error is set
    bool error = false;
};

class Base64Decode : public ::testing::TestWithParam<DecodeRow> {};

// The ASSERT lines stop the test before it reads the side of the result that is not there: the
// error of a success or the bytes of a failure.
TEST_P(Base64Decode, GivesTheBytesOrTheExactError) {
    const auto& row = GetParam();
    auto r = base64::decode(row.input);
    if (row.error) {
        ASSERT_FALSE(r.ok()) << "decoded to " << ::testing::PrintToString(*r);
        EXPECT_EQ(r.error(), row.result);
    } else {
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, row.result);
    }
}

// Errors give the byte value in decimal and its offset from zero: 61 is "=", 82 is "R". In "QR=="
// two symbols carry 12 bits for one byte, so the last four must be zero, but R is 17, binary
// 010001. In "QUJ=" the last two bits must be zero, but J is 9, binary 001001. For "!AAA\n" the
// newline at offset 4 is reported before the bad symbol at offset 0.
const DecodeRow kDecodeRows[] = {
    {"empty", "", ""},
    {"one_byte", "QQ==", "A"},
    {"two_bytes", "QUI=", "AB"},
    {"three_bytes", "QUJD", "ABC"},
    {"high_bits", "/+8=", "\xff\xef"},
    {"missing_padding", "QQ", "Invalid padding", true},
    {"short_padding", "QUJDQQ=", "Invalid padding", true},
    {"lone_symbol", "Q", "Invalid input length: 1", true},
    {"lone_symbol_after_group", "QUJDQ", "Invalid input length: 5", true},
    {"stray_bits_of_one_byte", "QR==", "Invalid last symbol 82, offset 1.", true},
    {"stray_bits_of_two_bytes", "QUJ=", "Invalid last symbol 74, offset 2.", true},
    {"symbol_outside_the_alphabet", "QU!D", "Invalid symbol 33, offset 2.", true},
    {"padding_inside", "QQ==QQ==", "Invalid symbol 61, offset 2.", true},
    {"padding_only", "=", "Invalid symbol 61, offset 0.", true},
    {"padding_after_one_symbol", "Q===", "Invalid symbol 61, offset 1.", true},
    {"symbol_after_padding", "QQ=A", "Invalid symbol 61, offset 2.", true},
    {"too_much_padding", "QUJD===", "Invalid symbol 61, offset 4.", true},
    {"trailing_newline_reported_first", "!AAA\n", "Invalid symbol 10, offset 4.", true},
    {"line_break_in_the_last_group", "QUJD\r\n", "Invalid symbol 13, offset 4.", true},
    {"non_ascii", "QUJD\xc3\xa4QQ==", "Invalid symbol 195, offset 4.", true},
    {"url_safe_alphabet", "-_8=", "Invalid symbol 45, offset 0.", true},
};

INSTANTIATE_TEST_SUITE_P(Table, Base64Decode, ::testing::ValuesIn(kDecodeRows), RowName{});

TEST(Base64, RoundTripsEveryLengthAndLargeInputs) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (size_t n = 0; n < 70; ++n) {
        std::string bytes(n, '\0');
        for (auto& c : bytes) c = static_cast<char>(rng());
        auto text = base64::encode(bytes);
        // Integer division rounds up to whole groups of three bytes, each giving four symbols: 4
        // bytes give 6 / 3 * 4 = 8, and 0 bytes give 0.
        EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
        auto back = base64::decode(text);
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(*back, bytes);
    }
    EXPECT_EQ(base64::encode("Man"), "TWFu");
    EXPECT_EQ(base64::encode("Ma"), "TWE=");
    // two parts encode as their concatenation, wherever the seam falls in a group
    const std::string all = "Hallo, Welt! Grüße";
    // The cuts include both ends, where one part is empty, and places inside "ü" and "ß", which
    // are harmless because encoding works on bytes.
    for (size_t cut = 0; cut <= all.size(); ++cut)
        EXPECT_EQ(base64::encode(all.substr(0, cut), all.substr(cut)), base64::encode(all)) << cut;
    // larger than one encoding slice, and not a multiple of three
    std::string big(7 * 1024 * 1024 + 1, '\0');
    for (auto& c : big) c = static_cast<char>(rng());
    auto text = base64::encode(big);
    EXPECT_EQ(text.size(), (big.size() + 2) / 3 * 4);
    // The text must be one unbroken line, since the decoder rejects a newline as an invalid
    // symbol. Padding between two slices would fail the decoding below in the same way.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(*base64::decode(text), big);
}

TEST(Unicode, TrimsWhiteSpaceOnly) {
    struct Row {
        std::string in, out;
    } rows[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"  Hallo  ", "Hallo"},
        {"\xc2\xa0Hallo\xc2\x85", "Hallo"},                // no-break space, next line
        {"\xe2\x80\x83Welt\xe3\x80\x80", "Welt"},          // em space, ideographic space
        {"a b", "a b"},
        {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"}, // zero-width space is no white space
        {"Grüße ", "Grüße"},
    };
    for (const auto& r : rows) EXPECT_EQ(trim_unicode(r.in), r.out) << ::testing::PrintToString(r.in);
    // Characters are counted, not bytes: "Größe" has 7 bytes but 5 characters, and the emoji's 4
    // bytes count as one.
    EXPECT_EQ(utf8_char_count("Größe"), 5u);
    EXPECT_EQ(utf8_char_count("😀a"), 2u);
}

TEST(Digest, Sha256AndItsComparison) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Feeding the text in pieces must give the digest of the whole, and an empty piece must leave
    // the state as it was.
    Sha256 pieces;
    pieces.update("a");
    pieces.update("");
    pieces.update("bc");
    EXPECT_EQ(pieces.hex_digest(), sha256_hex("abc"));

    EXPECT_TRUE(equals_ignore_ascii_case("ABCdef01", "abcDEF01"));
    // A common beginning is not enough: different lengths make the texts unequal, also when one of
    // them is empty.
    EXPECT_FALSE(equals_ignore_ascii_case("abc", "abcd"));
    EXPECT_FALSE(equals_ignore_ascii_case("", "a"));
    EXPECT_TRUE(equals_ignore_ascii_case("", ""));
}

TEST(Environment, TextOrWhyThereIsNone) {
    ::unsetenv("VELMORA_TEST_ENV");
    EXPECT_EQ(env_text("VELMORA_TEST_ENV").error(), "environment variable not found");
    ::setenv("VELMORA_TEST_ENV", "wert ä", 1);
    EXPECT_EQ(env_text("VELMORA_TEST_ENV").value(), "wert ä");
    ::setenv("VELMORA_TEST_ENV", "a\xff" "b\"\n", 1);
    // The value is set from two adjacent literals because "\xffb" in one would be read as a
    // single, longer hex escape. The message shows it quoted, with the bad byte, the quote and the
    // newline escaped.
    EXPECT_EQ(env_text("VELMORA_TEST_ENV").error(),
              "environment variable was not valid unicode: \"a\\xFFb\\\"\\n\"");
    ::unsetenv("VELMORA_TEST_ENV");
}

TEST(Environment, ReadsUtf8ValuesOnly) {
    ::setenv("VELMORA_TEST_VAR", "wert", 1);
    EXPECT_EQ(env_utf8("VELMORA_TEST_VAR"), "wert");
    ::setenv("VELMORA_TEST_VAR", "", 1);
    // Set but empty is a value and differs from unset. A value that is not UTF-8, however, gives
    // the same nullopt as a missing variable.
    EXPECT_EQ(env_utf8("VELMORA_TEST_VAR"), "");
    ::setenv("VELMORA_TEST_VAR", "\xff\xfe", 1);
    EXPECT_EQ(env_utf8("VELMORA_TEST_VAR"), std::nullopt);
    ::unsetenv("VELMORA_TEST_VAR");
    EXPECT_EQ(env_utf8("VELMORA_TEST_VAR"), std::nullopt);

    const char* saved = std::getenv("TMPDIR");
    // The text is copied at once because the pointer from getenv may no longer be valid after
    // setenv. Later the pointer only tells whether the variable was set; if it was not, it stays
    // unset.
    std::string keep = saved ? saved : "";
    ::setenv("TMPDIR", "/var/tmp/x", 1);
    EXPECT_EQ(temp_dir(), "/var/tmp/x");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(temp_dir(), "/tmp");
    if (saved) ::setenv("TMPDIR", keep.c_str(), 1);

    auto exe = executable_path();
    ASSERT_TRUE(exe.has_value());
    EXPECT_TRUE(exe->is_absolute());
    EXPECT_TRUE(std::filesystem::exists(*exe));
}

TEST(PrivateDir, IsPrivateRemovedWithItsFilesAndNeverWritesThroughLinks) {
    namespace fs = std::filesystem;
    const auto parent = fs::temp_directory_path();
    // Declared outside the block so that the path can still be checked after the PrivateDir has
    // gone out of scope and removed its directory.
    fs::path where;
    const auto outside = parent / ("velmora-target-" + new_uuid());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // link to it is tried.
    std::ofstream(outside) << "unberührt";
    {
        auto dir = PrivateDir::create(parent, "velmora-test-");
        ASSERT_TRUE(dir.ok()) << dir.error();
        where = dir->path();
        struct stat st {};
        ASSERT_EQ(::stat(where.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(where.filename().string().rfind("velmora-test-", 0), 0u);

        // The explicit length keeps the NUL byte, which would otherwise end the text at once; the
        // size of 2 checked below shows that both bytes were written.
        ASSERT_TRUE(write_new_file(where / "a.bin", std::string("\0x", 2)).ok());
        ASSERT_EQ(::stat((where / "a.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 2);
        // An existing name is an error and not an overwrite. A link counts as an existing name
        // too, so the write below fails and its target keeps its text.
        auto again = write_new_file(where / "a.bin", "y");
        EXPECT_EQ(again.error(), "File exists (os error 17)");

        fs::create_symlink(outside, where / "link");
        EXPECT_FALSE(write_new_file(where / "link", "überschrieben").ok());
    }
    // Clean-up removes the link itself and not the file it points to, which is why the outside
    // file can still be read below.
    EXPECT_FALSE(fs::exists(where));
    std::ifstream in(outside);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "unberührt");
    fs::remove(outside);

    // The parent directory must already exist; create does not make it.
    EXPECT_EQ(PrivateDir::create("/nonexistent-velmora", "x-").error(), "No such file or directory (os error 2)");
}

} // namespace
