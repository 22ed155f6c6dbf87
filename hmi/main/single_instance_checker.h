// One HMI per machine (per user temporary folder on Linux): a 1-byte Qt
// shared-memory segment on the key "KeloHandQtHMI" whose existence marks a
// running instance. Main thread.
#pragma once

#include <QSharedMemory>
#include <QString>

class SingleInstanceChecker {
public:
    static constexpr const char* kKey = "KeloHandQtHMI";

    explicit SingleInstanceChecker(const QString& key = QString::fromLatin1(kKey));

    // True when another instance holds the segment; false when this process
    // now holds it. A segment left by an instance that was killed is removed
    // first (attaching and detaching again frees a segment no live process holds).
    bool is_running();
    // Detaches from the segment when attached; nothing otherwise.
    void release();
    bool attached() const { return memory_.isAttached(); }

private:
    QSharedMemory memory_;
};
