#include "panels/scope/scope_save_worker.h"

#include <exception>
#include <utility>

#include "panels/common/slots/slot_guard.h"

ScopeSaveWorker::ScopeSaveWorker(QObject* parent) : QObject(parent) {
    // Queued: the report is made on the worker's thread and handled on this
    // object's, the GUI thread. A report still queued when the worker goes
    // is dropped with it. The slot runs in the slots' guard. Its lambda
    // takes the error text alone: a queued call hands the signal's private
    // tag over as a null reference, which a slot taking every argument
    // (as guarded's does) would bind.
    connect(
        this, &ScopeSaveWorker::job_ended, this,
        [this](const QString& error) { run_guarded([&] { on_job_ended(error); }); }, Qt::QueuedConnection);
}

ScopeSaveWorker::~ScopeSaveWorker() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

bool ScopeSaveWorker::start(Job job) {
    if (busy_) return false;
    // An earlier job has reported: its thread has ended or is about to.
    if (thread_.joinable()) thread_.join();
    busy_ = true;
    thread_ = std::jthread([this, job = std::move(job)](std::stop_token stop) {
        QString error;
        try {
            job(stop);
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
            if (error.isEmpty()) error = QStringLiteral("unknown error");
        } catch (...) {
            error = QStringLiteral("unknown error");
        }
        if (stop.stop_requested()) return;  // the worker is going: nobody waits for the outcome
        emit job_ended(error, QPrivateSignal());
    });
    return true;
}

void ScopeSaveWorker::on_job_ended(const QString& error) {
    if (thread_.joinable()) thread_.join();
    busy_ = false;
    emit finished(error);
}
