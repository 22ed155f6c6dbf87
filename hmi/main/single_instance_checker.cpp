#include "main/single_instance_checker.h"

SingleInstanceChecker::SingleInstanceChecker(const QString& key) : memory_(key) {}

bool SingleInstanceChecker::is_running() {
    if (memory_.attach()) memory_.detach();
    if (memory_.create(1)) return false;
    // A segment may exist under the same system key while its key file is
    // gone (the temporary folder was cleaned after a crash, or another key
    // file got the dead one's file number): the failed create has just made
    // the key file again, so attaching now reaches that segment, and
    // detaching frees it when no live process holds it.
    if (memory_.error() == QSharedMemory::AlreadyExists && memory_.attach()) {
        memory_.detach();
        if (memory_.create(1)) return false;
    }
    return true;
}

void SingleInstanceChecker::release() {
    if (memory_.isAttached()) memory_.detach();
}
