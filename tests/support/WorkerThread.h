// A started worker thread for a test fixture; quits and waits for it when destroyed.
// Thread: created and destroyed on the test's main thread.
#pragma once

#include <QThread>

namespace TestSupport {

class WorkerThread : public QThread
{
public:
    WorkerThread() { start(); }
    ~WorkerThread() override
    {
        quit();
        wait();
    }
};

} // namespace TestSupport
