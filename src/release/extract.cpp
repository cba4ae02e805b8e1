// The archive's central directory is read here, so that members come in its
// order with their stored names and flags; each member's data is then
// decompressed and CRC-checked by libarchive's seekable ZIP reader, fed a
// one-member archive that wraps the member's bytes in place. libarchive's
// own walk of a whole archive goes by local-header offset, drops entries
// that share an offset, and takes names from the local headers.
#include "release/extract.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "release/extract_paths.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace lumvale {

namespace {

constexpr std::uint16_t FLAG_ENCRYPTED = 0x0001;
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

// Error text from a std::error_code, which carries its category: on Windows
// system_error_text reads a code as a GetLastError() value, while the C
// runtime and std::filesystem report theirs otherwise.
std::string error_text(const std::string& what, const fs::path& path, const std::error_code& error) {
    return what + " " + path_to_utf8(path) + ": " + error.message();
}

#if defined(_WIN32)
// The C runtime's errno as an error code.
std::error_code crt_error(int code) { return std::error_code(code, std::generic_category()); }
#endif

[[noreturn]] void damaged(const std::string& detail) { throw Error("Повреждённый ZIP-архив: " + detail); }

// Read-only access to the archive file by offset.
class ArchiveFile {
public:
    explicit ArchiveFile(const fs::path& path) : path_(path) {
#if defined(_WIN32)
        file_ = ::_wfopen(path.c_str(), L"rb");
        if (!file_) throw Error(error_text("Не удалось открыть", path, crt_error(errno)));
        long long end = ::_fseeki64(file_, 0, SEEK_END) == 0 ? ::_ftelli64(file_) : -1;
        if (end < 0) {
            int saved = errno;
            std::fclose(file_);
            throw Error(error_text("Не удалось прочитать", path, crt_error(saved)));
        }
        size_ = static_cast<std::uint64_t>(end);
#else
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw Error(system_error_text("Не удалось открыть", path, errno));
        off_t end = ::lseek(fd_, 0, SEEK_END);
        if (end < 0) {
            int saved = errno;
            ::close(fd_);
            throw Error(system_error_text("Не удалось прочитать", path, saved));
        }
        size_ = static_cast<std::uint64_t>(end);
#endif
    }
    ~ArchiveFile() {
#if defined(_WIN32)
        if (file_) std::fclose(file_);
#else
        if (fd_ >= 0) ::close(fd_);
#endif
    }
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    std::uint64_t size() const { return size_; }

    // Reads up to `count` bytes at `offset`; fewer only at the end of the file.
    std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t count) {
        auto* out = static_cast<char*>(buffer);
        std::size_t done = 0;
#if defined(_WIN32)
        if (::_fseeki64(file_, static_cast<long long>(offset), SEEK_SET) != 0)
            throw Error(error_text("Не удалось прочитать", path_, crt_error(errno)));
        done = std::fread(out, 1, count, file_);
        if (done < count && std::ferror(file_)) throw Error(error_text("Не удалось прочитать", path_, crt_error(errno)));
#else
        while (done < count) {
            ssize_t got = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
            if (got < 0) {
                if (errno == EINTR) continue;
                throw Error(system_error_text("Не удалось прочитать", path_, errno));
            }
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
        }
#endif
        return done;
    }

    std::string read_exact(std::uint64_t offset, std::size_t count, const char* what) {
        if (offset > size_ || count > size_ - offset) damaged(what);
        std::string data(count, '\0');
        if (read_at(offset, data.data(), count) != count) damaged(what);
        return data;
    }

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
#if defined(_WIN32)
    std::FILE* file_ = nullptr;
#else
    int fd_ = -1;
#endif
    std::uint64_t size_ = 0;
};

struct Member {
    std::string name;  // decoded and normalised
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t header_offset = 0;  // of the local header, in the file
};

// Reads the end record and the central directory.
std::vector<Member> read_central_directory(ArchiveFile& file) {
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
    std::uint64_t cd_size = le32(end + 12);
    std::uint64_t cd_offset = le32(end + 16);
    std::uint64_t cd_end = end_offset;

    // Zip64: a locator right before the end record, the Zip64 end record
    // right before the locator.
    if (end_offset >= 20 + 56) {
        std::string locator = file.read_exact(end_offset - 20, 20, "обрезанная запись Zip64");
        if (std::memcmp(locator.data(), "PK\x06\x07", 4) == 0) {
            std::string record = file.read_exact(end_offset - 20 - 56, 56, "обрезанная запись Zip64");
            const auto* r = reinterpret_cast<const unsigned char*>(record.data());
            if (std::memcmp(r, "PK\x06\x06", 4) != 0) damaged("нет конечной записи Zip64");
            cd_size = le64(r + 40);
            cd_offset = le64(r + 48);
            cd_end = end_offset - 20 - 56;
        }
    }
    // Data put before the archive (a self-extractor stub) shifts every offset.
    if (cd_size > cd_end || cd_offset > cd_end - cd_size) damaged("неверное положение центрального каталога");
    const std::uint64_t shift = cd_end - cd_size - cd_offset;
    std::string directory = file.read_exact(cd_offset + shift, static_cast<std::size_t>(cd_size),
                                            "обрезанный центральный каталог");

    std::vector<Member> members;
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
        std::string_view raw_name(directory.data() + pos + 46, name_length);
        // Zip64 extra field: the 64-bit values of the fields that are 0xFFFFFFFF, in order.
        const auto* extra = h + 46 + name_length;
        for (std::size_t e = 0; e + 4 <= extra_length;) {
            std::uint16_t id = le16(extra + e);
            std::size_t length = le16(extra + e + 2);
            if (e + 4 + length > extra_length) break;
            if (id == 0x0001) {
                const unsigned char* v = extra + e + 4;
                std::size_t left = length;
                auto take = [&](std::uint64_t& field) {
                    if (field != MAX32) return;
                    if (left < 8) damaged("неверное поле Zip64");
                    field = le64(v);
                    v += 8;
                    left -= 8;
                };
                take(member.uncompressed_size);
                take(member.compressed_size);
                take(member.header_offset);
            }
            e += 4 + length;
        }
        member.name = decode_member_name(raw_name, (member.flags & FLAG_UTF8) != 0);
        member.header_offset += shift;
        members.push_back(std::move(member));
        pos += record;
    }
    return members;
}

// A one-member ZIP archive presented to libarchive: a synthetic local
// header, the member's bytes read in place from the archive file, and a
// synthetic central directory with its end record.
class MemberStream {
public:
    MemberStream(ArchiveFile& file, const Member& member, std::uint64_t data_offset)
        : file_(file),
          data_offset_(data_offset),
          data_size_(member.compressed_size),
          buffer_(static_cast<std::size_t>(std::clamp<std::uint64_t>(member.compressed_size, 1, READ_CHUNK))) {
        // Keep only the compression option bits (LZMA's end marker among them).
        const std::uint32_t flags = member.flags & 0x0006;
        auto header = [&](std::string& out) {
            put16(out, 20);  // version needed
            put16(out, flags);
            put16(out, member.method);
            put16(out, 0);       // time
            put16(out, 0x0021);  // date: 1980-01-01
            put32(out, member.crc);
            put32(out, static_cast<std::uint32_t>(member.compressed_size));
            put32(out, static_cast<std::uint32_t>(member.uncompressed_size));
            put16(out, 1);  // name length
            put16(out, 0);  // extra length
        };
        prefix_ = "PK\x03\x04";
        header(prefix_);
        prefix_ += 'f';
        suffix_ = "PK\x01\x02";
        put16(suffix_, 20);  // made by: MS-DOS, so no Unix file type applies
        header(suffix_);
        put16(suffix_, 0);  // comment length
        put16(suffix_, 0);  // disk
        put16(suffix_, 0);  // internal attributes
        put32(suffix_, 0);  // external attributes: a plain file
        put32(suffix_, 0);  // local header offset
        suffix_ += 'f';
        const auto directory_size = static_cast<std::uint32_t>(suffix_.size());
        suffix_ += "PK\x05\x06";
        put16(suffix_, 0);
        put16(suffix_, 0);
        put16(suffix_, 1);
        put16(suffix_, 1);
        put32(suffix_, directory_size);
        put32(suffix_, static_cast<std::uint32_t>(prefix_.size() + data_size_));
        put16(suffix_, 0);
        total_ = prefix_.size() + data_size_ + suffix_.size();
    }

    static la_ssize_t read(struct archive* a, void* self, const void** out) {
        return static_cast<MemberStream*>(self)->do_read(a, out);
    }
    static la_int64_t seek(struct archive*, void* self, la_int64_t offset, int whence) {
        auto* stream = static_cast<MemberStream*>(self);
        std::int64_t base = whence == SEEK_SET ? 0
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
        std::uint64_t step = std::min<std::uint64_t>(static_cast<std::uint64_t>(request), stream->total_ - stream->pos_);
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

// The file a member is written to: created, or emptied when it exists.
class OutputFile {
public:
    explicit OutputFile(const fs::path& path) : path_(path) {
#if defined(_WIN32)
        file_ = ::_wfopen(path.c_str(), L"wb");
        if (!file_) throw Error(error_text("Не удалось записать", path, crt_error(errno)));
#else
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) throw Error(system_error_text("Не удалось записать", path, errno));
#endif
    }
    ~OutputFile() {
#if defined(_WIN32)
        if (file_) std::fclose(file_);
#else
        if (fd_ >= 0) ::close(fd_);
#endif
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const void* data, std::size_t size) {
        const auto* p = static_cast<const char*>(data);
#if defined(_WIN32)
        if (std::fwrite(p, 1, size, file_) != size) throw Error(error_text("Не удалось записать", path_, crt_error(errno)));
#else
        while (size > 0) {
            ssize_t written = ::write(fd_, p, size);
            if (written < 0) {
                if (errno == EINTR) continue;
                throw Error(system_error_text("Не удалось записать", path_, errno));
            }
            p += written;
            size -= static_cast<std::size_t>(written);
        }
#endif
    }

    void close() {
#if defined(_WIN32)
        std::FILE* file = file_;
        file_ = nullptr;
        if (std::fclose(file) != 0) throw Error(error_text("Не удалось записать", path_, crt_error(errno)));
#else
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throw Error(system_error_text("Не удалось записать", path_, errno));
#endif
    }

private:
    fs::path path_;
#if defined(_WIN32)
    std::FILE* file_ = nullptr;
#else
    int fd_ = -1;
#endif
};

void make_folders(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw Error(error_text("Не удалось создать папку", folder, error));
}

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

void extract_file(ArchiveFile& file, const Member& member, const fs::path& target) {
    if (member.flags & (FLAG_ENCRYPTED | FLAG_STRONG_ENCRYPTION))
        throw Error("Зашифрованный файл в архиве не поддерживается: " + member.name);
    // Stored, Deflate, bzip2, LZMA.
    if (member.method != 0 && member.method != 8 && member.method != 12 && member.method != 14)
        throw Error("Неподдерживаемый метод сжатия " + std::to_string(member.method) + " в архиве: " + member.name);
    if (member.compressed_size >= MAX32 - 0x10000 || member.uncompressed_size >= MAX32)
        throw Error("Слишком большой файл в архиве: " + member.name);

    std::string local = file.read_exact(member.header_offset, 30, "обрезанный локальный заголовок");
    const auto* h = reinterpret_cast<const unsigned char*>(local.data());
    if (std::memcmp(h, "PK\x03\x04", 4) != 0) damaged("неверная сигнатура локального заголовка");
    const std::uint64_t data_offset = member.header_offset + 30 + le16(h + 26) + le16(h + 28);
    if (data_offset > file.size() || member.compressed_size > file.size() - data_offset)
        damaged("обрезанные данные файла " + member.name);

    MemberStream stream(file, member, data_offset);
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
    OutputFile out(target);
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int rc = archive_read_data_block(a, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        // A CRC-32 or size mismatch comes back as a warning with the last block.
        if (rc != ARCHIVE_OK) {
            if (stream.failure) std::rethrow_exception(stream.failure);
            reader_failed(a, member);
        }
        if (size > 0) out.write(block, size);
    }
    out.close();
}

}  // namespace

void safe_extract(const fs::path& archive, const fs::path& destination, const ExtractProgress& progress,
                  const std::atomic<bool>* cancel) {
    const Platform platform = host_platform();
    make_folders(destination);
    std::error_code error;
    const fs::path canonical = resolve_path(destination, error);
    if (error) throw Error(error_text("Не удалось открыть папку", destination, error));
    const RootedPath root = split_absolute(path_to_utf8(canonical), platform);
    const LinkReader links = host_link_reader();

    ArchiveFile file(archive);
    const std::vector<Member> members = read_central_directory(file);
    const std::size_t total = members.size();
    for (std::size_t index = 0; index < total; ++index) {
        if (cancel && cancel->load()) throw Error("Распаковка отменена");
        const Member& member = members[index];
        if (!member_is_inside(root, member.name, platform, links))
            throw Error("Недопустимый путь в архиве: " + member.name);

        const std::vector<std::string> parts = member_parts(member.name, platform);
        fs::path target = canonical;
        for (const auto& part : parts) target /= path_from_utf8(part);
        if (is_directory_member(member.name)) {
            make_folders(target);
        } else {
            if (parts.empty()) throw Error("Пустое имя файла в архиве");
            make_folders(target.parent_path());
            extract_file(file, member, target);
        }
        if (progress) progress(index + 1, total);
    }
}

}  // namespace lumvale
