// Writes the scope's saved table on a thread of its own, so that saving a
// long capture (an XLSX of a full store takes seconds) holds up neither the
// scope nor any other window: the GUI thread's timers, verifications and
// reads go on while the file is written.
//
// One write at a time. The end of a write comes back to the GUI thread as
// the queued signal `finished`. The thread is stopped (the job sees the stop
// request through its stop token) and joined by the destructor, so it never
// outlives the worker; a stopped write reports nothing.
//
// GUI thread, except the job, which runs on the worker's thread.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <stop_token>
#include <thread>

class ScopeSaveWorker : public QObject {
    Q_OBJECT
public:
    // The write itself: throws with the reason when it fails; should end
    // soon after a stop request (the worker then drops its outcome).
    using Job = std::function<void(std::stop_token)>;

    explicit ScopeSaveWorker(QObject* parent = nullptr);
    ~ScopeSaveWorker() override;
    ScopeSaveWorker(const ScopeSaveWorker&) = delete;
    ScopeSaveWorker& operator=(const ScopeSaveWorker&) = delete;

    // Runs the job on the worker's thread; false, and nothing started, while
    // an earlier job has not finished.
    bool start(Job job);
    // From start until `finished` has been emitted.
    bool busy() const { return busy_; }

signals:
    // A job ended: `error` is empty when it succeeded, else its reason.
    // Emitted on the GUI thread.
    void finished(const QString& error);
    // The worker thread's report (queued to on_job_ended).
    void job_ended(const QString& error, QPrivateSignal);

private:
    void on_job_ended(const QString& error);

    bool busy_ = false;    // GUI thread
    std::jthread thread_;  // started and joined on the GUI thread
};
