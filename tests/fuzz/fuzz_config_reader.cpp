// The configuration file and the small files it names, read as at start-up: every getter of a
// loaded configuration. The input up to its first NUL is the XML; what follows it is the
// content of a value file. In the XML, "@VALUE@" stands for that file's path, "@FIFO@" for a
// FIFO that no one writes and "@DIR@" for their folder; any other path is taken as written.
#include "v_config_reader.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

#include <sys/stat.h>

namespace {

QTemporaryDir &folder()
{
    static QTemporaryDir dir;
    return dir;
}

void write(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(content);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!folder().isValid())
        return 1;
    ::mkfifo(QFile::encodeName(folder().filePath(QStringLiteral("fifo"))).constData(), 0600);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    const int nul = input.indexOf('\0');
    QByteArray xml = nul < 0 ? input : input.left(nul);
    const QString valuePath = folder().filePath(QStringLiteral("value"));
    write(valuePath, nul < 0 ? QByteArray() : input.mid(nul + 1));
    xml.replace("@VALUE@", QFile::encodeName(valuePath));
    xml.replace("@FIFO@", QFile::encodeName(folder().filePath(QStringLiteral("fifo"))));
    xml.replace("@DIR@", QFile::encodeName(folder().path()));
    const QString configPath = folder().filePath(QStringLiteral("config.xml"));
    write(configPath, xml);

    VConfigReader reader;
    if (!reader.loadConfig(configPath))
        return 0;
    reader.deviceId();
    reader.directoryWithTextLogs();
    reader.soundDirectory();
    reader.hideTextTime();
    reader.bluetoothServerPort();
    reader.microphoneArrayName();
    reader.monoMicrophoneName();
    reader.vadModelPath();
    reader.vadThreshold();
    reader.agcTargetLevelDbfs();
    reader.enableTranslation();
    reader.yandexKey();
    reader.pressedThreshold();
    reader.unpressedThreshold();
    reader.pollingPeriod();
    reader.xmppDomain();
    reader.xmppHost();
    reader.boshPort();
    reader.xmppPort();
    reader.xmppPassword();
    reader.clientXmppPassword();
    reader.signsGrpcTarget();
    reader.signsSsoServerUrl();
    reader.signsGrpcCert();
    return 0;
}
