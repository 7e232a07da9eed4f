// Cuts a received byte stream into frames that each end with one terminator byte, with a
// bound on how long a frame may grow while its terminator has not arrived.
// Thread: a plain value object, used by one thread at a time.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

class LineFramer
{
public:
    static constexpr qsizetype kDefaultMaxFrameBytes = 1024 * 1024;

    struct Result
    {
        // Complete frames in arrival order, white space trimmed from both ends; a frame
        // holding only white space comes out empty.
        QList<QByteArray> frames;
        // Frames that grew past the bound: each is dropped up to its terminator.
        int oversized = 0;
    };

    explicit LineFramer(char terminator, qsizetype max_frame_bytes = kDefaultMaxFrameBytes);

    // Takes the next received bytes and returns the frames they complete. Bytes after the
    // last terminator wait for the next call.
    Result feed(QByteArrayView bytes);
    // Forgets a partial frame, e.g. when the peer connection is replaced.
    void clear();
    qsizetype bufferedBytes() const { return buffer_.size(); }

private:
    QByteArray buffer_;
    qsizetype maxFrameBytes_;
    char terminator_;
    // Inside an oversized frame: drop everything up to the next terminator.
    bool discarding_ = false;
};
