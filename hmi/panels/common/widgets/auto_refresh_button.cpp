/*
 * Brings the button's label, background and log line into one state. It starts and stops no
 * refreshing itself, so the caller does that separately.
 */
#include "panels/common/widgets/auto_refresh_button.h"

#include <QPushButton>

#include "panels/common/text/language_rows.h"
#include "panels/common/slots/panel_log.h"

void show_auto_refresh(QPushButton* button, bool on) {
    if (on) {
        button->setText(language_text("stop_auto_refresh"));
        button->setStyleSheet(QStringLiteral("background-color: #ff6b6b;"));
        hmi_log()->info("auto refresh started");
    } else {
        button->setText(language_text("start_auto_refresh"));
        // An empty style sheet takes the background of the on state away again.
        button->setStyleSheet(QString());
        hmi_log()->info("auto refresh stopped");
    }
}
