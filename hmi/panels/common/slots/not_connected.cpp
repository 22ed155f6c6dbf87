/*
 * Decides whether a command may go ahead and, if not, how the operator hears of it. The quiet form
 * makes the decision and writes the warning; the two others ask it first and add a box or a
 * callback, so one refusal gives one log line whichever form is used.
 */
#include "panels/common/slots/not_connected.h"

#include <fmt/format.h>

#include "panels/common/interfaces/hand_connection.h"
#include "panels/common/slots/dialogs.h"
#include "panels/common/slots/panel_log.h"
#include "panels/common/text/language_rows.h"

bool quietly_refused_while_disconnected(const HandConnection* connection, std::string_view command) {
    if (connection && connection->connected()) return false;
    log_warning(fmt::format("{} refused: not connected", command));
    return true;
}

bool refused_while_disconnected(const HandConnection* connection, std::string_view command, QWidget* parent) {
    if (!quietly_refused_while_disconnected(connection, command)) return false;
    show_warning(parent, language_text("warning"), language_text("not_connected"));
    return true;
}

bool refused_while_disconnected(const HandConnection* connection, std::string_view command,
                                const std::function<void(const QString&)>& say) {
    if (!quietly_refused_while_disconnected(connection, command)) return false;
    // Calling an empty std::function throws, so it is skipped; the command still counts as
    // refused.
    if (say) say(language_text("not_connected"));
    return true;
}
