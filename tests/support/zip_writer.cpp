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

void put16(std::string& out, std::uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

#if defined(LUMVALE_ZIP_WRITER_HAS_LIBARCHIVE)
la_ssize_t append_output(struct archive*, void* client, const void* buffer, size_t length) {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

// `data` run through one of libarchive's compression filters.
std::string filtered(std::string_view data, int (*add_filter)(struct archive*)) {
    std::string out;
    struct archive* a = archive_write_new();
    archive_write_set_format_raw(a);
    add_filter(a);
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
    archive_write_close(a);
    archive_write_free(a);
    return out;
}
#endif

std::string compress(std::uint16_t method, std::string_view data) {
    switch (method) {
        case ZIP_DEFLATE: return deflate_raw(data);
        case ZIP_BZIP2: return bzip2_stream(data);
        case ZIP_LZMA: return zip_lzma_stream(data);
        default: return std::string(data);
    }
}

}  // namespace

std::uint32_t crc32_of(std::string_view data) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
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
    if (gz.size() < 18 || static_cast<unsigned char>(gz[0]) != 0x1F) throw std::runtime_error("gzip filter output");
    std::size_t start = 10;
    const auto flags = static_cast<unsigned char>(gz[3]);
    if (flags & 0x04) start += 2 + (static_cast<unsigned char>(gz[start]) | (static_cast<unsigned char>(gz[start + 1]) << 8));
    if (flags & 0x08) start = gz.find('\0', start) + 1;
    if (flags & 0x10) start = gz.find('\0', start) + 1;
    if (flags & 0x02) start += 2;
    return gz.substr(start, gz.size() - start - 8);
}

std::string bzip2_stream(std::string_view data) { return filtered(data, &archive_write_add_filter_bzip2); }

std::string zip_lzma_stream(std::string_view data) {
    // .lzma: 5 property bytes, 8 size bytes, stream. ZIP: 2 version bytes,
    // the property size, the properties, the stream.
    std::string alone = filtered(data, &archive_write_add_filter_lzma);
    if (alone.size() < 13) throw std::runtime_error("lzma filter output");
    std::string out;
    out += static_cast<char>(9);
    out += static_cast<char>(20);
    put16(out, 5);
    out += alone.substr(0, 5);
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
        bool folder = !name.empty() && name.back() == '/';
        archive_entry_set_filetype(entry, folder ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(entry, folder ? 0755 : 0644);
        archive_entry_set_size(entry, folder ? 0 : static_cast<la_int64_t>(content.size()));
        archive_write_header(a, entry);
        if (!folder && !content.empty()) archive_write_data(a, content.data(), content.size());
        archive_entry_free(entry);
    }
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

std::string zip_bytes(const std::vector<ZipMember>& members) {
    std::string out;
    std::string directory;
    for (const ZipMember& member : members) {
        const std::string data = compress(member.method, member.content);
        const std::uint32_t crc = member.crc.value_or(crc32_of(member.content));
        const std::uint16_t flags =
            static_cast<std::uint16_t>(member.flags | (member.method == ZIP_LZMA ? 0x0002 : 0));
        const std::uint16_t needed = member.method == ZIP_LZMA ? 63 : member.method == ZIP_BZIP2 ? 46 : 20;
        const auto offset = static_cast<std::uint32_t>(out.size());
        auto fields = [&](std::string& record, const std::string& name, bool zip64, std::size_t extra) {
            put16(record, needed);
            put16(record, flags);
            put16(record, member.method);
            put16(record, 0x6000);  // 12:00
            put16(record, 0x5A21);  // 2025-01-01
            put32(record, crc);
            put32(record, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(data.size()));
            put32(record, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(member.content.size()));
            put16(record, static_cast<std::uint32_t>(name.size()));
            put16(record, static_cast<std::uint32_t>(extra));
        };
        const std::string& local_name = member.local_name ? *member.local_name : member.name;
        out += "PK\x03\x04";
        fields(out, local_name, false, 0);
        out += local_name;
        out += data;

        std::string extra;
        if (member.zip64) {
            put16(extra, 0x0001);
            put16(extra, 24);
            put32(extra, static_cast<std::uint32_t>(member.content.size()));
            put32(extra, 0);
            put32(extra, static_cast<std::uint32_t>(data.size()));
            put32(extra, 0);
            put32(extra, offset);
            put32(extra, 0);
        }
        directory += "PK\x01\x02";
        put16(directory, member.unix_mode ? (3u << 8) | 20u : 20u);
        fields(directory, member.name, member.zip64, extra.size());
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, member.unix_mode << 16);
        put32(directory, member.zip64 ? 0xFFFFFFFFu : offset);
        directory += member.name;
        directory += extra;
    }
    const auto directory_offset = static_cast<std::uint32_t>(out.size());
    out += directory;
    out += "PK\x05\x06";
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(members.size()));
    put16(out, static_cast<std::uint32_t>(members.size()));
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, directory_offset);
    put16(out, 0);
    return out;
}

void write_zip(const fs::path& path, const std::vector<ZipMember>& members) { write_file(path, zip_bytes(members)); }

}  // namespace lumvale::test
