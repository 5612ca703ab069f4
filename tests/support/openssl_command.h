#pragma once

#include <QString>
#include <QStringList>

// What `openssl req` takes for a new P-256 key without a pass phrase: quick to make, and every
// TLS stack here takes it.
QStringList newEcKeyArguments();

// Runs the openssl command line tool in the folder, bounded by a minute; false, with the tool's
// output in *error, when it fails.
bool runOpenssl(const QString &folder, const QStringList &arguments, QString *error);
