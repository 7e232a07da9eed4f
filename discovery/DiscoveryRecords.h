// Value records passed between the parts of protocol discovery: the settings of one run,
// the devices found with their detected services, the ports to check and the outcome of
// each check, with the JSON form of a device.
// Thread: plain copyable values; created on any thread and copied freely between the
// discovery job, its worker pools and the GUI thread.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

// Transport values of ports and services.
enum DiscoveryTransport : qint32 { TransportTcp = 0, TransportUdp = 1 };

// How a service was recognised.
enum DetectionMethod : qint32 {
    DetectionPortInference = 0,
    DetectionBanner = 1,
    DetectionActiveProbe = 2,
    DetectionPassiveObservation = 3,
};

struct DiscoveryConfig
{
    QString subnetRange;
    qint32 scanMode = 0; // 0 safe, 1 standard, 2 deep
    qint32 timeoutMs = 450;
    qint32 maxConcurrentRequests = 12;
    QStringList protocols;
    bool activeProbes = false;
};

struct DetectedService
{
    quint16 port = 0;
    qint32 transport = TransportTcp;
    QString protocolName;
    double confidence = 0.0;
    qint32 detectionMethod = DetectionPortInference;
    QString details;

    QJsonObject toJson() const;
};

struct DiscoveredDevice
{
    QString ipAddress;
    QString hostname;
    QString macAddress;
    QString vendor;
    QList<DetectedService> services;

    QJsonObject toJson() const;
};

struct PortTarget
{
    quint16 port = 0;
    qint32 transport = TransportTcp;

    friend bool operator==(const PortTarget &, const PortTarget &) = default;
};

struct PortScanResult
{
    quint16 port = 0;
    qint32 transport = TransportTcp;
    bool open = false;
    QString detail;
};

// "tcp" for 0, "udp" for every other value.
QString transportName(qint32 transport);
// "port_inference", "banner", "active_probe", "passive_observation", else "unknown".
QString detectionMethodName(qint32 method);

Q_DECLARE_METATYPE(DiscoveredDevice)
