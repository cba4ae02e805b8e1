/*
 * Checks the SHA-256 and SHA-1 code in two stages: digests of byte strings are compared with fixed
 * reference values, then digests of files with the digest of the same bytes held in memory. The
 * file checks therefore lean on the in-memory ones, so when both fail, look at the in-memory
 * failure first. Unreadable paths must end in an Error, not in a digest.
 */
#include "platform/digest.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/error.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace lumvale;
using lumvale::test::TempDir;
using lumvale::test::write_file;

namespace {

constexpr std::size_t MiB = 1 << 20;

// Bytes that differ from block to block, so a skipped or repeated read block
// changes the digest.
std::string varied_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // Without i / 251 the pattern would repeat every 256 bytes and all 1 MiB blocks would be
    // equal. With it, bytes 1 MiB apart differ by 81 or 82 mod 256, since 1048576 / 251 is 4177
    // and a fraction.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed * 7 + i / 251) % 256);
    return bytes;
}

std::string sha256_of(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.bytes();
}

TEST(Digest, Sha256OfBytesMatchesReferenceDigests) {
    struct Case {
        std::string input, hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        Sha256 digest;
        digest.update(c.input);
        EXPECT_EQ(digest.hex(), c.hex) << c.input;
        EXPECT_EQ(hex_encode(sha256_of(c.input)), c.hex) << c.input;
        EXPECT_EQ(sha256_of(c.input).size(), 32u);
    }
    // Fed in pieces, empty ones included, it is the digest of the whole.
    Sha256 pieces;
    for (std::string_view piece : {"a", "", "b", "c"}) pieces.update(piece);
    EXPECT_EQ(pieces.hex(), cases[1].hex);
}

TEST(Digest, HexEncodeIsLowerCaseTwoPerByte) {
    EXPECT_EQ(hex_encode(""), "");
    // The explicit length keeps the leading zero byte, at which a plain literal would end. 0x0f
    // needs its padding zero, and 0xa0 and 0xff are negative where char is signed.
    EXPECT_EQ(hex_encode(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(Digest, Sha256OfFilesReadsEveryBlock) {
    TempDir dir;
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, MiB - 1, MiB, MiB + 1, 3 * MiB + 17}) {
        const std::string content = varied_bytes(size, static_cast<unsigned>(size));
        write_file(dir / "f", content);
        EXPECT_EQ(file_sha256(dir / "f"), sha256_of(content)) << size;
        EXPECT_EQ(file_sha256_hex(dir / "f"), hex_encode(sha256_of(content))) << size;
    }
    write_file(dir / "abc", "abc");
    EXPECT_EQ(file_sha256_hex(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, Sha256OfAFileThatCannotBeReadThrows) {
    TempDir dir;
    // A folder can often be opened on Linux and fails only when read, so the two paths cover
    // different failures.
    for (const fs::path& path : {dir / "missing", dir.path}) {
        try {
            (void)file_sha256(path);
            ADD_FAILURE() << path << " was digested";
        } catch (const Error& error) {
            // rfind from position 0 matches only at the start, so the text after the prefix is
            // free to vary.
            EXPECT_EQ(std::string(error.what()).rfind("Не удалось прочитать ", 0), 0u) << error.what();
        }
    }
}

TEST(Digest, Sha1MatchesReferenceDigests) {
    // Reference digests of the bytes (i * 7 + 3) mod 256, around the padding boundaries.
    struct Case {
        // Padding takes at least 9 bytes: 55 + 9 fills one 64-byte block, while 56 spills into a
        // second. 119 and 120 do the same one block later.
        size_t length;
        const char* digest;
    } cases[] = {
        {0, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},   {1, "9842926af7ca0a8cca12604f945414f07b01e13d"},
        {55, "ddf57317ef34bfee3b6df83d359098930eb278bc"},  {56, "a0d492bb0fc889d0eca3bc137066ab6f4f74f369"},
        {57, "11a02dcf95859677a62e75024067c22b165d890f"},  {63, "c55856749bef509bdfe6bfebfc7bf4e793e82132"},
        {64, "bede92be29c3874e1b54ddc77988d606fc857a8e"},  {65, "b05a80522b053d6dc7e0a517d0e70212c7dad11f"},
        {119, "504e27376a6e0f0dba8295b85cb25dc4dfa17d23"}, {120, "82134b02fb3f702491be9bed581eeab59334acb2"},
        {128, "a09133e6730ffe899efb70204cb5646cd5dc24ee"}, {1000, "4231a8a50a10fa9758db8ec71fdef855b751048a"},
    };
    for (const auto& c : cases) {
        std::string data;
        for (size_t i = 0; i < c.length; ++i) data += static_cast<char>((i * 7 + 3) % 256);
        EXPECT_EQ(sha1_hex(data), c.digest) << c.length;
    }
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1_hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

}  // namespace
