// The archive's central directory is read here, so that members come in its
// order with their stored names and flags; each member's data is then
// decompressed and CRC-checked by libarchive's seekable ZIP reader, fed a
// one-member archive that wraps the member's bytes in place. libarchive's
// own walk of a whole archive goes by local-header offset, drops entries
// that share an offset, and takes names from the local headers. Before any
// member is written the layout is checked here: local headers agree with
// the directory and no two members share a byte.
#include "release/extract.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/no_follow.h"
#include "platform/platform.h"
#include "release/extract_paths.h"
#include "settings/product.h"

namespace fs = std::filesystem;

namespace lumvale {

namespace {

constexpr std::uint16_t FLAG_ENCRYPTED = 0x0001;
constexpr std::uint16_t FLAG_DATA_DESCRIPTOR = 0x0008;
constexpr std::uint16_t FLAG_STRONG_ENCRYPTION = 0x0040;
constexpr std::uint16_t FLAG_UTF8 = 0x0800;
constexpr std::uint32_t MAX32 = 0xFFFFFFFFu;
constexpr std::size_t READ_CHUNK = 1 << 20;

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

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

// Error text from a std::error_code, which carries its category: on Windows
// system_error_text reads a code as a GetLastError() value, while the C
// runtime and std::filesystem report theirs otherwise.
std::string error_text(const std::string& what, const fs::path& path, const std::error_code& error) {
    return what + " " + path_to_utf8(path) + ": " + error_code_text(error);
}

[[noreturn]] void damaged(const std::string& detail) { throw Error("Повреждённый ZIP-архив: " + detail); }

// Read-only access to the archive file by offset.
class ArchiveFile {
public:
    // The file the path leads to, open while this lasts.
    explicit ArchiveFile(const fs::path& path)
        : owned_(std::make_unique<PinnedFile>(path, FileHold::Shared)),
          file_(owned_.get()),
          path_(path),
          size_(file_->size()) {}
    // Every read goes through a file the caller holds open.
    explicit ArchiveFile(PinnedFile& held) : file_(&held), path_(held.path()), size_(held.size()) {}
    explicit ArchiveFile(ArchiveSource& source) : source_(&source), path_(source.path()), size_(source.size()) {}
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    std::uint64_t size() const { return size_; }

    // Reads up to `count` bytes at `offset`; fewer only at the end of the file.
    std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t count) {
        if (file_) return file_->read_at(offset, buffer, count);
        return source_->read_at(offset, buffer, count);
    }

    std::string read_exact(std::uint64_t offset, std::size_t count, const char* what) {
        if (offset > size_ || count > size_ - offset) damaged(what);
        std::string data(count, '\0');
        if (read_at(offset, data.data(), count) != count) damaged(what);
        return data;
    }

    const fs::path& path() const { return path_; }

private:
    std::unique_ptr<PinnedFile> owned_;
    PinnedFile* file_ = nullptr;
    ArchiveSource* source_ = nullptr;
    fs::path path_;
    std::uint64_t size_ = 0;
};

struct Member {
    std::string raw_name;  // as stored
    std::string name;      // decoded and normalised
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t header_offset = 0;  // of the local header, in the file
    std::uint64_t data_offset = 0;    // of the member's data, once the local header is read
};

struct Directory {
    std::vector<Member> members;
    std::uint64_t start = 0;  // where the central directory begins in the file
};

// The Zip64 extra field of a header: the 64-bit values of the fields that
// read 0xFFFFFFFF, in order. `both_sizes` reads the two sizes together, as
// a local header holds them.
void read_zip64_extra(const unsigned char* extra, std::size_t extra_length, std::uint64_t& uncompressed,
                      std::uint64_t& compressed, std::uint64_t* header_offset, bool both_sizes) {
    for (std::size_t e = 0; e + 4 <= extra_length;) {
        const std::uint16_t id = le16(extra + e);
        const std::size_t length = le16(extra + e + 2);
        if (e + 4 + length > extra_length) break;
        if (id == 0x0001) {
            const unsigned char* v = extra + e + 4;
            std::size_t left = length;
            auto take = [&](std::uint64_t& field, bool wanted) {
                if (!wanted) return;
                if (left < 8) damaged("неверное поле Zip64");
                field = le64(v);
                v += 8;
                left -= 8;
            };
            const bool sizes = both_sizes && (uncompressed == MAX32 || compressed == MAX32);
            take(uncompressed, sizes || uncompressed == MAX32);
            take(compressed, sizes || compressed == MAX32);
            if (header_offset) take(*header_offset, *header_offset == MAX32);
            return;
        }
        e += 4 + length;
    }
}

// The Zip64 end record named by a valid locator right before the end
// record at `end_offset`, or nothing: bytes there that merely begin like a
// locator leave an ordinary archive ordinary. The record is looked for
// where the locator puts it and, for an archive behind a stub, right
// before the locator.
std::optional<std::string> zip64_end_record(ArchiveFile& file, std::uint64_t end_offset, std::uint64_t& record_offset) {
    if (end_offset < 20 + 56) return std::nullopt;
    const std::uint64_t locator_offset = end_offset - 20;
    const std::string locator = file.read_exact(locator_offset, 20, "обрезанная запись Zip64");
    const auto* l = reinterpret_cast<const unsigned char*>(locator.data());
    if (std::memcmp(l, "PK\x06\x07", 4) != 0 || le32(l + 4) != 0 || le32(l + 16) > 1) return std::nullopt;
    for (const std::uint64_t at : {le64(l + 8), locator_offset - 56}) {
        if (at > locator_offset - 56) continue;
        std::string record = file.read_exact(at, 56, "обрезанная запись Zip64");
        const auto* r = reinterpret_cast<const unsigned char*>(record.data());
        if (std::memcmp(r, "PK\x06\x06", 4) == 0 && le64(r + 4) >= 44 && le64(r + 4) == locator_offset - at - 12) {
            record_offset = at;
            return record;
        }
    }
    return std::nullopt;
}

// Reads the end record and the central directory.
Directory read_central_directory(ArchiveFile& file) {
    const std::uint64_t size = file.size();
    const char* not_zip = "файл не является ZIP-архивом";
    if (size < 22) damaged(not_zip);
    std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, 22 + 0xFFFF));
    std::string tail = file.read_exact(size - tail_size, tail_size, not_zip);
    std::size_t at = std::string::npos;
    for (std::size_t i = tail_size - 22 + 1; i-- > 0;) {
        if (std::memcmp(tail.data() + i, "PK\x05\x06", 4) == 0) {
            at = i;
            break;
        }
    }
    if (at == std::string::npos) damaged(not_zip);
    const auto* end = reinterpret_cast<const unsigned char*>(tail.data() + at);
    const std::uint64_t end_offset = size - tail_size + at;
    if (le16(end + 4) != 0 || le16(end + 6) != 0 || le16(end + 8) != le16(end + 10))
        damaged("многотомные архивы не поддерживаются");
    std::uint64_t entries = le16(end + 10);
    std::uint64_t cd_size = le32(end + 12);
    std::uint64_t cd_offset = le32(end + 16);
    std::uint64_t cd_end = end_offset;

    std::uint64_t record_offset = 0;
    if (const auto record = zip64_end_record(file, end_offset, record_offset)) {
        const auto* r = reinterpret_cast<const unsigned char*>(record->data());
        if (le32(r + 16) != 0 || le32(r + 20) != 0 || le64(r + 24) != le64(r + 32))
            damaged("многотомные архивы не поддерживаются");
        entries = le64(r + 32);
        cd_size = le64(r + 40);
        cd_offset = le64(r + 48);
        cd_end = record_offset;
    }
    // Data put before the archive (a self-extractor stub) shifts every offset.
    if (cd_size > cd_end || cd_offset > cd_end - cd_size) damaged("неверное положение центрального каталога");
    const std::uint64_t shift = cd_end - cd_size - cd_offset;
    Directory result;
    result.start = cd_offset + shift;
    std::string directory =
        file.read_exact(result.start, static_cast<std::size_t>(cd_size), "обрезанный центральный каталог");

    std::vector<Member>& members = result.members;
    std::size_t pos = 0;
    while (pos < directory.size()) {
        if (directory.size() - pos < 46) damaged("обрезанный центральный каталог");
        const auto* h = reinterpret_cast<const unsigned char*>(directory.data() + pos);
        if (std::memcmp(h, "PK\x01\x02", 4) != 0) damaged("неверная сигнатура в центральном каталоге");
        Member member;
        member.flags = le16(h + 8);
        member.method = le16(h + 10);
        member.crc = le32(h + 16);
        member.compressed_size = le32(h + 20);
        member.uncompressed_size = le32(h + 24);
        std::size_t name_length = le16(h + 28);
        std::size_t extra_length = le16(h + 30);
        std::size_t comment_length = le16(h + 32);
        member.header_offset = le32(h + 42);
        std::size_t record = 46 + name_length + extra_length + comment_length;
        if (directory.size() - pos < record) damaged("обрезанный центральный каталог");
        member.raw_name.assign(directory.data() + pos + 46, name_length);
        read_zip64_extra(h + 46 + name_length, extra_length, member.uncompressed_size, member.compressed_size,
                         &member.header_offset, false);
        member.name = decode_member_name(member.raw_name, (member.flags & FLAG_UTF8) != 0);
        if (member.header_offset > size - shift) damaged("неверное смещение локального заголовка");
        member.header_offset += shift;
        members.push_back(std::move(member));
        pos += record;
    }
    if (entries != members.size()) damaged("число записей в конечной записи не совпадает с каталогом");
    return result;
}

// Reads a member's local header, which must agree with its directory
// entry, and its data descriptor when it has one. Sets data_offset and
// returns where the member's bytes end.
std::uint64_t check_local_header(ArchiveFile& file, Member& member) {
    const std::string fixed = file.read_exact(member.header_offset, 30, "обрезанный локальный заголовок");
    const auto* h = reinterpret_cast<const unsigned char*>(fixed.data());
    if (std::memcmp(h, "PK\x03\x04", 4) != 0) damaged("неверная сигнатура локального заголовка");
    const std::size_t name_length = le16(h + 26);
    const std::size_t extra_length = le16(h + 28);
    const std::string variable =
        file.read_exact(member.header_offset + 30, name_length + extra_length, "обрезанный локальный заголовок");
    const std::string disagrees = "локальный заголовок не совпадает с каталогом: " + member.name;
    if (variable.compare(0, name_length, member.raw_name) != 0 || le16(h + 8) != member.method) damaged(disagrees);

    std::uint32_t crc = le32(h + 14);
    std::uint64_t compressed = le32(h + 18);
    std::uint64_t uncompressed = le32(h + 22);
    read_zip64_extra(reinterpret_cast<const unsigned char*>(variable.data()) + name_length, extra_length, uncompressed,
                     compressed, nullptr, true);
    const bool wide = compressed == MAX32 || uncompressed == MAX32 || le32(h + 18) == MAX32 || le32(h + 22) == MAX32;
    member.data_offset = member.header_offset + 30 + name_length + extra_length;
    if (member.data_offset > file.size() || member.compressed_size > file.size() - member.data_offset)
        damaged("обрезанные данные файла " + member.name);
    const std::uint64_t data_end = member.data_offset + member.compressed_size;

    if ((le16(h + 6) & FLAG_DATA_DESCRIPTOR) == 0) {
        if (crc != member.crc || compressed != member.compressed_size || uncompressed != member.uncompressed_size)
            damaged(disagrees);
        return data_end;
    }
    // Values after the data: the header may leave them 0 or repeat them.
    if ((crc != 0 && crc != member.crc) || (compressed != 0 && compressed != member.compressed_size) ||
        (uncompressed != 0 && uncompressed != member.uncompressed_size))
        damaged(disagrees);
    const std::size_t available = static_cast<std::size_t>(std::min<std::uint64_t>(24, file.size() - data_end));
    const std::string descriptor = file.read_exact(data_end, available, "обрезанный дескриптор данных");
    const auto* d = reinterpret_cast<const unsigned char*>(descriptor.data());
    // With or without its signature; sizes of 8 bytes in Zip64 form, of 4 otherwise.
    for (const bool signature : {true, false}) {
        if (signature && (available < 4 || std::memcmp(d, "PK\x07\x08", 4) != 0)) continue;
        const std::size_t at = signature ? 4 : 0;
        for (const bool eight : {wide, !wide}) {
            const std::size_t length = at + 4 + (eight ? 16 : 8);
            if (length > available) continue;
            const std::uint64_t c = eight ? le64(d + at + 4) : le32(d + at + 4);
            const std::uint64_t u = eight ? le64(d + at + 12) : le32(d + at + 8);
            if (le32(d + at) == member.crc && c == member.compressed_size && u == member.uncompressed_size)
                return data_end + length;
        }
    }
    damaged("дескриптор данных не совпадает с каталогом: " + member.name);
}

// Every member's bytes (local header, data, descriptor) must lie before the
// central directory and apart from every other member's, so that no byte is
// read for two members and no member reads the directory.
void check_layout(ArchiveFile& file, Directory& directory) {
    std::vector<std::uint64_t> headers;
    headers.reserve(directory.members.size());
    for (const Member& member : directory.members) headers.push_back(member.header_offset);
    std::sort(headers.begin(), headers.end());
    if (std::adjacent_find(headers.begin(), headers.end()) != headers.end())
        damaged("несколько записей с одним локальным заголовком");

    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    spans.reserve(directory.members.size());
    for (Member& member : directory.members) {
        const std::uint64_t end = check_local_header(file, member);
        if (end > directory.start) damaged("данные файла заходят на центральный каталог: " + member.name);
        spans.emplace_back(member.header_offset, end);
    }
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i)
        if (spans[i].first < spans[i - 1].second) damaged("данные файлов перекрываются");
}

// A one-member ZIP archive presented to libarchive: a synthetic local
// header, the member's bytes read in place from the archive file, and a
// synthetic central directory with its end records. The sizes always go
// in Zip64 form, so members of 4 GiB and more take the same path as any.
class MemberStream {
public:
    MemberStream(ArchiveFile& file, const Member& member)
        : file_(file),
          data_offset_(member.data_offset),
          data_size_(member.compressed_size),
          buffer_(static_cast<std::size_t>(std::clamp<std::uint64_t>(member.compressed_size, 1, READ_CHUNK))) {
        // Keep only the compression option bits (LZMA's end marker among them).
        const std::uint32_t flags = member.flags & 0x0006;
        std::string sizes;
        put16(sizes, 0x0001);
        put16(sizes, 16);
        put64(sizes, member.uncompressed_size);
        put64(sizes, member.compressed_size);
        auto header = [&](std::string& out) {
            put16(out, 45);  // version needed: Zip64
            put16(out, flags);
            put16(out, member.method);
            put16(out, 0);       // time
            put16(out, 0x0021);  // date: 1980-01-01
            put32(out, member.crc);
            put32(out, MAX32);
            put32(out, MAX32);
            put16(out, 1);  // name length
            put16(out, static_cast<std::uint32_t>(sizes.size()));
        };
        prefix_ = "PK\x03\x04";
        header(prefix_);
        prefix_ += 'f';
        prefix_ += sizes;

        std::string directory = "PK\x01\x02";
        put16(directory, 45);  // made by: MS-DOS, so no Unix file type applies
        header(directory);
        put16(directory, 0);  // comment length
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, 0);  // external attributes: a plain file
        put32(directory, 0);  // local header offset
        directory += 'f';
        directory += sizes;
        const std::uint64_t directory_offset = prefix_.size() + data_size_;

        suffix_ = directory;
        suffix_ += "PK\x06\x06";
        put64(suffix_, 44);
        put16(suffix_, 45);
        put16(suffix_, 45);
        put32(suffix_, 0);
        put32(suffix_, 0);
        put64(suffix_, 1);
        put64(suffix_, 1);
        put64(suffix_, directory.size());
        put64(suffix_, directory_offset);
        suffix_ += "PK\x06\x07";
        put32(suffix_, 0);
        put64(suffix_, directory_offset + directory.size());
        put32(suffix_, 1);
        suffix_ += "PK\x05\x06";
        put16(suffix_, 0);
        put16(suffix_, 0);
        put16(suffix_, 1);
        put16(suffix_, 1);
        put32(suffix_, static_cast<std::uint32_t>(directory.size()));
        put32(suffix_, MAX32);
        put16(suffix_, 0);
        total_ = prefix_.size() + data_size_ + suffix_.size();
    }

    static la_ssize_t read(struct archive* a, void* self, const void** out) {
        return static_cast<MemberStream*>(self)->do_read(a, out);
    }
    static la_int64_t seek(struct archive*, void* self, la_int64_t offset, int whence) {
        auto* stream = static_cast<MemberStream*>(self);
        std::int64_t base = whence == SEEK_SET   ? 0
                            : whence == SEEK_CUR ? static_cast<std::int64_t>(stream->pos_)
                                                 : static_cast<std::int64_t>(stream->total_);
        std::int64_t target = base + offset;
        if (target < 0) return ARCHIVE_FATAL;
        stream->pos_ = std::min<std::uint64_t>(static_cast<std::uint64_t>(target), stream->total_);
        return static_cast<la_int64_t>(stream->pos_);
    }
    static la_int64_t skip(struct archive*, void* self, la_int64_t request) {
        auto* stream = static_cast<MemberStream*>(self);
        if (request <= 0) return 0;
        std::uint64_t step =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(request), stream->total_ - stream->pos_);
        stream->pos_ += step;
        return static_cast<la_int64_t>(step);
    }

    // An exception raised while libarchive called us, rethrown after it returns.
    std::exception_ptr failure;

private:
    la_ssize_t do_read(struct archive* a, const void** out) {
        const std::uint64_t prefix_end = prefix_.size();
        const std::uint64_t data_end = prefix_end + data_size_;
        if (pos_ < prefix_end) {
            *out = prefix_.data() + pos_;
            auto n = static_cast<la_ssize_t>(prefix_end - pos_);
            pos_ = prefix_end;
            return n;
        }
        if (pos_ < data_end) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), data_end - pos_));
            std::size_t got;
            try {
                got = file_.read_at(data_offset_ + (pos_ - prefix_end), buffer_.data(), want);
            } catch (...) {
                failure = std::current_exception();
                archive_set_error(a, EIO, "read failed");
                return ARCHIVE_FATAL;
            }
            if (got < want) {
                archive_set_error(a, EINVAL, "Truncated ZIP file data");
                return ARCHIVE_FATAL;
            }
            *out = buffer_.data();
            pos_ += got;
            return static_cast<la_ssize_t>(got);
        }
        if (pos_ < total_) {
            *out = suffix_.data() + (pos_ - data_end);
            auto n = static_cast<la_ssize_t>(total_ - pos_);
            pos_ = total_;
            return n;
        }
        *out = nullptr;
        return 0;
    }

    ArchiveFile& file_;
    std::uint64_t data_offset_;
    std::uint64_t data_size_;
    std::vector<char> buffer_;
    std::string prefix_;
    std::string suffix_;
    std::uint64_t total_ = 0;
    std::uint64_t pos_ = 0;
};

struct ArchiveReader {
    struct archive* handle = archive_read_new();
    ~ArchiveReader() { archive_read_free(handle); }
};

[[noreturn]] void reader_failed(struct archive* a, const Member& member) {
    const char* text = archive_error_string(a);
    std::string detail = text ? text : "неизвестная ошибка";
    if (detail.find("CRC") != std::string::npos)
        throw Error("Ошибка контрольной суммы CRC-32 в архиве: " + member.name);
    throw Error("Ошибка распаковки " + member.name + ": " + detail);
}

std::string mebibytes(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " МиБ"; }

// ZIP's LZMA data begins with a version (2 bytes), the size of the
// properties (2 bytes, 5) and the properties: lc/lp/pb, then the dictionary
// size. Read before the decoder is set up, which reserves that dictionary.
void check_lzma_properties(ArchiveFile& file, const Member& member) {
    if (member.compressed_size < 9) damaged("обрезанный заголовок LZMA: " + member.name);
    const std::string head = file.read_exact(member.data_offset, 9, "обрезанный заголовок LZMA");
    const auto* p = reinterpret_cast<const unsigned char*>(head.data());
    if (le16(p + 2) != 5) damaged("неверный заголовок LZMA: " + member.name);
    const std::uint32_t dictionary = le32(p + 5);
    if (dictionary > LZMA_DICTIONARY_LIMIT)
        throw Error("Словарь LZMA (" + mebibytes(dictionary) + ") больше допустимого (" +
                    mebibytes(LZMA_DICTIONARY_LIMIT) + ") в архиве: " + member.name);
}

[[noreturn]] void falls_short(const Member& member, std::uint64_t size) {
    throw Error("Файл в архиве меньше заявленного размера (" + std::to_string(size) + " из " +
                std::to_string(member.uncompressed_size) + " байт): " + member.name);
}

void extract_file(ArchiveFile& file, const Member& member, const fs::path& root, const std::vector<fs::path>& parts) {
    if (member.flags & (FLAG_ENCRYPTED | FLAG_STRONG_ENCRYPTION))
        throw Error("Зашифрованный файл в архиве не поддерживается: " + member.name);
    // Stored, Deflate, bzip2, LZMA.
    if (member.method != 0 && member.method != 8 && member.method != 12 && member.method != 14)
        throw Error("Неподдерживаемый метод сжатия " + std::to_string(member.method) + " в архиве: " + member.name);
    if (member.method == 14) check_lzma_properties(file, member);

    MemberStream stream(file, member);
    ArchiveReader reader;
    struct archive* a = reader.handle;
    archive_read_support_format_zip_seekable(a);
    archive_read_set_read_callback(a, &MemberStream::read);
    archive_read_set_seek_callback(a, &MemberStream::seek);
    archive_read_set_skip_callback(a, &MemberStream::skip);
    archive_read_set_callback_data(a, &stream);
    if (archive_read_open1(a) != ARCHIVE_OK) {
        if (stream.failure) std::rethrow_exception(stream.failure);
        reader_failed(a, member);
    }
    struct archive_entry* entry = nullptr;
    if (archive_read_next_header(a, &entry) < ARCHIVE_WARN) {
        if (stream.failure) std::rethrow_exception(stream.failure);
        reader_failed(a, member);
    }
    NoFollowFile out(root, parts);
    const std::uint64_t declared = member.uncompressed_size;
    std::uint64_t written = 0;
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int rc = archive_read_data_block(a, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        // The declared size bounds the output, whatever the data says:
        // the part within it is written, then the member fails.
        if (size > declared - written) {
            out.write(block, static_cast<std::size_t>(declared - written));
            throw Error("Файл в архиве больше заявленного размера (" + std::to_string(declared) +
                        " байт): " + member.name);
        }
        // A CRC-32 or size mismatch comes back as a warning with the last block.
        if (rc != ARCHIVE_OK) {
            if (stream.failure) std::rethrow_exception(stream.failure);
            if (rc == ARCHIVE_WARN && written + size < declared) falls_short(member, written + size);
            reader_failed(a, member);
        }
        if (size > 0) out.write(block, size);
        written += size;
    }
    if (written != declared) falls_short(member, written);
    out.close();
}

void make_folders(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw Error(error_text("Не удалось создать папку", folder, error));
}

[[noreturn]] void outside(const Member& member) { throw Error("Недопустимый путь в архиве: " + member.name); }

void extract_members(ArchiveFile& file, const fs::path& destination, const ExtractProgress& progress,
                     const std::atomic<bool>* cancel, const ExtractPlan& plan,
                     const std::vector<std::string>* only = nullptr);

// Keeps only the members named, each of which must be there.
void select_members(Directory& directory, const std::vector<std::string>& names) {
    std::vector<Member> kept;
    for (const std::string& name : names) {
        auto found = std::find_if(directory.members.begin(), directory.members.end(),
                                  [&](const Member& member) { return member.name == name; });
        if (found == directory.members.end()) throw Error("В архиве нет файла " + name);
    }
    for (Member& member : directory.members)
        if (std::find(names.begin(), names.end(), member.name) != names.end()) kept.push_back(std::move(member));
    directory.members = std::move(kept);
}

ArchiveLayout layout_of(ArchiveFile& file, const std::vector<std::string>* only) {
    Directory directory = read_central_directory(file);
    if (only) select_members(directory, *only);
    ArchiveLayout layout;
    layout.size = file.size();
    layout.directory_begin = directory.start;
    for (Member& member : directory.members) {
        const std::uint64_t end = check_local_header(file, member);
        layout.members.push_back(
            {member.name, member.method, member.compressed_size, member.uncompressed_size, member.header_offset, end});
    }
    check_layout(file, directory);
    return layout;
}

}  // namespace

void safe_extract(const fs::path& archive, const fs::path& destination, const ExtractProgress& progress,
                  const std::atomic<bool>* cancel, const ExtractPlan& plan) {
    ArchiveFile file(archive);
    extract_members(file, destination, progress, cancel, plan);
}

ArchiveLayout read_archive_layout(const fs::path& archive) {
    ArchiveFile file(archive);
    return layout_of(file, nullptr);
}

ArchiveLayout read_archive_layout(ArchiveSource& archive, const std::vector<std::string>& names) {
    ArchiveFile file(archive);
    return layout_of(file, &names);
}

void safe_extract_members(ArchiveSource& archive, const fs::path& destination, const std::vector<std::string>& names,
                          const std::atomic<bool>* cancel) {
    ArchiveFile file(archive);
    extract_members(file, destination, {}, cancel, {}, &names);
}

void safe_extract(PinnedFile& archive, const fs::path& destination, const ExtractProgress& progress,
                  const std::atomic<bool>* cancel, const ExtractPlan& plan) {
    ArchiveFile file(archive);
    extract_members(file, destination, progress, cancel, plan);
}

namespace {

void extract_members(ArchiveFile& file, const fs::path& destination, const ExtractProgress& progress,
                     const std::atomic<bool>* cancel, const ExtractPlan& plan, const std::vector<std::string>* only) {
    const Platform platform = host_platform();
    make_folders(destination);
    std::error_code error;
    const fs::path canonical = resolve_path(destination, error);
    if (error) throw Error(error_text("Не удалось открыть папку", destination, error));
    const RootedPath root = split_absolute(path_to_utf8(canonical), platform);
    const LinkReader links = host_link_reader();

    Directory directory = read_central_directory(file);
    if (only) select_members(directory, *only);
    check_layout(file, directory);
    const std::vector<Member>& members = directory.members;
    const std::size_t total = members.size();
    if (plan) {
        // A declared size may be anything up to 2^64: the sum saturates.
        std::uint64_t unpacked = 0;
        for (const Member& member : members) {
            const std::uint64_t size = member.uncompressed_size;
            unpacked = size > UINT64_MAX - unpacked ? UINT64_MAX : unpacked + size;
        }
        plan(unpacked);
    }
    for (std::size_t index = 0; index < total; ++index) {
        if (cancel && cancel->load()) throw UpdateCancelled(EXTRACT_CANCELLED_MESSAGE);
        const Member& member = members[index];
        // The name as given and the path actually written must both stay inside.
        const std::vector<std::string> parts = member_parts(member.name, platform);
        if (!member_is_inside(root, member.name, platform, links) || !target_is_inside(root, parts, platform, links))
            outside(member);

        std::vector<fs::path> target;
        for (const auto& part : parts) target.push_back(path_from_utf8(part));
        try {
            if (is_directory_member(member.name)) {
                create_folders_no_follow(canonical, target);
            } else {
                if (parts.empty()) throw Error("Пустое имя файла в архиве");
                extract_file(file, member, canonical, target);
            }
        } catch (const LinkInPath&) {
            outside(member);
        }
        if (progress) progress(index + 1, total);
    }
}

}  // namespace

}  // namespace lumvale
