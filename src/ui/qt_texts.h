// Qt's own texts on the program's message boxes and dialog buttons ("OK",
// "Cancel", "Show Details..."), in Russian. A translator of our own rather
// than Qt's translation catalogue: the static Windows program then carries
// them with no file beside it and no change to how Qt is built.
#pragma once

#include <QString>

namespace lumvale {

// Russian for a text of Qt's own in `context`; empty when it has none.
QString russian_qt_text(const char* context, const char* source);

// Installs the translator in the running application once; later calls do
// nothing.
void install_russian_qt_texts();

}  // namespace lumvale
