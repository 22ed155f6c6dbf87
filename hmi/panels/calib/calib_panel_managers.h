// The calibration window's data manager: every 100 ms, for all twenty joints
// from the hand model, the merged calibration line (motor, limit, cogging,
// factory; green done, red not), the three calibration error words and the
// two position limits as angles. Runs from construction for the program's
// life, shown or hidden, connected or not. A joint that is not live (no
// connection, a silent hand, a joint the hand reports disconnected) shows
// "--" in grey, as the finger panel does, and so does a state the hand has
// not reported yet: nothing the hand did not say passes for a fact. A
// failure ends the pass (the joints after it keep their texts) and reaches
// the uncaught-error handler; the next pass starts again from F1 J1. GUI
// thread.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QTimer;
class SocketClient;
class ObjectDictionary;
class ObjectDictionaryAdapter;
class Hand;
class CalibPanelUI;

class CalibPanelManagers : public QObject {
    Q_OBJECT

public:
    static constexpr int kRefreshMs = 100;

    CalibPanelManagers(std::shared_ptr<SocketClient> client, std::shared_ptr<Hand> hand,
                       std::shared_ptr<ObjectDictionary> od, std::shared_ptr<ObjectDictionaryAdapter> od_adapter,
                       CalibPanelUI* ui);
    ~CalibPanelManagers() override;

    // One pass over the twenty joints.
    void refresh_calib_data();
    // One joint's merged line and error label; the flags are "1" or "0",
    // or empty while the hand has not reported them (shown as a grey "--");
    // an error text "--" is shown grey as well.
    void update_merged_status(const std::string& finger, int joint_index, const std::string& motor,
                              const std::string& limit, const std::string& cogging, const std::string& error_text,
                              const std::string& factory);
    // A joint that is not live: its merged line, error label and limit
    // label read "--" in grey.
    void show_not_live(const std::string& key);

    // The limit label's text: each limit as degrees with two decimals and
    // "°", or "-" while not read; upper limit, a blank, lower limit.
    static QString limit_text(std::optional<double> up, std::optional<double> down);
    // The merged line's rich text: the four parts on one line, or, where
    // one line is wider than a column can give (English), motor and limit
    // on the first line and cogging and factory on the second, without the
    // letter spacing.
    static QString merged_text(const std::string& motor, const std::string& limit, const std::string& cogging,
                               const std::string& factory, bool two_lines = false);
    // The widest merged line that stays one line, in pixels: the room each
    // of the five columns gives a merged label in a window of 1,400 pixels,
    // less a little for a window cut to a 1,366 pixel screen.
    static constexpr int kOneLineWidthPx = 208;
    // The colour of every value that is not live or not known yet (the
    // finger panel's disconnected grey).
    static constexpr const char* kNotLiveColour = "#666";
    // The merged line's tooltip: the same four parts one per line, the
    // three calibrations named, since the line is wider than its label in
    // English and its end is cut.
    static QString merged_tooltip(const std::string& motor, const std::string& limit, const std::string& cogging,
                                  const std::string& factory);

    std::shared_ptr<SocketClient> client;
    std::shared_ptr<Hand> hand;
    std::shared_ptr<ObjectDictionary> od;
    std::shared_ptr<ObjectDictionaryAdapter> od_adapter;
    CalibPanelUI* ui = nullptr;
    QTimer* refresh_timer = nullptr;
    // Whether the hand answers (connected, its datagrams fresh): the finger
    // panel's rule; replaceable for tests.
    std::function<bool()> answers_live;
};
