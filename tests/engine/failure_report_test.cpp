// The player's reading of each failure: a Russian sentence, what to do, and
// the technical text kept as the details.
#include "engine/failure_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/error.h"
#include "release/http.h"
#include "release/offline_archive.h"
#include "release/signatures.h"

namespace lumvale {
namespace {

TEST(FailureReport, EveryCauseHasItsSentenceAndItsWayForward) {
    struct Case {
        const char* name;
        // Throws a real exception instead of storing one as std::exception, which would slice off
        // the derived type and the cause, status or error code it carries.
        std::function<void()> raise;
        // Empty when the failure has no sentence of its own and the error's text in the details
        // has to speak for itself, as in the last row.
        std::string reason;
        std::string details;  // empty: the error's own text
        bool can_retry;
    };
    const std::string url = "http://127.0.0.1:9/builds/versions";
    // The type alone does not settle the outcome. HttpStatusError can be retried for 503 but not
    // for 404, and two rows throw a plain Error: the one about free space gets the disk sentence,
    // the other an empty reason, so the text counts there too. Nothing is fetched; the URL only
    // fills the messages.
    const std::vector<Case> cases = {
        {"no connection", [&] { throw TransferError(TransferCause::NoConnection, "Не удалось загрузить " + url); },
         "Нет соединения с сервером обновлений.", "", true},
        {"busy", [&] { throw HttpStatusError(503, "Ошибка HTTP 503 Service Unavailable: " + url); },
         "Сервер обновлений сейчас перегружен или временно недоступен.", "", true},
        {"not found", [&] { throw HttpStatusError(404, "Ошибка HTTP 404 Not Found: " + url); },
         "Выпуск перевода не найден на сервере обновлений.", "", false},
        {"cut", [&] { throw TransferError(TransferCause::ConnectionCut, "transfer closed with 476 bytes remaining"); },
         "Соединение с сервером обновлений прервалось.", "", true},
        {"certificate", [&] { throw TransferError(TransferCause::Certificate, "SSL certificate problem"); },
         "Сертификат сервера обновлений не принят: защищённое соединение не установлено.", "", true},
        {"proxy down",
         [&] { throw TransferError(TransferCause::ProxyUnreachable, "Failed to connect", "http://10.0.0.1:3128"); },
         "Прокси-сервер http://10.0.0.1:3128 недоступен: запрос не дошёл до сервера обновлений.", "", true},
        {"proxy refuses", [&] { throw TransferError(TransferCause::ProxyRefused, "CONNECT 403", "http://p:8080"); },
         "Прокси-сервер http://p:8080 не пропустил запрос к серверу обновлений.", "", true},
        {"forged", [] { throw SignatureError("guard: signature rejected"); },
         "Загрузка отклонена: полученные с сервера данные не прошли проверку подлинности. Ничего не установлено.",
         "guard: signature rejected", true},
        {"disk full",
         [] {
             // The details are built from the path and the error code, so they are written out
             // here: the "x" given to the exception must not reach the player, and the wording of
             // what() varies between standard libraries.
             throw std::filesystem::filesystem_error("x", std::filesystem::path("/g/data.win"),
                                                     std::make_error_code(std::errc::no_space_on_device));
         },
         "На диске не хватает места.", "Ошибка при работе с файлами /g/data.win: на диске нет места", true},
        {"no rights",
         [] {
             // The same exception type and path as in the row above; only the error code differs,
             // and it alone has to change both the reason and the details.
             throw std::filesystem::filesystem_error("x", std::filesystem::path("/g/data.win"),
                                                     std::make_error_code(std::errc::permission_denied));
         },
         "Нет прав на запись в папку игры или во временную папку.",
         "Ошибка при работе с файлами /g/data.win: нет доступа", true},
        {"space check", [] { throw Error("Недостаточно места на диске /: для обновления нужно 5 МБ, свободно 1 МБ."); },
         "На диске не хватает места.", "", true},
        {"an archive on disk refused", [] { throw ArchiveRefused("Архив D:\\patch.zip не принят: ..."); },
         "Архив с диска не принят.", "", false},
        {"the program's own sentence", [] { throw Error("Не удалось пропатчить ch1, код 1"); }, "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
        } catch (const std::exception& error) {
            // The error arrives as a std::exception reference, which still refers to the object
            // thrown, so its real type can be told at run time.
            const FailureReport report = describe_failure(error);
            EXPECT_EQ(report.reason, c.reason);
            // A row without details expects exactly what error_text gives for the same error, so
            // the technical text must pass through unchanged.
            EXPECT_EQ(report.details, c.details.empty() ? error_text(error) : c.details);
            EXPECT_EQ(report.can_retry, c.can_retry);
            // Advice is required even where retrying is pointless, as with a missing release or a
            // refused archive.
            EXPECT_FALSE(report.advice.empty());
            // Offered exactly where the advice names it.
            EXPECT_EQ(report.advice.find("«Повторить»") != std::string::npos, c.can_retry) << report.advice;
            // The joined text must still contain the details word for word, so that a player who
            // passes it on passes on the technical cause too.
            const std::string whole = failure_text(report);
            EXPECT_NE(whole.find(report.details), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace lumvale
