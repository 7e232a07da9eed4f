// Plain value records of one dashboard generation: what the service returned and what the
// compile step produced. Owned by the generation task's thread; copied, never shared.
#pragma once

#include <QString>

struct DashboardAssets
{
    QString qrcFileName;
    QString qmlFileName;
    QString qrcContent;
    QString qmlContent;
};

// Absolute paths, each empty until it is set; the clean-up removes exactly what is set.
struct DashboardBuild
{
    QString buildDir;
    QString qrcPath;
    QString qmlPath;
    QString rccPath;
};
