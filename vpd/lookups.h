#pragma once
// The three lookups of a scan, the kind of board a row describes, and the
// fixed query texts for each SQL dialect.

#include <QString>
#include <QStringList>

// The lookup that produced a scan's rows; it selects the writer's
// manufacturer and flag rules.
enum class LookupPath { AssemblyLookup, KeyPartLookup, StatusLookup };

enum class BoardKind { Mainboard, Backplane, Others };

// By exact comparison of a row's TITLE.
BoardKind boardKindOf(const QString &title);

// The query text of a lookup in a dialect as the server announces it
// ("sqlite" or "postgresql"). Each text takes the serial as its one '?'
// parameter. Throws Error for a dialect the station has no texts for.
QString lookupSql(const QString &dialect, LookupPath path);

// Every text of a dialect, for tessel-apserver, which by default runs only
// these; empty for a dialect the station has no texts for.
QStringList lookupTexts(const QString &dialect);
