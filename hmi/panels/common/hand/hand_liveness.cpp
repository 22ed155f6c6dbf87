/*
 * Joins the client's connected flag with its last datagram's age; the shorter overload supplies
 * the current steady-clock time.
 */
#include "panels/common/hand/hand_liveness.h"

#include "driver/socket_client.h"

bool hand_answers_live(const SocketClient& client, double now_seconds) {
    return client.init_flag.load() && now_seconds - client.heart_beat_timestamp() <= kLiveAnswerAgeSec;
}

bool hand_answers_live(const SocketClient& client) { return hand_answers_live(client, SocketClient::steady_seconds()); }
