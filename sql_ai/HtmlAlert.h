// The HTML executive alert of an isolation-forest run: a self-contained document with inline
// styles only. Every text taken from the data is HTML-escaped, so tag names, values and
// methods can never add markup.
// Thread: pure function without state, callable from any thread.
#pragma once

#include <QJsonObject>
#include <QString>

namespace HtmlAlert {

QString renderHtmlAlert(const QJsonObject &analysis, const QString &language);

} // namespace HtmlAlert
