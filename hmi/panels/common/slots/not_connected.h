// The one refusal of a command that needs the hand while the HMI holds no
// connection: said at once, before any question or value check, with the
// log line "{command} refused: not connected" (a warning); nothing is sent,
// no write verification starts and nothing is logged as sent. Without a
// connection a command would go to a device the hub does not have.
//
//   if (refused_while_disconnected(connection, "motor calib", this)) return;
//
// GUI thread.
#pragma once

#include <QString>

#include <functional>
#include <string_view>

class HandConnection;
class QWidget;

// True (refused) unless `connection` says connected; no connection object
// counts as not connected. The refusal is the "not connected" warning box
// over `parent`, as the top panel gives it.
bool refused_while_disconnected(const HandConnection* connection, std::string_view command, QWidget* parent);

// The same, the refusal given to `say` (the "not connected" text in the
// language shown) instead of a box: for a window that records its
// commands' outcome in a record area of its own.
bool refused_while_disconnected(const HandConnection* connection, std::string_view command,
                                const std::function<void(const QString&)>& say);

// The same with the log line alone: for what follows a refused command
// without the operator asking again (the release of a held button, each
// move of a dragged slider).
bool quietly_refused_while_disconnected(const HandConnection* connection, std::string_view command);
