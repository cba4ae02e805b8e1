/*
 * Builds an archive in memory in one pass over the members. Each member is compressed and its
 * local record appended to the output, while its directory entry gathers in a second string that
 * is appended after the last member, followed by the end records. A member's overrides replace
 * single values as they are written, and nothing checks them against each other, so contradictory
 * archives come out as asked. A separate route leaves the whole container to libarchive's writer.
 * Without libarchive's headers, that route and the compressors throw, but stored members still
 * work.
 */
#include "support/zip_writer.h"

#include <array>
#include <fstream>
#include <iterator>
#include <stdexcept>

#if __has_include(<archive.h>)
#include <archive.h>
#include <archive_entry.h>
#define LUMVALE_ZIP_WRITER_HAS_LIBARCHIVE 1
#endif

namespace fs = std::filesystem;

namespace lumvale::test {

namespace {

// Low byte first, as ZIP wants it: 0x5A21 becomes 21 5A. Bits above the sixteenth are dropped, so
// longer values wrap.
void put16(std::string& out, std::uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

void put64(std::string& out, std::uint64_t value) {
    put32(out, static_cast<std::uint32_t>(value));
    put32(out, static_cast<std::uint32_t>(value >> 32));
}

#if defined(LUMVALE_ZIP_WRITER_HAS_LIBARCHIVE)
// The return value tells libarchive how many bytes were taken; it is the full length, since the
// string takes them all.
la_ssize_t append_output(struct archive*, void* client, const void* buffer, size_t length) {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

// `data` run through one of libarchive's compression filters.
std::string filtered(std::string_view data, int (*add_filter)(struct archive*)) {
    std::string out;
    struct archive* a = archive_write_new();
    // The raw format adds no container of its own, so `out` receives just the filter's stream.
    archive_write_set_format_raw(a);
    add_filter(a);
    // Zero turns blocking off, and with it the padding of the last block. Padding would shift the
    // trailer that deflate_raw counts back from the end.
    archive_write_set_bytes_per_block(a, 0);
    if (archive_write_open(a, &out, nullptr, &append_output, nullptr) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a));
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "data");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, entry);
    if (!data.empty()) archive_write_data(a, data.data(), data.size());
    archive_entry_free(entry);
    // Closing flushes what the compressor still holds, with its trailer, into `out`; before this
    // the stream is incomplete.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}
#endif

// Stored and unknown method ids both take the default branch, so an unknown id labels plain bytes.
std::string compress(std::uint16_t method, std::string_view data) {
    switch (method) {
        case ZIP_DEFLATE: return deflate_raw(data);
        case ZIP_BZIP2: return bzip2_stream(data);
        case ZIP_LZMA: return zip_lzma_stream(data);
        default: return std::string(data);
    }
}

}  // namespace

// Table-driven CRC-32 over the uncompressed bytes. Empty data gives 0xFFFFFFFF ^ 0xFFFFFFFF = 0.
std::uint32_t crc32_of(std::string_view data) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            // Eight shifts, each folding in the bit-reversed polynomial when a 1 drops out, give
            // the effect of one whole byte, so the loop over the data needs one lookup per byte.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char ch : data) crc = table[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

#if defined(LUMVALE_ZIP_WRITER_HAS_LIBARCHIVE)
std::string deflate_raw(std::string_view data) {
    // A gzip member is a raw Deflate stream between a header and an 8-byte trailer.
    std::string gz = filtered(data, &archive_write_add_filter_gzip);
    // 18 is the fixed 10-byte header plus the 8-byte trailer, the least a gzip member can have
    // around its stream.
    if (gz.size() < 18 || static_cast<unsigned char>(gz[0]) != 0x1F) throw std::runtime_error("gzip filter output");
    std::size_t start = 10;
    const auto flags = static_cast<unsigned char>(gz[3]);
    // The optional header fields are skipped in the order gzip stores them: extra field, name,
    // comment, header CRC. Each begins where the one before ends, so the order of these tests
    // matters.
    if (flags & 0x04)
        start += 2 + (static_cast<unsigned char>(gz[start]) | (static_cast<unsigned char>(gz[start + 1]) << 8));
    if (flags & 0x08) start = gz.find('\0', start) + 1;
    if (flags & 0x10) start = gz.find('\0', start) + 1;
    if (flags & 0x02) start += 2;
    // With no optional fields, a 30-byte member gives 30 - 10 - 8 = 12 bytes of Deflate data from
    // offset 10.
    return gz.substr(start, gz.size() - start - 8);
}

std::string bzip2_stream(std::string_view data) { return filtered(data, &archive_write_add_filter_bzip2); }

std::string zip_lzma_stream(std::string_view data) {
    // .lzma: 5 property bytes, 8 size bytes, stream. ZIP: 2 version bytes,
    // the property size, the properties, the stream.
    std::string alone = filtered(data, &archive_write_add_filter_lzma);
    if (alone.size() < 13) throw std::runtime_error("lzma filter output");
    std::string out;
    // The two version bytes read 9.20 and name the LZMA SDK version; readers need the property
    // size after them to find the stream.
    out += static_cast<char>(9);
    out += static_cast<char>(20);
    put16(out, 5);
    out += alone.substr(0, 5);
    // Skips the 8 size bytes at offsets 5 to 12. The stream's end marker does their work, which
    // zip_bytes announces with flag 0x0002.
    out += alone.substr(13);
    return out;
}

void write_zip_with_libarchive(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries,
                               bool zip64) {
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_set_options(a, zip64 ? "zip:compression=deflate,zip:zip64" : "zip:compression=deflate");
#ifdef _WIN32
    if (archive_write_open_filename_w(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
#else
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
#endif
    for (const auto& [name, content] : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        // A folder is known by its trailing slash alone; content given with such a name is
        // ignored.
        bool folder = !name.empty() && name.back() == '/';
        archive_entry_set_filetype(entry, folder ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(entry, folder ? 0755 : 0644);
        archive_entry_set_size(entry, folder ? 0 : static_cast<la_int64_t>(content.size()));
        archive_write_header(a, entry);
        if (!folder && !content.empty()) archive_write_data(a, content.data(), content.size());
        archive_entry_free(entry);
    }
    // The central directory can be written only now, when all entries are known.
    archive_write_close(a);
    archive_write_free(a);
}
#else
std::string deflate_raw(std::string_view) { throw std::runtime_error("no libarchive"); }
std::string bzip2_stream(std::string_view) { throw std::runtime_error("no libarchive"); }
std::string zip_lzma_stream(std::string_view) { throw std::runtime_error("no libarchive"); }
void write_zip_with_libarchive(const fs::path&, const std::vector<std::pair<std::string, std::string>>&, bool) {
    throw std::runtime_error("no libarchive");
}
#endif

std::string zip_bytes(const std::vector<ZipMember>& members, const ZipOptions& options) {
    std::string out;
    std::string directory;
    // Kept by member index so that a later member can borrow an earlier one's record. A
    // same_header_as that names the member itself or a later one makes at() throw
    // std::out_of_range.
    struct Written {
        std::uint64_t offset;
        std::uint64_t compressed;
    };
    std::vector<Written> written;
    for (const ZipMember& member : members) {
        // An entry that names another member's local header describes that member's data.
        std::string data = member.same_header_as ? std::string() : compress(member.method, member.content);
        // ZIP's LZMA data starts with 2 version bytes, 2 size bytes and 1 property byte, so the
        // 4-byte dictionary size sits at offsets 5 to 8 and needs at least 9 bytes. Only the
        // declared size changes; the stream stays as compressed.
        if (member.lzma_dictionary && member.method == ZIP_LZMA && data.size() >= 9) {
            std::string size;
            put32(size, *member.lzma_dictionary);
            data.replace(5, 4, size);
        }
        // CRC and uncompressed size come from this member's own content even when it borrows a
        // record, so a matching entry needs the same content as the member it names.
        const std::uint32_t crc = member.crc.value_or(crc32_of(member.content));
        const std::uint64_t compressed = member.compressed_size.value_or(
            member.same_header_as ? written.at(*member.same_header_as).compressed : data.size());
        const std::uint64_t uncompressed = member.uncompressed_size.value_or(member.content.size());
        // 0x0002 says that an LZMA stream ends with a marker, 0x0008 that CRC and sizes follow the
        // data.
        const std::uint16_t flags = static_cast<std::uint16_t>(member.flags | (member.method == ZIP_LZMA ? 0x0002 : 0) |
                                                               (member.data_descriptor ? 0x0008 : 0));
        // The specification's version times ten: 6.3 for LZMA, 4.6 for bzip2, 2.0 for the rest.
        const std::uint16_t needed = member.method == ZIP_LZMA ? 63 : member.method == ZIP_BZIP2 ? 46 : 20;
        // Writes the 26 bytes that local headers and directory entries have in common, so the two
        // differ only where the arguments do. The name and extra field themselves are appended by
        // the caller.
        auto fields = [&](std::string& record, const std::string& name, std::uint16_t method, std::uint32_t crc_field,
                          std::uint32_t compressed_field, std::uint32_t uncompressed_field, std::size_t extra) {
            put16(record, needed);
            put16(record, flags);
            put16(record, method);
            // DOS packing: 12 << 11 = 0x6000 for the time, and (2025 - 1980) << 9 | 1 << 5 | 1 =
            // 0x5A21 for the date. Being fixed, they keep the clock out of the bytes.
            put16(record, 0x6000);  // 12:00
            put16(record, 0x5A21);  // 2025-01-01
            put32(record, crc_field);
            put32(record, compressed_field);
            put32(record, uncompressed_field);
            put16(record, static_cast<std::uint32_t>(name.size()));
            put16(record, static_cast<std::uint32_t>(extra));
        };

        // Values the local side states, in its header or its descriptor.
        const std::uint32_t local_crc = member.local_crc.value_or(crc);
        const std::uint64_t local_compressed = member.local_compressed_size.value_or(compressed);
        const std::uint64_t local_uncompressed = member.local_uncompressed_size.value_or(uncompressed);
        std::uint64_t offset = out.size();
        if (member.same_header_as) {
            offset = written.at(*member.same_header_as).offset;
        } else {
            const std::string& local_name = member.local_name ? *member.local_name : member.name;
            std::string local_extra;
            // The extra field holds two 8-byte sizes, hence 16, with the uncompressed one first,
            // the reverse of the header's order. With a descriptor the header states zeros and
            // needs no extra field.
            if (member.zip64 && !member.data_descriptor) {
                put16(local_extra, 0x0001);
                put16(local_extra, 16);
                put64(local_extra, local_uncompressed);
                put64(local_extra, local_compressed);
            }
            out += "PK\x03\x04";
            if (member.data_descriptor)
                fields(out, local_name, member.local_method.value_or(member.method), 0, 0, 0, 0);
            else if (member.zip64)
                fields(out, local_name, member.local_method.value_or(member.method), local_crc, 0xFFFFFFFFu,
                       0xFFFFFFFFu, local_extra.size());
            else
                fields(out, local_name, member.local_method.value_or(member.method), local_crc,
                       static_cast<std::uint32_t>(local_compressed), static_cast<std::uint32_t>(local_uncompressed), 0);
            out += local_name;
            out += local_extra;
            out += data;
            // The descriptor puts the compressed size first, and its sizes are 8 bytes wide for a
            // Zip64 member.
            if (member.data_descriptor) {
                out += "PK\x07\x08";
                put32(out, local_crc);
                if (member.zip64) {
                    put64(out, local_compressed);
                    put64(out, local_uncompressed);
                } else {
                    put32(out, static_cast<std::uint32_t>(local_compressed));
                    put32(out, static_cast<std::uint32_t>(local_uncompressed));
                }
            }
        }
        // Borrowed records are pushed too; otherwise later indexes would no longer match the
        // members.
        written.push_back({offset, compressed});

        std::string extra;
        // The 0xFFFFFFFF fields below send a reader here for the real values: three of 8 bytes,
        // hence 24, in the fixed order uncompressed size, compressed size, offset.
        if (member.zip64) {
            put16(extra, 0x0001);
            put16(extra, 24);
            put64(extra, uncompressed);
            put64(extra, compressed);
            put64(extra, offset);
        }
        directory += "PK\x01\x02";
        // The high byte 3 marks a Unix origin, which tells readers to take the mode from the upper
        // half of the external attributes. A link's 0120777 is 0xA1FF and becomes 0xA1FF0000
        // there.
        put16(directory, member.unix_mode ? (3u << 8) | 20u : 20u);
        if (member.zip64) fields(directory, member.name, member.method, crc, 0xFFFFFFFFu, 0xFFFFFFFFu, extra.size());
        else
            fields(directory, member.name, member.method, crc, static_cast<std::uint32_t>(compressed),
                   static_cast<std::uint32_t>(uncompressed), extra.size());
        put16(directory, static_cast<std::uint32_t>(member.comment.size()));
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, member.unix_mode << 16);
        put32(directory, member.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(offset));
        directory += member.name;
        directory += extra;
        directory += member.comment;
    }
    const std::uint64_t directory_offset = out.size();
    // An override changes only the declared number; the directory still holds an entry for each
    // member.
    const std::uint64_t count = options.entry_count.value_or(static_cast<std::uint16_t>(members.size()));
    out += directory;
    if (options.zip64_end) {
        const std::uint64_t record_offset = out.size();
        out += "PK\x06\x06";
        // The size leaves out the signature and itself: 2 + 2 + 4 + 4 + 4 * 8 = 44.
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, count);
        put64(out, count);
        put64(out, directory.size());
        put64(out, directory_offset);
        // The locator stands right before the end record, where readers look for it, and points
        // back to the Zip64 record.
        out += "PK\x06\x07";
        put32(out, 0);
        put64(out, record_offset);
        put32(out, 1);
    }
    // States the same count, size and offset even beside a Zip64 record. The final zero is the
    // archive comment's length, so the record is 22 bytes long.
    out += "PK\x05\x06";
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(count));
    put16(out, static_cast<std::uint32_t>(count));
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, static_cast<std::uint32_t>(directory_offset));
    put16(out, 0);
    return out;
}

void write_zip(const fs::path& path, const std::vector<ZipMember>& members, const ZipOptions& options) {
    write_file(path, zip_bytes(members, options));
}

}  // namespace lumvale::test
