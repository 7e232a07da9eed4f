// A joined pair of serial ports made of two pseudo-terminals (socat), reachable through
// two symbolic links. What one end writes, the other reads, like a null-modem cable.
// Thread: any, but one object is used by one thread. create() and the destructor block
// the calling thread for at most their time limits.
#pragma once

#include <QString>
#include <memory>

class QProcess;

class SerialPortPair
{
public:
    SerialPortPair();
    ~SerialPortPair();
    SerialPortPair(const SerialPortPair &) = delete;
    SerialPortPair &operator=(const SerialPortPair &) = delete;

    // Creates the pair with links at first_link and second_link (replacing stale links of
    // those names) and waits up to timeout_ms for both ends. False with error() on failure.
    bool create(const QString &first_link, const QString &second_link, int timeout_ms = 3000);
    // Removes the pair; waits up to timeout_ms for the ends to disappear.
    void remove(int timeout_ms = 3000);

    bool isActive() const;
    QString firstPort() const { return first_; }
    QString secondPort() const { return second_; }
    QString error() const { return error_; }

    // Folder for per-user port links: $XDG_RUNTIME_DIR/quenderfall, else a folder under
    // the temporary location. Created when missing.
    static QString runtimeFolder();

private:
    std::unique_ptr<QProcess> process_;
    QString first_;
    QString second_;
    QString error_;
};
