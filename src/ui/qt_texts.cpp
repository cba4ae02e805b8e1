/*
 * Supplies Russian for a fixed set of Qt's own texts through a translator that needs no catalogue
 * file. Once installed, the translator is asked by Qt for a context and source text and passes
 * both to a lookup in the constant table. A pair that is not there gets a null string, and Qt then
 * tries its other translators and finally shows the source text. Installation needs an existing
 * application object.
 */
#include "ui/qt_texts.h"

#include <QCoreApplication>
#include <QTranslator>
#include <QVariant>

#include <cstring>

namespace lumvale {

namespace {

// Context and source must match Qt's own strings byte for byte, "&" and dots included, or the row
// is never found.
struct QtText {
    const char* context;
    const char* source;
    const char* russian;
};

// The texts a message box or a button box of ours can show.
constexpr QtText QT_TEXTS[] = {
    {"QMessageBox", "Show Details...", "Показать подробности..."},
    {"QMessageBox", "Hide Details...", "Скрыть подробности..."},
    {"QPlatformTheme", "OK", "ОК"},
    {"QPlatformTheme", "Cancel", "Отмена"},
    {"QPlatformTheme", "Close", "Закрыть"},
    {"QPlatformTheme", "&Yes", "&Да"},
    {"QPlatformTheme", "&No", "&Нет"},
    {"QPlatformTheme", "Yes to &All", "Да для &всех"},
    {"QPlatformTheme", "N&o to All", "Н&ет для всех"},
    {"QPlatformTheme", "Abort", "Прервать"},
    {"QPlatformTheme", "Retry", "Повторить"},
    {"QPlatformTheme", "Ignore", "Пропустить"},
    {"QPlatformTheme", "Apply", "Применить"},
    {"QPlatformTheme", "Help", "Справка"},
    // The context menu of a box's text and of its details.
    {"QWidgetTextControl", "&Undo", "&Отменить"},
    {"QWidgetTextControl", "&Redo", "&Повторить"},
    {"QWidgetTextControl", "Cu&t", "&Вырезать"},
    {"QWidgetTextControl", "&Copy", "&Копировать"},
    {"QWidgetTextControl", "Copy &Link Location", "Копировать &адрес ссылки"},
    {"QWidgetTextControl", "&Paste", "В&ставить"},
    {"QWidgetTextControl", "Delete", "Удалить"},
    {"QWidgetTextControl", "Select All", "Выделить всё"},
};

class RussianQtTexts : public QTranslator {
public:
    using QTranslator::QTranslator;
    // No catalogue is loaded, so the base class would report this translator as empty.
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source, const char*, int) const override {
        return russian_qt_text(context, source);
    }
};

}  // namespace

QString russian_qt_text(const char* context, const char* source) {
    if (!context || !source) return {};
    for (const QtText& text : QT_TEXTS)
        if (std::strcmp(text.context, context) == 0 && std::strcmp(text.source, source) == 0)
            return QString::fromUtf8(text.russian);
    return {};
}

void install_russian_qt_texts() {
    QCoreApplication* app = QCoreApplication::instance();
    // The mark sits on the application object, so it ends with it. A call made before the
    // application exists marks nothing, and a later one can still install.
    if (!app || app->property("lumvale_russian_qt_texts").toBool()) return;
    app->setProperty("lumvale_russian_qt_texts", true);
    // The application is the parent and deletes the translator.
    QCoreApplication::installTranslator(new RussianQtTexts(app));
}

}  // namespace lumvale
