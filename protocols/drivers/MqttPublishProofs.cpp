/*
 * Keeps the publish count and the queue of proofs on their way. asked appends a proof stamped with
 * the current count, and answered pops it with every older one and raises proven_. reset and
 * allProven drop them all, and askedBytes_ follows every push and pop. Each timing method reads
 * the clock from setClock.
 */
#include "MqttPublishProofs.h"

#include <algorithm>

void MqttPublishProofs::setClock(std::function<qint64()> now)
{
    clock_ = std::move(now);
    heardMs_ = clock_();
    // Backdating the last proof by one interval makes due() true at once.
    lastAskedMs_ = heardMs_ - kIntervalMs;
}

bool MqttPublishProofs::wanted() const
{
    if (asked_.size() >= kMaxAsked)
        return false;
    // A proof is wanted only when publishes came after the newest proof on its way, or after the
    // last proven count when none is on its way.
    return publishes_ > (asked_.empty() ? proven_ : asked_.back().publishes);
}

void MqttPublishProofs::chooseFilter(const QSet<QString> &topics)
{
    QString filter = QStringLiteral("$quenderfall-proof");
    // Underscores are added until no tag's topic equals the filter.
    while (topics.contains(filter))
        filter += u'_';
    filter_ = filter.toUtf8();
}

void MqttPublishProofs::asked(int mid, quint64 writes, qint64 bytes)
{
    lastAskedMs_ = clock_();
    asked_.push_back(Proof{mid, publishes_, writes, bytes, lastAskedMs_});
    askedBytes_ += bytes;
}

std::optional<quint64> MqttPublishProofs::answered(int mid)
{
    const auto found = std::find_if(asked_.cbegin(), asked_.cend(), [mid](const Proof &proof) { return proof.mid == mid; });
    if (found == asked_.cend())
        return std::nullopt;
    const Proof proof = *found;
    // The answers come in order: the proofs before it were answered, or their answers lost
    // with what the library dropped; either way it covers them.
    while (asked_.front().mid != mid) {
        askedBytes_ -= asked_.front().bytes;
        asked_.pop_front();
    }
    askedBytes_ -= proof.bytes;
    asked_.pop_front();
    proven_ = std::max(proven_, proof.publishes);
    // Any answer after firstOfSession marks the retained copies as come.
    copiesAnswered_ = copiesAwaited_;
    return proof.writes;
}

void MqttPublishProofs::allProven()
{
    proven_ = publishes_;
    asked_.clear();
    askedBytes_ = 0;
}

void MqttPublishProofs::reset()
{
    lastAskedMs_ = clock_();
    copiesAwaited_ = copiesAnswered_ = false;
    publishes_ = proven_ = 0;
    asked_.clear();
    askedBytes_ = 0;
}
