/*
 * Accessors over the tag map, keyed by tag name, and each tag's link map, keyed by link name.
 * TagAt inserts an empty tag for an unknown name, so TagHasLink and ReplaceLink can grow the map.
 * HasTag, GetTag, RemoveLink and AddLink leave it unchanged.
 */
#include "ProtocolData.h"

void ProtocolData::SetCustomValue(const QString &key, const QVariant &value)
{
    customData.insert(key, value);
}

TagData &ProtocolData::TagAt(const QString &tag_name)
{
    return tags[tag_name];
}

bool ProtocolData::TagHasLink(const QString &tag_name, const QString &link_key)
{
    return TagAt(tag_name).links.contains(link_key);
}

QStringList ProtocolData::TagNames() const
{
    return tags.keys();
}

bool ProtocolData::HasTag(const QString &tag_name) const
{
    return tags.contains(tag_name);
}

TagData ProtocolData::GetTag(const QString &tag_name) const
{
    return tags.value(tag_name);
}

bool ProtocolData::RemoveTag(const QString &tag_name)
{
    return tags.remove(tag_name) > 0;
}

void ProtocolData::SetTag(const TagData &tag)
{
    // The tag is stored under its own name and replaces any tag already there.
    tags.insert(tag.name, tag);
}

bool ProtocolData::RemoveLink(const QString &tag_name, const QString &link_key)
{
    auto it = tags.find(tag_name);
    if (it == tags.end() || !it->links.contains(link_key))
        return false;
    it->links.remove(link_key);
    return true;
}

bool ProtocolData::AddLink(const QString &tag_name, const LinkData &link)
{
    auto it = tags.find(tag_name);
    // A duplicate link name is refused rather than overwriting the stored link.
    if (it == tags.end() || it->links.contains(link.linkName))
        return false;
    it->links.insert(link.linkName, link);
    return true;
}

bool ProtocolData::ReplaceLink(const QString &tag_name, const LinkData &old_link, const LinkData &new_link)
{
    TagData &tag = TagAt(tag_name);
    auto it = tag.links.find(old_link.linkName);
    // This refuses unless the stored link still equals old_link, so a stale edit changes nothing.
    if (it == tag.links.end() || !(*it == old_link))
        return false;
    if (new_link.linkName == old_link.linkName) {
        *it = new_link;
    } else {
        // A rename erases the old entry and inserts under the new name, replacing any other link
        // that already had that name.
        tag.links.erase(it);
        tag.links.insert(new_link.linkName, new_link);
    }
    return true;
}
