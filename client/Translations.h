#pragma once

class QCoreApplication;

namespace translations {

// Qt's own catalogue (standard buttons, file dialog) and the client's, for the default locale;
// each only when it loads.
void install(QCoreApplication& app);

} // namespace translations
