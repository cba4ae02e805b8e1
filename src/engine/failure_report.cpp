/*
 * Sorts a caught exception by its dynamic type and builds the report the player reads.
 * describe_failure tries the types in a fixed order and the first match returns: transfer errors
 * go to transfer_report, errors that carry a system code go to file_report, and the remaining
 * cases are filled in place. Whatever matches nothing ends in a general report made from the
 * exception's own text. The helpers share no state, and each report is built from scratch.
 * failure_text then flattens a finished report for logs.
 */
#include "engine/failure_report.h"

#include <filesystem>
#include <system_error>

#include "platform/error.h"
#include "release/http.h"
#include "release/offline_archive.h"
#include "release/signatures.h"

namespace lumvale {
namespace {

// Starts in lower case and has no full stop because it is spliced into the middle of sentences;
// each user adds the punctuation that follows it. The integrity report words its own capitalised
// variant instead.
constexpr char RETRY_ADVICE[] = "нажмите «Повторить»";
constexpr char REPORT_ADVICE[] = "Если ошибка повторяется, сообщите команде Lumvale и приложите журнал ошибок.";

// Fills a report by the cause of the transfer's end. The technical text goes to the details for
// every cause, and retrying is allowed unless a case turns it off. The switch has no default, so a
// cause added without a case here would give a report with details and a retry but with an empty
// reason and advice.
FailureReport transfer_report(const TransferError& error) {
    FailureReport report;
    report.details = error.what();
    report.can_retry = true;
    // Built before the switch because both proxy cases begin their sentence with it. With an empty
    // proxy() the sentence still reads correctly, just without a name: "Прокси-сервер недоступен:
    // ...".
    const std::string proxy = error.proxy().empty() ? "Прокси-сервер" : "Прокси-сервер " + error.proxy();
    switch (error.cause()) {
        case TransferCause::NoConnection:
            report.reason = "Нет соединения с сервером обновлений.";
            report.advice = std::string("Проверьте подключение к интернету и ") + RETRY_ADVICE + ".";
            break;
        case TransferCause::Timeout:
            report.reason = "Сервер обновлений не ответил вовремя.";
            report.advice = std::string("Проверьте подключение к интернету и ") + RETRY_ADVICE + ".";
            break;
        case TransferCause::ConnectionCut:
            report.reason = "Соединение с сервером обновлений прервалось.";
            // The advice goes on after a colon, so this case adds no full stop after the retry
            // phrase; the sentence ends with its own.
            report.advice = std::string("Проверьте подключение к интернету и ") + RETRY_ADVICE +
                            ": загрузка продолжится с места обрыва.";
            break;
        case TransferCause::ServerBusy:
            report.reason = "Сервер обновлений сейчас перегружен или временно недоступен.";
            report.advice = std::string("Подождите несколько минут и ") + RETRY_ADVICE + ".";
            break;
        case TransferCause::NotFound:
            report.reason = "Выпуск перевода не найден на сервере обновлений.";
            report.advice = std::string("Возможно, он ещё публикуется: попробуйте позже. ") + REPORT_ADVICE;
            // NotFound, HttpStatus and Other clear the flag. Their advice is to come back later or
            // to report the error, and none of them mentions the retry button, so flag and advice
            // have to change together.
            report.can_retry = false;
            break;
        case TransferCause::HttpStatus:
            report.reason = "Сервер обновлений ответил ошибкой.";
            report.advice = std::string("Попробуйте позже. ") + REPORT_ADVICE;
            report.can_retry = false;
            break;
        case TransferCause::Certificate:
            report.reason = "Сертификат сервера обновлений не принят: защищённое соединение не установлено.";
            report.advice = std::string(
                                "Проверьте дату и время на компьютере (антивирус или сеть могут подменять "
                                "сертификаты) и ") +
                            RETRY_ADVICE + ".";
            break;
        case TransferCause::Disk:
            report.reason = "Не удалось записать загружаемый файл на диск.";
            report.advice = std::string("Проверьте, что на диске есть свободное место, и ") + RETRY_ADVICE + ".";
            break;
        case TransferCause::ProxyUnreachable:
            report.reason = proxy + " недоступен: запрос не дошёл до сервера обновлений.";
            report.advice =
                std::string("Проверьте настройки прокси в системе и подключение к нему, затем ") + RETRY_ADVICE + ".";
            break;
        case TransferCause::ProxyRefused:
            report.reason = proxy + " не пропустил запрос к серверу обновлений.";
            report.advice =
                std::string("Проверьте настройки прокси, имя пользователя и пароль, затем ") + RETRY_ADVICE + ".";
            break;
        case TransferCause::Other:
            report.reason = "Сервер обновлений прислал неожиданный ответ.";
            report.advice = std::string("Попробуйте позже. ") + REPORT_ADVICE;
            report.can_retry = false;
            break;
    }
    return report;
}

// Sorts a file error into no space, no rights, file in use or anything else. The first two are
// recognised by the portable condition or by the Russian text of the code, the third by text
// alone. The literals must equal what error_code_text returns, character for character: a wording
// changed on one side only would send those failures to the general branch.
FailureReport file_report(const std::error_code& code, const std::string& details) {
    FailureReport report;
    report.details = details;
    report.can_retry = true;
    // Maps the system's own code to a portable one where its category knows a mapping, so the same
    // std::errc comparisons work across platforms. Codes without a mapping keep their own
    // category, match no std::errc value, and are left to the text comparisons.
    const std::error_condition condition = code.default_error_condition();
    const std::string text = error_code_text(code);
    if (condition == std::errc::no_space_on_device || text == "на диске нет места") {
        report.reason = "На диске не хватает места.";
        report.advice = std::string("Освободите место на диске и ") + RETRY_ADVICE + ".";
    } else if (condition == std::errc::permission_denied || condition == std::errc::operation_not_permitted ||
               condition == std::errc::read_only_file_system || text == "нет доступа" ||
               text == "нет доступа к файлу" || text == "диск защищён от записи") {
        report.reason = "Нет прав на запись в папку игры или во временную папку.";
        report.advice = std::string("Закройте игру и программы, которые могут держать её файлы, и ") + RETRY_ADVICE +
                        ". Если не поможет, запустите обновление от имени администратора.";
    } else if (text == "файл занят другой программой") {
        report.reason = "Файл игры занят другой программой.";
        report.advice =
            std::string("Закройте игру и программы, которые могут держать её файлы, и ") + RETRY_ADVICE + ".";
    } else {
        report.reason = "Не удалось выполнить действие с файлами.";
        report.advice = std::string("Проверьте, что папка игры доступна, и ") + RETRY_ADVICE + ". " + REPORT_ADVICE;
    }
    return report;
}

}  // namespace

// Takes the exception by base reference and relies on dynamic_cast, so it must be given the caught
// object itself: a copy sliced to std::exception would match no branch and end in the general
// report.
FailureReport describe_failure(const std::exception& error) {
    if (const auto* transfer = dynamic_cast<const TransferError*>(&error)) return transfer_report(*transfer);
    if (dynamic_cast<const ArchiveRefused*>(&error)) {
        // The player's own file: the same file again changes nothing.
        FailureReport report;
        report.reason = "Архив с диска не принят.";
        report.details = error.what();
        report.advice =
            "Выберите архив этой версии вместе с его файлом подписи .sig («Выбрать файл…») или "
            "закройте окно и скачайте обновление, когда появится соединение.";
        report.can_retry = false;
        return report;
    }
    // Both kinds of failed check share one report. Retrying stays on because, as the advice says,
    // it fetches the data anew, unlike a refused archive from the disk, where the same file would
    // be read again.
    if (dynamic_cast<const IntegrityError*>(&error) || dynamic_cast<const SignatureError*>(&error)) {
        FailureReport report;
        report.reason =
            "Загрузка отклонена: полученные с сервера данные не прошли проверку подлинности. "
            "Ничего не установлено.";
        report.advice = std::string("Нажмите «Повторить», чтобы загрузить их заново. ") + REPORT_ADVICE;
        report.details = error.what();  // the guard's own words, unchanged
        report.can_retry = true;
        return report;
    }
    // filesystem_error derives from system_error, so this test has to stand before the next one to
    // be reached at all. Both pass the code for sorting and the full text for the details.
    if (const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&error))
        return file_report(fs_error->code(), error_text(error));
    if (const auto* system = dynamic_cast<const std::system_error*>(&error))
        return file_report(system->code(), error_text(error));
    FailureReport report;
    const std::string text = error_text(error);
    report.can_retry = true;
    // rfind with position 0 can match only at the very start, which makes it a prefix test. The
    // prefix is the opening of the message that require_free_space fails with, so "Недостаточно
    // места на диске C: ..." gets the disk space advice. Rewording that message means changing
    // this literal too.
    if (text.rfind("Недостаточно места на диске", 0) == 0) {
        report.reason = "На диске не хватает места.";
        report.details = text;
        report.advice = std::string("Освободите место на диске и ") + RETRY_ADVICE + ".";
        return report;
    }
    // The program's own message is a Russian sentence already: it stands
    // alone, as the details.
    report.details = text;
    report.advice = std::string("Исправьте причину, если она понятна, и ") + RETRY_ADVICE + ". " + REPORT_ADVICE;
    return report;
}

// Joins the parts that are not empty with single line breaks, so there is no blank line and no
// break at either end. A report with no reason, details "A" and advice "B" gives "A", a break,
// then "B"; a wholly empty report gives an empty string.
std::string failure_text(const FailureReport& report) {
    std::string text;
    // The list holds pointers so that the strings are not copied; its order is the order of the
    // text.
    for (const std::string* part : {&report.reason, &report.details, &report.advice}) {
        if (part->empty()) continue;
        if (!text.empty()) text += "\n";
        text += *part;
    }
    return text;
}

}  // namespace lumvale
