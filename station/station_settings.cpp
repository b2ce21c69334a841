#include "station/station_settings.h"

QString StationSettings::Address = QStringLiteral(TESSEL_SERVER_ADDRESS);
bool StationSettings::Tls = TESSEL_SERVER_TLS;
QByteArray StationSettings::TlsAnchors;
