// lumvale-release: the publisher's side of the release signatures.
//
//   lumvale-release keygen --key FILE [--domain-tag TAG] [--selftest-message TEXT]
//   lumvale-release sign --key FILE [--domain-tag TAG] --context CONTEXT FILE
//   lumvale-release publish --key FILE [--domain-tag TAG] [--valid-days DAYS]
//                           [--mirror URL]... [--notes FILE] FOLDER
//   lumvale-release program --key FILE [--domain-tag TAG] --platform windows|macos|linux --build N EXECUTABLE FOLDER
//   lumvale-release patcher --key FILE [--domain-tag TAG] --platform win|mac --build N EXECUTABLE FOLDER
//   lumvale-release successor --key FILE --public-key HEX [--domain-tag TAG] FOLDER
//   lumvale-release revoke --key BACKUP-FILE --public-key HEX [--domain-tag TAG] FOLDER
//
// Signatures are made exactly as the updater checks them (the same code).
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/digest.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "release/build_statement.h"
#include "release/key_chain.h"
#include "release/key_set.h"
#include "release/release_index.h"
#include "release/signatures.h"
#include "release/signing.h"
#include "release/versions.h"

namespace {

using namespace lumvale;
namespace fs = std::filesystem;

// Goes to standard output when help is asked for and to standard error after a UsageError. Option
// names and defaults are repeated here by hand, such as the 30 days of Arguments::valid_days, so a
// change in parse or Arguments needs one here too.
constexpr char USAGE[] =
    "usage:\n"
    "  lumvale-release keygen --key FILE [--backup-key FILE] [--domain-tag TAG] [--selftest-message TEXT]\n"
    "      Creates a new release key set: writes the private key to FILE (mode 0600),\n"
    "      with --backup-key a backup key too, and prints the CMake cache variables\n"
    "      of the matching build.\n"
    "  lumvale-release sign --key FILE [--domain-tag TAG] --context CONTEXT FILE\n"
    "      Writes FILE.sig, the signature of FILE under CONTEXT.\n"
    "  lumvale-release publish --key FILE [--domain-tag TAG] [--valid-days DAYS]\n"
    "                          [--mirror URL]... [--notes FILE] FOLDER\n"
    "      Checks FOLDER/versions, stamps it with a serial number higher than the\n"
    "      one it had and an expiry DAYS days from now (default 30), names each\n"
    "      --mirror (the base URL of another server with a copy of FOLDER, tried in\n"
    "      the order given when the main server fails; the mirrors of the list\n"
    "      before are dropped), and signs it and every FOLDER/<version>/patch.zip.\n"
    "      Beside each archive it writes and signs patch.index, where each member\n"
    "      lies and what it holds; the newest version's index carries the release\n"
    "      notes of FILE (UTF-8, in Russian), other indexes keep the notes they had\n"
    "      for the same archive.\n"
    "  lumvale-release program --key FILE [--domain-tag TAG] --platform windows|macos|linux --build N\n"
    "                          EXECUTABLE FOLDER\n"
    "  lumvale-release patcher --key FILE [--domain-tag TAG] --platform win|mac --build N EXECUTABLE FOLDER\n"
    "      Publishes a build of the program (of the patcher): copies EXECUTABLE to\n"
    "      FOLDER/program/<platform>/<N>/ (FOLDER/patcher/...) and writes its signed\n"
    "      statement (build number, size, SHA-256) beside: .../<platform>/build.txt.\n"
    "  lumvale-release successor --key FILE --public-key HEX [--domain-tag TAG] FOLDER\n"
    "      Adds to FOLDER/keys the statement, signed by the key in FILE, that the\n"
    "      key HEX takes over from it.\n"
    "  lumvale-release revoke --key BACKUP-FILE --public-key HEX [--domain-tag TAG] FOLDER\n"
    "      Adds to FOLDER/keys the revocation of the key HEX, signed by the backup key.\n"
    "The domain tag and the self-test message default to this build's.\n";

// A mistake in the command line, as opposed to a failure while working. main answers it with the
// usage text and exit code 2, other exceptions with their message alone and exit code 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One set of fields serves all commands. parse fills in whatever was given, and each command
// checks the fields it needs and ignores the rest, so "sign" with --mirror is accepted without
// effect. Unless help is set, key has a value once parse returns, and the commands dereference it
// without checking.
struct Arguments {
    std::string command;
    std::optional<fs::path> key;
    std::optional<fs::path> backup_key;
    // The 32 bytes decoded from the 64 hex digits of --public-key, already accepted by usable_key.
    std::optional<std::string> public_key;  // raw
    std::string domain_tag = build::DOMAIN_TAG;
    std::string selftest_message = build::SELFTEST_MESSAGE;
    std::optional<std::string> context;
    long valid_days = 30;
    std::optional<std::string> platform;
    // Kept as text here; publish_build turns it into a number and refuses zero.
    std::optional<std::string> build_number;
    std::vector<std::string> mirrors;
    std::optional<fs::path> notes;
    std::vector<std::string> positional;
    bool help = false;  // --help or -h: the usage, nothing else
};

bool is_help(const std::string& arg) { return arg == "--help" || arg == "-h"; }

// Reads the command first, then options and file arguments in any order. Help returns as soon as
// it is met, before the check for --key, so "sign --help" works without a key. How many file
// arguments are right is left to each command.
Arguments parse(int argc, char** argv) {
    if (argc < 2) throw UsageError("no command given");
    Arguments args;
    args.command = argv[1];
    if (is_help(args.command)) {
        args.help = true;
        return args;
    }
    if (args.command != "keygen" && args.command != "sign" && args.command != "publish" && args.command != "program" &&
        args.command != "patcher" && args.command != "successor" && args.command != "revoke")
        throw UsageError("unknown command " + args.command);
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves i on to the value, so the loop does not see it again as an argument. The value is
        // taken as it stands even if it looks like an option: "--key --help" names a key file
        // called "--help".
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError(arg + " needs a value");
            return argv[++i];
        };
        if (is_help(arg)) {
            args.help = true;
            return args;
        }
        if (arg == "--key") {
            args.key = path_from_utf8(value());
        } else if (arg == "--backup-key") {
            args.backup_key = path_from_utf8(value());
        } else if (arg == "--public-key") {
            const std::string hex = value();
            // Only text of exactly 64 characters is decoded. Any other length becomes an empty
            // string and is left for usable_key to turn down.
            const std::string raw = hex.size() == 64 ? hex_decode(hex) : std::string();
            if (!update_guard::usable_key(raw))
                throw UsageError("--public-key needs an Ed25519 public key, 64 hex digits");
            args.public_key = raw;
        } else if (arg == "--domain-tag") {
            args.domain_tag = value();
        } else if (arg == "--selftest-message") {
            args.selftest_message = value();
        } else if (arg == "--notes") {
            args.notes = path_from_utf8(value());
        } else if (arg == "--context") {
            args.context = value();
        } else if (arg == "--platform") {
            args.platform = value();
        } else if (arg == "--build") {
            args.build_number = value();
        } else if (arg == "--valid-days") {
            const std::string days = value();
            // At most five digits, so std::stol below cannot run out of range; the largest value
            // is 99999. Signs, spaces and fractions fail the digit test, and "0" fails the check
            // for at least one day. std::stol runs only on text that passed the digit test.
            bool digits = !days.empty() && days.size() <= 5;
            for (const char c : days) digits = digits && c >= '0' && c <= '9';
            if (!digits || std::stol(days) < 1) throw UsageError("--valid-days needs a whole number of days from 1");
            args.valid_days = std::stol(days);
        } else if (arg == "--mirror") {
            const std::string url = value();
            if (!is_mirror_url(url)) throw UsageError("--mirror needs an http or https URL with a host: " + url);
            // Repeats and order are kept here; publish deals with duplicates.
            args.mirrors.push_back(url);
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" is not an option and falls through to the file arguments. A file whose
            // name begins with "-" has to be given with a path, such as "./-name".
            throw UsageError("unknown option " + arg);
        } else {
            args.positional.push_back(arg);
        }
    }
    if (!args.key) throw UsageError("--key FILE is required");
    return args;
}

// Same rules as the build settings: printable ASCII, no quotes or backslashes.
void check_ascii(const std::string& name, const std::string& value, std::size_t size) {
    // The length is counted in bytes. Bytes of non-ASCII UTF-8 letters fall outside the range from
    // space to "~", so such text is refused whatever its length.
    bool ok = value.size() == size;
    for (const char c : value) ok = ok && c >= ' ' && c <= '~' && c != '"' && c != '\\';
    if (!ok) {
        throw UsageError(name + " must be " + std::to_string(size) +
                         " printable ASCII characters without quotes or backslashes");
    }
}

// Quotes a value for a POSIX shell, so the printed settings can be pasted into a command. Plain
// words stay as they are, empty text becomes '' and a single quote closes the string, is escaped
// and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    bool plain = !text.empty();
    for (const char c : text) {
        // The cast is needed because std::isalnum is undefined for negative values, which a plain
        // char can hold for bytes above 127.
        plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '/');
    }
    if (plain) return text;
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Binary mode keeps line breaks as they are on disk, which matters because signatures and hashes
// cover exact bytes. An empty file gives an empty string; only a file that cannot be opened
// throws.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("Не удалось открыть файл " + path_to_utf8(path));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Only a note, so work with another key set goes on. Key and domain tag must both match, since
// signatures are made under the tag as well as the key. It goes to standard error to keep standard
// output for results.
void warn_if_foreign_key(const signing::SigningKey& key, const std::string& domain_tag) {
    if (hex_encode(key.public_key()) != std::string(build::RELEASE_KEY_HEX) ||
        domain_tag != std::string(build::DOMAIN_TAG)) {
        std::cerr << "note: this key set is not the one this build of the updater carries\n";
    }
}

// The notes an existing index of this very archive carries, else none.
std::string kept_notes(const fs::path& index_file, const std::string& archive_sha256) {
    // A missing index gives empty notes, and so does one that cannot be read or parsed, since
    // publish writes a new one anyway. The hash comparison keeps old notes from passing to an
    // archive that has been replaced.
    if (!fs::is_regular_file(index_file)) return {};
    try {
        const ReleaseIndex old = parse_release_index(read_bytes(index_file));
        return old.archive_sha256 == archive_sha256 ? old.notes : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

// Generates and checks everything in memory first and writes the key files last, so a bad tag, a
// failed self-test or an existing backup file stops the command before either file is written.
int keygen(const Arguments& args) {
    if (!args.positional.empty()) throw UsageError("keygen takes no file arguments");
    check_ascii("the domain tag", args.domain_tag, 17);
    check_ascii("the self-test message", args.selftest_message, 25);
    const auto key = signing::SigningKey::generate();
    const std::string public_key = key.public_key();
    // The self-test signature covers the plain SHA-256 of the message, without the context and
    // domain tag that signed_digest adds for published files.
    const std::string selftest_signature = key.sign(update_protocol::sha256_bytes(args.selftest_message));
    // The set must pass the updater's own check before anyone builds with it.
    update_guard::check_key_set(hex_encode(public_key), args.selftest_message, hex_encode(selftest_signature));
    std::optional<signing::SigningKey> backup;
    if (args.backup_key) {
        // The paths are compared as well because, when both options name one new file, the
        // existence test finds nothing and the two keys would be meant for the same place.
        if (fs::exists(*args.backup_key) || *args.backup_key == *args.key)
            throw Error("Файл ключа уже существует: " + path_to_utf8(*args.backup_key));
        backup = signing::SigningKey::generate();
    }
    signing::write_private_key_file(key, *args.key);
    if (backup) signing::write_private_key_file(*backup, *args.backup_key);

    std::cerr << "private key written to " << path_to_utf8(*args.key) << " (keep it secret; it signs every release)\n"
              << "configure the updater's build with:\n";
    // Only the CMake settings go to standard output, while the advice around them goes to standard
    // error. Redirecting standard output therefore gives just the settings.
    std::cout << "-DLUMVALE_RELEASE_KEY=" << hex_encode(public_key) << "\n"
              << "-DLUMVALE_DOMAIN_TAG=" << shell_quote(args.domain_tag) << "\n"
              << "-DLUMVALE_SELFTEST_MESSAGE=" << shell_quote(args.selftest_message) << "\n"
              << "-DLUMVALE_SELFTEST_SIGNATURE=" << hex_encode(selftest_signature) << "\n";
    if (backup) {
        std::cerr << "backup key written to " << path_to_utf8(*args.backup_key)
                  << " (keep it apart from the release key; it revokes keys and names successors)\n";
        std::cout << "-DLUMVALE_BACKUP_KEY=" << hex_encode(backup->public_key()) << "\n";
    }
    return 0;
}

// Signs one file under a context given by hand. The context and domain tag go into the signature,
// so whoever checks it must use the same two values.
int sign(const Arguments& args) {
    if (!args.context) throw UsageError("sign needs --context CONTEXT");
    if (args.positional.size() != 1) throw UsageError("sign takes exactly one FILE");
    const auto key = signing::SigningKey::load(*args.key);
    warn_if_foreign_key(key, args.domain_tag);
    const fs::path file = path_from_utf8(args.positional[0]);
    if (!fs::is_regular_file(file)) throw Error("Нет файла " + path_to_utf8(file));
    // Returns the path of the signature file, which is printed as the command's only result on
    // standard output.
    const fs::path written = signing::write_signature_file(key, file, *args.context, args.domain_tag);
    std::cout << path_to_utf8(written) << "\n";
    return 0;
}

// Works in three stages: build and check the new list and the indexes in memory, write them, then
// sign the files on disk. A missing archive or a bad list is therefore reported before anything in
// the folder has changed.
int publish(const Arguments& args) {
    if (args.positional.size() != 1) throw UsageError("publish takes exactly one FOLDER");
    const auto key = signing::SigningKey::load(*args.key);
    warn_if_foreign_key(key, args.domain_tag);
    const fs::path folder = path_from_utf8(args.positional[0]);
    const fs::path versions_file = folder / "versions";

    // Exactly the checks the updater makes after verifying the list.
    const std::string given = update_protocol::decode_utf8(read_bytes(versions_file), path_to_utf8(versions_file));
    // Taken from the list as given and compared later with what the stamped text parses to, so
    // that stamping cannot alter the versions.
    const std::vector<std::string> versions = parse_versions(given);
    const ListStamp previous = parse_list_stamp(given);

    // A serial above the one the list had, and above the time too: a list
    // whose stamp got lost still goes past every serial published before.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The lower bound of 1 keeps a clock set before 1970 from turning a negative time into a huge
    // unsigned serial.
    std::uint64_t serial = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 1));
    // With the time at 1000, an earlier serial of 900 gives 1000 and one of 1500 gives 1501, so
    // the serial rises even when the clock has gone back.
    if (previous.serial) serial = std::max(serial, *previous.serial + 1);
    std::string mirror_lines;
    for (const std::string& mirror : args.mirrors) {
        // Each mirror gets its own "# key URL" line in the list, in the order given on the command
        // line.
        mirror_lines += "# " + std::string(LIST_MIRROR_KEY) + " " + mirror + "\n";
        // An updater takes a plain http mirror only from a plain http server.
        if (mirror.compare(0, 8, "https://") != 0)
            std::cerr << "note: " << mirror << " is not https; updaters use it only for an http main server\n";
    }
    // The new stamp and mirror lines go on top of the list with its old stamp stripped, so
    // publishing again replaces them instead of piling them up. The days are turned into seconds,
    // so the default of 30 adds 2592000.
    const std::string text = "# " + std::string(LIST_SERIAL_KEY) + " " + std::to_string(serial) + "\n# " +
                             LIST_EXPIRES_KEY + " " + format_list_time(now + args.valid_days * 86400) + "\n" +
                             mirror_lines + strip_list_stamp(given);
    // Drops repeats but keeps the first place of each mirror: A, B, A becomes A, B. This is the
    // list that parsing the finished text has to give back.
    std::vector<std::string> unique_mirrors;
    for (const std::string& mirror : args.mirrors)
        if (std::find(unique_mirrors.begin(), unique_mirrors.end(), mirror) == unique_mirrors.end())
            unique_mirrors.push_back(mirror);
    // Reads the new text back as a client would. Serial, versions and mirrors must all come out as
    // intended, so a mirror left over from the old list would also stop the command here.
    if (parse_list_stamp(text).serial != serial || parse_versions(text) != versions ||
        parse_list_mirrors(text) != unique_mirrors)
        throw Error("Не удалось записать номер списка версий");

    std::string notes;
    if (args.notes) {
        // Line breaks at the end of the notes file are dropped; those inside the text stay.
        notes = update_protocol::decode_utf8(read_bytes(*args.notes), path_to_utf8(*args.notes));
        while (!notes.empty() && (notes.back() == '\n' || notes.back() == '\r')) notes.pop_back();
    }

    // Every archive must be there, and index, before anything is signed.
    std::vector<std::pair<fs::path, std::string>> to_sign = {{versions_file, VERSIONS_CONTEXT}};
    // The index texts wait in memory until the loop has passed every version, so a later missing
    // archive does not leave earlier indexes rewritten.
    std::vector<std::pair<fs::path, std::string>> indexes;
    for (const auto& version : versions) {
        const fs::path archive = folder / path_from_utf8(version) / "patch.zip";
        if (!fs::is_regular_file(archive)) throw Error("Нет файла " + path_to_utf8(archive));
        // The version is part of the context, for example "1.2/patch.zip", so the signature of one
        // version's archive does not verify as that of another.
        to_sign.emplace_back(archive, version + "/patch.zip");
        const fs::path index_file = folder / path_from_utf8(version) / RELEASE_INDEX_NAME;
        ReleaseIndex index = index_archive(archive);
        // The new notes go only to the last version in the list, and only when --notes was given.
        // Every other index, and the last one without --notes, keeps its old notes if the archive
        // is unchanged. An empty notes file counts as given and clears the notes of the last
        // version.
        index.notes = version == versions.back() && args.notes ? notes : kept_notes(index_file, index.archive_sha256);
        const std::string index_text = format_release_index(index);
        // What a client will read back.
        if (format_release_index(parse_release_index(index_text)) != index_text)
            throw Error("Не удалось записать индекс " + path_to_utf8(index_file));
        indexes.emplace_back(index_file, index_text);
        to_sign.emplace_back(index_file, release_index_context(version));
    }

    // These writes must come before the signing loop, which takes its hashes from the files on
    // disk. Signing first would cover the old list and the old indexes.
    write_file_atomically(versions_file, text);
    for (const auto& [index_file, index_text] : indexes) write_file_atomically(index_file, index_text);
    std::cout << path_to_utf8(versions_file) << "  [serial " << serial << ", " << unique_mirrors.size()
              << " mirror(s)]\n";

    // Used to check each signature right after it is written, so a signature that does not verify
    // stops the command at that file.
    const std::string public_key = key.public_key();
    for (const auto& [file, context] : to_sign) {
        const fs::path written = signing::write_signature_file(key, file, context, args.domain_tag);
        // Read back and check as a client would (under this key set).
        update_guard::verify_with_key(public_key,
                                      update_protocol::signed_digest(context, file_sha256(file), args.domain_tag),
                                      read_bytes(written));
        std::cout << path_to_utf8(written) << "  [" << context << "]\n";
    }
    return 0;
}

// Serves both "program" and "patcher"; the kind decides the platform names, the folder and the
// signature context. The executable is copied first, then its signature and statement are written,
// so a client following the statement finds the file already in place.
int publish_build(const Arguments& args, BuildKind kind) {
    // The two kinds name their platforms differently: "windows" is for the program and "win" for
    // the patcher.
    const char* platforms = kind == BuildKind::Program ? "windows|macos|linux" : "win|mac";
    if (!args.platform || !build_platform_valid(kind, *args.platform))
        throw UsageError(args.command + " needs --platform " + platforms);
    // Zero stands for a missing number too, so the next line handles both cases with one message.
    const std::uint64_t number = args.build_number ? parse_build_number(*args.build_number) : 0;
    if (number == 0) throw UsageError(args.command + " needs --build N, a whole number from 1");
    if (args.positional.size() != 2) throw UsageError(args.command + " takes EXECUTABLE and FOLDER");
    const auto key = signing::SigningKey::load(*args.key);
    warn_if_foreign_key(key, args.domain_tag);
    const fs::path executable = path_from_utf8(args.positional[0]);
    const fs::path folder = path_from_utf8(args.positional[1]);
    if (!fs::is_regular_file(executable)) throw Error("Нет файла " + path_to_utf8(executable));
    if (!fs::is_directory(folder)) throw Error("Нет папки " + path_to_utf8(folder));

    BuildStatement statement;
    statement.kind = kind;
    statement.platform = *args.platform;
    statement.build = number;
    // Only the last part of the path is published. It becomes part of the published path, which is
    // why only plain names are accepted.
    statement.file = path_to_utf8(executable.filename());
    if (!plain_build_file_name(statement.file))
        throw UsageError("the executable's name may hold only letters, digits, '.', '-' and '_'");
    const fs::path statement_file = folder / path_from_utf8(build_statement_path(kind, statement.platform));
    if (fs::is_regular_file(statement_file)) {
        // The published statement may only go up (a client never goes down).
        const BuildStatement previous = parse_build_statement(read_bytes(statement_file), kind);
        // Equal numbers are refused too: after build 7, another 7 is turned down and 8 is
        // accepted.
        if (previous.build >= number)
            throw Error("Сборка " + std::to_string(previous.build) +
                        " уже опубликована; номер новой должен быть больше");
    }

    // The path contains the build number, so a new build goes into a folder of its own beside the
    // earlier ones.
    const fs::path published = folder / path_from_utf8(build_file_path(statement));
    fs::create_directories(published.parent_path());
    copy_file_atomically(executable, published);
    // Size and hash are taken from the published copy, not from the source, so the statement
    // describes the bytes a client will download even if the source changes meanwhile.
    statement.size = fs::file_size(published);
    statement.sha256 = file_sha256(published);
    // This comes after the copy, so a refused file remains in its build folder, but no statement
    // is written for it.
    if (statement.size == 0 || statement.size > BUILD_SIZE_LIMIT)
        throw Error("Недопустимый размер " + path_to_utf8(executable));
    const std::string text = format_build_statement(statement);
    // The text is what gets signed and read by clients, so it must parse back to exactly the same
    // statement before it is used.
    if (parse_build_statement(text, kind) != statement) throw Error("Не удалось записать описание сборки");

    // The signature first, then the statement: a client that reads the new
    // statement with the old signature refuses it and asks again later.
    const std::string context = build_statement_context(kind, statement.platform);
    // Signs the hash of the text in memory, because the statement file is written only after its
    // signature.
    const std::string signature =
        key.sign(update_protocol::signed_digest(context, update_protocol::sha256_bytes(text), args.domain_tag));
    update_guard::verify_with_key(
        key.public_key(), update_protocol::signed_digest(context, update_protocol::sha256_bytes(text), args.domain_tag),
        signature);
    // concat adds the suffix to the file name itself, next to the statement, whereas "/" would
    // make a folder of it. It changes the path in place, hence the temporary copy.
    write_file_atomically(fs::path(statement_file).concat(SIGNATURE_SUFFIX), signature);
    write_file_atomically(statement_file, text);
    std::cout << path_to_utf8(published) << "\n"
              << path_to_utf8(statement_file) << "  [" << context << ", build " << number << "]\n";
    return 0;
}

// Adds a statement to FOLDER/keys, keeping what the file had; the new line
// is checked as the updater checks it before anything is written.
int add_statement(const Arguments& args, KeyStatement::Kind kind) {
    if (args.positional.size() != 1) throw UsageError(args.command + " takes exactly one FOLDER");
    if (!args.public_key) throw UsageError(args.command + " needs --public-key HEX");
    const auto key = signing::SigningKey::load(*args.key);
    const std::string signer = key.public_key();
    if (kind == KeyStatement::Kind::Successor && *args.public_key == signer)
        throw UsageError("a key cannot be its own successor");
    // A revocation is expected from the backup key and a successor statement is compared with the
    // release key, so each kind has its own note. Neither note stops the command.
    if (kind == KeyStatement::Kind::Revocation && hex_encode(signer) != std::string(build::BACKUP_KEY_HEX))
        std::cerr << "note: this key is not the backup key this build of the updater carries\n";
    if (kind == KeyStatement::Kind::Successor) warn_if_foreign_key(key, args.domain_tag);
    const KeyStatement statement = signing::sign_key_statement(key, kind, *args.public_key, args.domain_tag);
    const std::string line = statement_line(statement);
    const auto parsed = parse_key_statements(line);
    // The line must parse back as exactly one statement equal to the one signed, or clients would
    // read something else from the file.
    if (parsed.size() != 1 || !(parsed[0] == statement)) throw Error("Не удалось записать заявление о ключе");
    update_guard::verify_with_key(
        signer,
        update_protocol::signed_digest(statement_context(statement),
                                       update_protocol::sha256_bytes(statement_text(statement)), args.domain_tag),
        statement.signature);

    const fs::path folder = path_from_utf8(args.positional[0]);
    if (!fs::is_directory(folder)) throw Error("Нет папки " + path_to_utf8(folder));
    const fs::path file = folder / KEYS_FILE_NAME;
    std::string text = fs::exists(file) ? read_bytes(file) : std::string();
    // Parsed before the new line is added, so it holds only what was in the file; a missing file
    // counts as empty.
    const auto known = parse_key_statements(text);
    // A statement already in the file is not added again, so repeating the command leaves the file
    // as it was and still prints the result.
    if (std::find(known.begin(), known.end(), statement) == known.end()) {
        // Without this, a file lacking a final line break would get the new statement glued to its
        // last line.
        if (!text.empty() && text.back() != '\n') text += '\n';
        text += line + "\n";
        // Both limits are tested with the new statement counted in, and before the write, so a
        // file that would grow too large stays as it was.
        if (text.size() > KEYS_FILE_LIMIT || known.size() + 1 > KEY_STATEMENT_LIMIT)
            throw Error("Файл ключей слишком велик: " + path_to_utf8(file));
        write_file_atomically(file, text);
    }
    // What this build of the updater would make of it.
    std::vector<KeyStatement> all = known;
    // When the statement was already known it now appears twice, which does not matter to the
    // search below.
    all.push_back(statement);
    const TrustedKeys trusted = trust_keys(
        all, KeyRoots{hex_decode(build::RELEASE_KEY_HEX), hex_decode(build::BACKUP_KEY_HEX), args.domain_tag});
    // The file is already written at this point. A statement that does not lead back to this
    // build's keys only gets a note and the exit code is still 0, since the folder may serve
    // builds with another key set.
    if (std::find(trusted.verified.begin(), trusted.verified.end(), statement) == trusted.verified.end())
        std::cerr << "note: this statement does not chain back to the keys this build of the updater carries\n";
    std::cout << path_to_utf8(file) << "  [" << statement_text(statement) << "]\n";
    return 0;
}

}  // namespace

// Returns 0 on success or help, 2 for a wrong command line and 1 for any other standard exception.
// UsageError has to be caught first, because it derives from std::exception and the second handler
// would take it too.
int main(int argc, char** argv) {
    try {
        const Arguments args = parse(argc, argv);
        if (args.help) {
            std::cout << USAGE;
            return 0;
        }
        // These names repeat the list in parse. A command added there but not here would reach the
        // throw at the end, so both places have to change together.
        if (args.command == "keygen") return keygen(args);
        if (args.command == "sign") return sign(args);
        if (args.command == "publish") return publish(args);
        if (args.command == "program") return publish_build(args, BuildKind::Program);
        if (args.command == "patcher") return publish_build(args, BuildKind::Patcher);
        if (args.command == "successor") return add_statement(args, KeyStatement::Kind::Successor);
        if (args.command == "revoke") return add_statement(args, KeyStatement::Kind::Revocation);
        throw UsageError("unknown command " + args.command);
    } catch (const UsageError& error) {
        std::cerr << "lumvale-release: " << error.what() << "\n" << USAGE;
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "lumvale-release: " << error.what() << "\n";
        return 1;
    }
}
