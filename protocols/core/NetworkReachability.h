// Whether the machine is on the network, for the reconnection of "Iot" connections.
// Thread: any; the answer comes from Qt's network information backend when one exists.
#pragma once


class NetworkReachability
{
public:
    // True when no backend is available (the network then counts as online), otherwise
    // whether the backend reports Online.
    static bool isOnline();
};
