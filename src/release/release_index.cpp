/*
 * Writes, parses and builds the text index that places each member of a release archive. Building
 * reads the archive's layout, unpacks it to a scratch folder and hashes the results; formatting
 * turns that into lines; parsing goes the other way and accepts only a strict form before checking
 * the ranges against each other. The parser checks form and consistency, not origin, so the
 * signature over the text has to be verified separately. Digests are raw bytes in memory and
 * hexadecimal in the text.
 */
#include "release/release_index.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/digest.h"
#include "platform/error.h"
#include "platform/platform.h"
#include "platform/tempdir.h"
#include "release/extract.h"
#include "release/signatures.h"

namespace lumvale {
namespace {

[[noreturn]] void invalid(const std::string& detail) { throw Error("Некорректный индекс выпуска: " + detail); }

// The next blank-separated field of `line`; `last` takes the rest.
std::string_view take_field(std::string_view& line, bool last = false) {
    if (last) {
        std::string_view rest = line;
        line = {};
        return rest;
    }
    const std::size_t blank = line.find(' ');
    std::string_view field = line.substr(0, blank);
    line = blank == std::string_view::npos ? std::string_view{} : line.substr(blank + 1);
    return field;
}

std::uint64_t number(std::string_view field, const char* what) {
    // Nineteen digits at most reach 9999999999999999999, below the 64-bit limit of
    // 18446744073709551615, so the sum below cannot overflow. Refusing leading zeros leaves one
    // spelling for each number: "0" passes, "007" does not.
    if (field.empty() || field.size() > 19 || (field.size() > 1 && field[0] == '0')) invalid(what);
    std::uint64_t value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') invalid(what);
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::string digest(std::string_view field, const char* what) {
    // `hex_decode` also takes capital letters and answers bad input with an empty string, so
    // length and alphabet are settled first; the result is then exactly 32 bytes.
    if (field.size() != 64) invalid(what);
    for (const char c : field)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) invalid(what);
    return hex_decode(field);
}

// Keeps the writer from producing a line that the parser would split or refuse. Notes are already
// split at LF when they get here, so for them it catches a CR inside a line.
void check_line(std::string_view text, const char* what) {
    if (text.find_first_of("\r\n") != std::string_view::npos)
        throw Error(std::string("Перевод строки в ") + what + " индекса: " + std::string(text));
}

// Removes a folder of its own making when the scope ends.
struct ScratchFolder {
    std::filesystem::path path;
    ~ScratchFolder() {
        // The error_code form reports a failed removal instead of throwing; an exception leaving a
        // destructor would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

// A linear search by exact name. The pointer refers into `members`, so it holds only while the
// index lives and that vector is not changed.
const IndexMember* ReleaseIndex::find(std::string_view name) const {
    for (const IndexMember& member : members)
        if (member.name == name) return &member;
    return nullptr;
}

// Having the version in the context ties a signature to one release: the index of 1.2 is checked
// under "1.2/patch.index" and does not pass for 1.3.
std::string release_index_context(std::string_view version) { return std::string(version) + "/" + RELEASE_INDEX_NAME; }

// The order of records and fields is the one `parse_release_index` demands. The name stands last
// in its record because it may hold blanks.
std::string format_release_index(const ReleaseIndex& index) {
    std::string text = std::string(RELEASE_INDEX_HEADER) + "\n";
    text += "archive " + std::to_string(index.archive_size) + " " + hex_encode(index.archive_sha256) + "\n";
    text += "directory " + std::to_string(index.directory.begin) + " " + std::to_string(index.directory.end) + " " +
            hex_encode(index.directory_sha256) + "\n";
    for (const IndexMember& member : index.members) {
        check_line(member.name, "имени файла");
        text += "member " + std::to_string(member.range.begin) + " " + std::to_string(member.range.end) + " " +
                std::to_string(member.method) + " " + std::to_string(member.size) + " " + hex_encode(member.sha256) +
                " " + member.name + "\n";
    }
    if (!index.notes.empty()) {
        std::string_view notes = index.notes;
        // Notes "a\r\n\nb\n" become the records "note a", "note" and "note b": a CR before the LF
        // is dropped, an empty line is kept, and a final LF adds no record of its own.
        while (!notes.empty()) {
            const std::size_t end = notes.find('\n');
            std::string_view line = notes.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            check_line(line, "заметках");
            text += line.empty() ? std::string("note\n") : "note " + std::string(line) + "\n";
            notes = end == std::string_view::npos ? std::string_view{} : notes.substr(end + 1);
        }
    }
    return text;
}

// Works in two stages: a pass over the lines that fixes their order and form, then checks that
// need all ranges at once. Nothing is returned until both have passed.
ReleaseIndex parse_release_index(std::string_view text) {
    ReleaseIndex index;
    bool have_archive = false, have_directory = false;
    std::vector<std::string> notes;
    std::set<std::string, std::less<>> names;
    std::size_t line_number = 0;
    // With the last byte known to be LF, the search for a line's end in the loop always succeeds,
    // and `end + 1` never runs past the text. It also refuses a text cut in the middle of a line.
    if (text.empty() || text.back() != '\n') invalid("нет конца последней строки");
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        ++line_number;
        if (line.find('\r') != std::string_view::npos) invalid("символ CR в строке " + std::to_string(line_number));
        if (line_number == 1) {
            if (line != RELEASE_INDEX_HEADER) invalid("неизвестный формат");
            continue;
        }
        const std::string_view kind = take_field(line);
        if (kind == "note") {
            notes.emplace_back(line);
            continue;
        }
        // Notes close the index, so once one was read any other record is refused. Together with
        // the flags this forces the order archive, directory, members, notes.
        if (!notes.empty()) invalid("запись после заметок");
        if (kind == "archive") {
            if (have_archive || have_directory || !index.members.empty()) invalid("повторная запись archive");
            index.archive_size = number(take_field(line), "размер архива");
            index.archive_sha256 = digest(take_field(line, true), "SHA-256 архива");
            have_archive = true;
        } else if (kind == "directory") {
            if (!have_archive || have_directory) invalid("запись directory не на своём месте");
            index.directory.begin = number(take_field(line), "начало каталога");
            index.directory.end = number(take_field(line), "конец каталога");
            index.directory_sha256 = digest(take_field(line, true), "SHA-256 каталога");
            have_directory = true;
        } else if (kind == "member") {
            if (!have_directory) invalid("запись member до каталога");
            IndexMember member;
            member.range.begin = number(take_field(line), "начало файла");
            member.range.end = number(take_field(line), "конец файла");
            const std::uint64_t method = number(take_field(line), "метод сжатия");
            // Tested while still 64 bits wide: narrowed first, 65544 would turn into 8 and pass.
            if (method != 0 && method != 8 && method != 12 && method != 14)
                invalid("метод сжатия " + std::to_string(method));
            member.method = static_cast<std::uint16_t>(method);
            member.size = number(take_field(line), "размер файла");
            member.sha256 = digest(take_field(line), "SHA-256 файла");
            // Takes the whole rest of the line, so a name with blanks stays in one piece.
            member.name = std::string(take_field(line, true));
            if (member.name.empty()) invalid("пустое имя файла");
            if (!names.insert(member.name).second) invalid("файл указан дважды: " + member.name);
            index.members.push_back(std::move(member));
        } else {
            invalid("неизвестная запись в строке " + std::to_string(line_number));
        }
    }
    // A directory record is accepted only after an archive record, so this one flag vouches for
    // both. An index without members is allowed.
    if (line_number == 0 || !have_directory) invalid("нет записей archive и directory");

    // Ranges: every member before the directory, none sharing a byte, the
    // directory running to the archive's end.
    const IndexRange& directory = index.directory;
    // The directory must hold at least one byte and end exactly where the archive does. The
    // members are then measured against its beginning.
    if (directory.begin >= directory.end || directory.end != index.archive_size) invalid("каталог вне архива");
    std::vector<IndexRange> ranges;
    for (const IndexMember& member : index.members) {
        if (member.range.begin >= member.range.end || member.range.end > directory.begin)
            invalid("файл вне архива: " + member.name);
        ranges.push_back(member.range);
    }
    // Sorts a copy, so `members` keeps the order written. Once sorted by beginning, comparing
    // neighbours is enough to find any overlap: [0, 10) and [10, 20) pass, [0, 10) and [9, 20) do
    // not. Gaps between members are allowed.
    std::sort(ranges.begin(), ranges.end(), [](const IndexRange& a, const IndexRange& b) { return a.begin < b.begin; });
    for (std::size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].begin < ranges[i - 1].end) invalid("диапазоны файлов перекрываются");

    for (std::size_t i = 0; i < notes.size(); ++i) index.notes += (i ? "\n" : "") + notes[i];
    return index;
}

// The index of an archive: its layout as the updater reads it, each member
// unpacked by the updater's own extraction and hashed.
ReleaseIndex index_archive(const std::filesystem::path& archive) {
    const ArchiveLayout layout = read_archive_layout(archive);
    // Holds the unpacked files until all are hashed; its destructor removes them even when
    // extraction or hashing throws.
    ScratchFolder scratch{create_temp_dir("lumvale_index_")};
    safe_extract(archive, scratch.path);
    ReleaseIndex index;
    index.archive_size = layout.size;
    index.archive_sha256 = file_sha256(archive);
    index.directory = {layout.directory_begin, layout.size};
    // The directory is hashed as it lies in the archive, from its beginning to the last byte, the
    // same range the index records. The path is opened anew here, so the archive must not change
    // while it is being indexed.
    std::ifstream in(archive, std::ios::binary);
    std::string directory(static_cast<std::size_t>(layout.size - layout.directory_begin), '\0');
    in.seekg(static_cast<std::streamoff>(layout.directory_begin));
    if (!in.read(directory.data(), static_cast<std::streamsize>(directory.size())))
        throw Error("Не удалось прочитать " + path_to_utf8(archive));
    index.directory_sha256 = update_protocol::sha256_bytes(directory);
    for (const ArchiveMemberSpan& span : layout.members) {
        IndexMember member;
        member.name = span.name;
        member.range = {span.begin, span.end};
        member.method = span.method;
        member.size = span.uncompressed_size;
        // A folder entry has no file to hash, so it gets the digest of zero bytes.
        const bool folder = !span.name.empty() && span.name.back() == '/';
        member.sha256 =
            folder ? update_protocol::sha256_bytes("") : file_sha256(scratch.path / path_from_utf8(span.name));
        index.members.push_back(std::move(member));
    }
    return index;
}

}  // namespace lumvale
