#pragma once
// Keyboard behaviour of the window's controls that the toolkit does not give
// by itself.

#include <QChar>
#include <functional>

class QLineEdit;
class QTableView;
class RemoteQuery;

// Calls handler with every character typed into field (Enter is QChar(13),
// Ctrl+Enter QChar(10); Alt+Enter types nothing) before the field sees it,
// through the window's handler dispatch. A handler that sets the character to
// QChar(), or ends in an error, swallows the key; after an error the field's
// text is selected once the box has closed, so that Enter alone repeats what
// failed and the next text typed replaces it.
void routeTypedCharacters(QLineEdit *field, std::function<void(QChar &)> handler);

// Selects the field's whole text whenever it gets the focus from the keyboard
// or from the program, so that the next key typed replaces it; a mouse click
// places the caret instead.
void selectAllOnFocus(QLineEdit *field);

// Gives field the focus from the program, its whole text selected even when
// the window is not active yet (a box is just closing).
void giveFocus(QLineEdit *field);

// While query holds no open result, grid keeps Tab, Shift+Tab, the arrow
// keys, Enter and typed characters to itself with no effect: the focus
// leaves it only by a click.
void trapKeysWhileClosed(QTableView *grid, const RemoteQuery *query);
