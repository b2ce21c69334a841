#include "station/Unit1.h"

void TForm1::Edit1KeyPress(QObject *, QChar &) {}
