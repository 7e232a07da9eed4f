/*
 * Compares connection data with one helper that walks two QMaps side by side in key order;
 * protocolLinkDataEqual nests through tag maps, each tag's links, and the variant maps of options
 * and scripts, each level using the same helper.
 */
#include "TagsLinkEquality.h"

namespace {

// Equal when shared, or of the same size with pairwise equal keys and values in key order.
template <typename Map, typename ValueEqual>
bool orderedMapsEqual(const Map &a, const Map &b, ValueEqual value_equal)
{
    // Maps that share their data are equal without a walk.
    if (a.isSharedWith(b))
        return true;
    if (a.size() != b.size())
        return false;
    // QMap iterates in key order and the sizes match, so ib stays in range and a lockstep walk
    // covers every pair.
    for (auto ia = a.cbegin(), ib = b.cbegin(); ia != a.cend(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !value_equal(ia.value(), ib.value()))
            return false;
    }
    return true;
}

} // namespace

bool variantMapsEqual(const QVariantMap &a, const QVariantMap &b)
{
    // Values compare with QVariant's own equality.
    return orderedMapsEqual(a, b, [](const QVariant &x, const QVariant &y) { return x == y; });
}

bool tagLinksEqual(const QMap<QString, LinkData> &a, const QMap<QString, LinkData> &b)
{
    return orderedMapsEqual(a, b, [](const LinkData &x, const LinkData &y) {
        // Only these four fields decide link equality.
        return x.linkName == y.linkName && x.destinationProtocol == y.destinationProtocol
            && x.destinationTag == y.destinationTag && variantMapsEqual(x.scriptConfig, y.scriptConfig);
    });
}

bool tagLinkConfigsEqual(const QMap<QString, TagData> &a, const QMap<QString, TagData> &b)
{
    return orderedMapsEqual(a, b, [](const TagData &x, const TagData &y) {
        return x.name == y.name && tagLinksEqual(x.links, y.links) && variantMapsEqual(x.customData, y.customData);
    });
}

bool protocolLinkDataEqual(const ProtocolData &a, const ProtocolData &b)
{
    return tagLinkConfigsEqual(a.tags, b.tags) && variantMapsEqual(a.customData, b.customData);
}
