#include "test_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

void writeTestFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(content);
}

mode_t fileMode(const QString &path)
{
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? (status.st_mode & 0777) : 0;
}

bool copySceneFiles(const QString &sourceDir, const QString &targetDir, const QString &mainName)
{
    const QDir sources(sourceDir);
    if (!QDir().mkpath(targetDir))
        return false;
    for (const QString &name : sources.entryList({QStringLiteral("*.qml")}, QDir::Files)) {
        const QString target = targetDir + QLatin1Char('/') + (name == QLatin1String("main.qml") ? mainName : name);
        QFile::remove(target);
        if (!QFile::copy(sources.filePath(name), target))
            return false;
    }
    return true;
}
