// The heartbeat check of the top panel's manager: a connection whose
// datagrams have gone quiet is disconnected and reported in a box.
#include "panels/top/top_panel_managers.h"

#include <QTimer>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "driver/socket_client.h"
#include "panels/common/slots/dialogs.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/slots/panel_log.h"
#include "panels/top/top_panel.h"

void TopPanelManagers::start_heart_beat() {
    heart_beat_watching_ = false;
    heart_beat_timer->setInterval(heart_beat_first_check_ms());
    heart_beat_timer->start();
    heart_beat_due_ = check_seconds() + heart_beat_first_check_sec;
    heart_beat_since_ = now_seconds();
}

// Heartbeat check: 3 s after connect the last datagram must be at most
// heart_beat_threshold_sec old; from then on, every second, a hand silent
// for longer than heart_beat_watch_sec (a pulled cable, a hung board) is
// lost the same way. A check that comes late because the GUI thread was
// held up (the sweep sent no request meanwhile, so no answer could come)
// blames nothing on the hand: it comes again a second later.
void TopPanelManagers::update_heart_beat() {
    // The HMI is ending: no hub is left to disconnect from, and the loss has
    // its own box.
    if (client->ending()) {
        heart_beat_timer->stop();
        return;
    }
    if (!client->od()) return;
    const double checked = check_seconds();
    const double late = checked - heart_beat_due_;
    heart_beat_due_ = checked + HEART_BEAT_PERIOD_MS / 1000.0;
    if (late > heart_beat_late_sec) {
        hmi_log()->warning(fmt::format("heart beat check ran {:.1f} s late: checked again in 1 s", late));
        heart_beat_timer->setInterval(HEART_BEAT_PERIOD_MS);
        return;
    }
    // A datagram from before this connect (the hand of an earlier connection)
    // does not date this one's silence.
    const double age = now_seconds() - std::max(client->heart_beat_timestamp(), heart_beat_since_);
    const double limit = heart_beat_watching_ ? heart_beat_watch_sec : heart_beat_threshold_sec;
    if (age > limit) {
        hmi_log()->error(fmt::format("heart beat lost: no datagram from the hub for {:.1f} s", age));
        heart_beat_watching_ = false;
        emit connection_lost();
        // Stopped before the box: its event loop keeps the timers running.
        heart_beat_timer->stop();
        show_critical(top_panel, language_text("heart_beat_error"), language_text("heart_beat_error_info"));
    } else if (!heart_beat_watching_) {
        heart_beat_watching_ = true;
        heart_beat_timer->setInterval(HEART_BEAT_PERIOD_MS);
    }
}
