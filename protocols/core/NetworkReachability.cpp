#include "NetworkReachability.h"

#include <QNetworkInformation>

bool NetworkReachability::isOnline()
{
    // Loading is cheap after the first time; with no backend on this machine instance() stays null.
    QNetworkInformation::loadDefaultBackend();
    QNetworkInformation *info = QNetworkInformation::instance();
    if (!info)
        return true;
    return info->reachability() == QNetworkInformation::Reachability::Online;
}
