#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>
#include <QStringList>

class QApplication;
class QPainter;
class QRectF;
class QTableWidget;

// The client's one dark look: colours, fonts, style sheet, icon and logo.
namespace theme {

inline const QColor bgBase{0x0B, 0x0B, 0x0E};
inline const QColor bgSurface{0x12, 0x12, 0x15};
inline const QColor bgElevated{0x1A, 0x1A, 0x1E};
inline const QColor bgOverlay{0x21, 0x21, 0x26};
inline const QColor border{0x28, 0x28, 0x2E};
inline const QColor borderHover{0x33, 0x33, 0x39};
inline const QColor textLo{0x4C, 0x4C, 0x56};
inline const QColor textMid{0x7E, 0x7E, 0x88};
inline const QColor textHi{0xE8, 0xE8, 0xEC};
inline const QColor accent{0x5B, 0xA8, 0xA0};
inline const QColor accentHover{0x6B, 0xBA, 0xB2};
inline const QColor success{0x34, 0xD3, 0x99};
inline const QColor info{0x60, 0xA5, 0xFA};
inline const QColor warning{0xFB, 0xBF, 0x24};
inline const QColor danger{0xEF, 0x44, 0x44};

// The contrast ratio of two opaque colours, 1 to 21, by their relative luminance (WCAG 2).
double contrast(const QColor& a, const QColor& b);

// Style, palette, font, window icon and style sheet of the application; once, before any window.
void apply(QApplication& app);

// The application style sheet with every colour filled in.
QString styleSheet();

QFont ui(int pixelSize, int weight);
QFont caption();
QFont mono(int pixelSize, int weight);

// "● text" as rich text: the dot in the colour, the text escaped.
QString dotText(const QColor& colour, const QString& text);

void setupTable(QTableWidget* table, const QStringList& headers);

QIcon appIcon();
void paintRingBus(QPainter& painter, const QRectF& rect, const QColor& colour);

} // namespace theme
