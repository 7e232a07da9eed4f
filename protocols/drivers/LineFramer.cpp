/*
 * Implements the framer: feed() walks the terminators in the received bytes, appending each piece
 * before one to buffer_ and emitting the trimmed buffer when it arrives.
 */
#include "LineFramer.h"

LineFramer::LineFramer(char terminator, qsizetype max_frame_bytes)
    : maxFrameBytes_(max_frame_bytes), terminator_(terminator)
{
}

LineFramer::Result LineFramer::feed(QByteArrayView bytes)
{
    Result result;
    qsizetype pos = 0;
    while (pos < bytes.size()) {
        const qsizetype end = bytes.indexOf(terminator_, pos);
        const bool complete = end >= 0;
        const QByteArrayView piece = bytes.sliced(pos, (complete ? end : bytes.size()) - pos);
        if (!discarding_) {
            // The bound counts the partial frame plus this piece, and discarding_ skips this check
            // afterwards, so each oversized frame is counted once however many feeds it spans.
            if (buffer_.size() + piece.size() > maxFrameBytes_) {
                buffer_.clear();
                discarding_ = true;
                ++result.oversized;
            } else {
                buffer_.append(piece);
            }
        }
        if (!complete)
            break;
        // The terminator of a dropped frame emits nothing; the bytes after it start a fresh frame.
        if (discarding_) {
            discarding_ = false;
        } else {
            result.frames.append(buffer_.trimmed());
            buffer_.clear();
        }
        pos = end + 1;
    }
    return result;
}

void LineFramer::clear()
{
    buffer_.clear();
    discarding_ = false;
}
