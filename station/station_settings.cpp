#include "station/station_settings.h"

QString StationSettings::Address = QStringLiteral(TESSEL_SERVER_ADDRESS);
