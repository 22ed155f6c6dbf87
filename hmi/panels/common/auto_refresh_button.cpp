/*
 * Puts the auto-refresh state on a button and in the log; the label names the opposite action, so
 * it offers stop while refresh is on.
 */
#include "panels/common/auto_refresh_button.h"

#include <QPushButton>

#include "foundation/global_config.h"
#include "panels/common/language_rows.h"

void show_auto_refresh(QPushButton* button, bool on) {
    if (on) {
        button->setText(language_text("stop_auto_refresh"));
        button->setStyleSheet(QStringLiteral("background-color: #ff6b6b;"));
        global_config().logger()->info("auto refresh started");
    } else {
        button->setText(language_text("start_auto_refresh"));
        // An empty sheet drops the red set above, so inherited styling applies again.
        button->setStyleSheet(QString());
        global_config().logger()->info("auto refresh stopped");
    }
}
