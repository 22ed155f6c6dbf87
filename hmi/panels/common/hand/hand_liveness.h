// Whether the values the windows show from the cache and the hand model are
// live. The status sweep refreshes them only while the HMI is connected and
// the hand answers; values from before a disconnect, or from a hand that has
// gone silent, stay in the cache and the model, so a window that shows them
// asks this first and shows them as not live otherwise.
//
// Any thread (reads the client's atomics).
#pragma once

class SocketClient;

// The greatest age in seconds of the last received datagram at which the
// hand still counts as answering (the heartbeat's own threshold).
inline constexpr double kLiveAnswerAgeSec = 1.0;

// True while the HMI is connected (the client's init_flag) and the last
// datagram is at most kLiveAnswerAgeSec old at `now_seconds` (the clock of
// SocketClient::steady_seconds).
bool hand_answers_live(const SocketClient& client, double now_seconds);
// The same at the current time.
bool hand_answers_live(const SocketClient& client);
