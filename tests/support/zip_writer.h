// Builds real ZIP archives for tests, byte by byte, so that hostile archives
// (odd names, wrong CRCs, encryption flags, unknown methods, symbolic links,
// truncation) can be made exactly. Compression goes through libarchive's
// filters; the container is written here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace lumvale::test {

// `size` bytes that do not compress, the same for the same seed: a release
// member large enough for a transfer to be cut or killed inside it.
inline std::string incompressible_bytes(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& ch : bytes) {
        seed = seed * 1664525u + 1013904223u;
        ch = static_cast<char>(seed >> 24);
    }
    return bytes;
}

inline constexpr std::uint16_t ZIP_STORED = 0;
inline constexpr std::uint16_t ZIP_DEFLATE = 8;
inline constexpr std::uint16_t ZIP_BZIP2 = 12;
inline constexpr std::uint16_t ZIP_LZMA = 14;

inline constexpr std::uint16_t ZIP_FLAG_ENCRYPTED = 0x0001;
inline constexpr std::uint16_t ZIP_FLAG_UTF8 = 0x0800;

struct ZipMember {
    ZipMember(std::string name_bytes, std::string data, std::uint16_t method_id = 0, std::uint16_t flag_bits = 0)
        : name(std::move(name_bytes)), content(std::move(data)), method(method_id), flags(flag_bits) {}

    std::string name;     // the stored name bytes, exactly
    std::string content;  // uncompressed content
    // 0, 8, 12 and 14 compress for real; any other id stores the bytes
    // under that method id.
    std::uint16_t method = ZIP_STORED;
    std::uint16_t flags = 0;                // general-purpose flags to set
    std::optional<std::uint32_t> crc;       // stored CRC-32 instead of the real one
    std::uint32_t unix_mode = 0;            // when set: made on Unix with this mode (e.g. 0120777 for a link)
    std::optional<std::string> local_name;  // a different name in the local header
    bool zip64 = false;                     // sizes and offset in the directory's Zip64 extra field

    // Layout faults and oddities, for hostile archives.
    std::optional<std::uint64_t> compressed_size;    // declared in both headers instead of the real one
    std::optional<std::uint64_t> uncompressed_size;  // declared in both headers instead of the real one
    std::optional<std::uint16_t> local_method;       // only in the local header
    // Only in the local header, or in the data descriptor when there is one.
    std::optional<std::uint32_t> local_crc;
    std::optional<std::uint64_t> local_compressed_size;
    std::optional<std::uint64_t> local_uncompressed_size;
    bool data_descriptor = false;                  // flag bit 3: zeros in the local header, values after the data
    std::optional<std::size_t> same_header_as;     // no local record; the entry names this earlier member's
    std::optional<std::uint32_t> lzma_dictionary;  // dictionary size written into LZMA's properties
    std::string comment;                           // the directory entry's comment
};

struct ZipOptions {
    std::optional<std::uint16_t> entry_count;  // in the end record instead of the real count
    bool zip64_end = false;                    // add a Zip64 end record and its locator
};

std::uint32_t crc32_of(std::string_view data);

// Compressed forms of `data`, as a ZIP member holds them.
std::string deflate_raw(std::string_view data);
std::string bzip2_stream(std::string_view data);
std::string zip_lzma_stream(std::string_view data);  // ZIP's LZMA header + stream with end marker

std::string zip_bytes(const std::vector<ZipMember>& members, const ZipOptions& options = {});
void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members,
               const ZipOptions& options = {});

// An archive written by libarchive's own ZIP writer (Deflate, data
// descriptors), as release tools make them; `zip64` forces the Zip64
// records. Names ending in "/" are folders.
void write_zip_with_libarchive(const std::filesystem::path& path,
                               const std::vector<std::pair<std::string, std::string>>& entries, bool zip64 = false);

}  // namespace lumvale::test
