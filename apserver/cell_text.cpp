#include "apserver/cell_text.h"

#include <QLocale>

namespace apserver {

wire::Cell cellText(const QVariant &value, bool isNull) {
    if (isNull || value.isNull())
        return std::nullopt;
    switch (value.typeId()) {
    case QMetaType::Double:
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    case QMetaType::Float:
        return QString::number(value.toFloat(), 'g', QLocale::FloatingPointShortest);
    case QMetaType::QByteArray:
        return QString::fromUtf8(value.toByteArray());
    default:
        return value.toString();
    }
}

} // namespace apserver
