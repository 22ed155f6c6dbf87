#include "panels/scope/scope_save_worker.h"

#include <exception>
#include <utility>

ScopeSaveWorker::ScopeSaveWorker(QObject* parent) : QObject(parent) {
    // Queued: the report is made on the worker's thread and handled on this
    // object's, the GUI thread. A report still queued when the worker goes
    // is dropped with it.
    connect(this, &ScopeSaveWorker::job_ended, this, &ScopeSaveWorker::on_job_ended, Qt::QueuedConnection);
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
