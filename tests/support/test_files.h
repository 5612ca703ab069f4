#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// Writes (or replaces) a file, creating its directory; aborts the test run when it cannot.
void writeTestFile(const QString &path, const QByteArray &content);
// The permission bits of a file, 0 when it does not exist.
mode_t fileMode(const QString &path);
// Copies the scene's QML files from sourceDir into targetDir, replacing what is there; main.qml
// goes in under mainName, so that a test's own main.qml can load the real one. False when a copy
// fails.
bool copySceneFiles(const QString &sourceDir, const QString &targetDir,
                    const QString &mainName = QStringLiteral("main.qml"));
