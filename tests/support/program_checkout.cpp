#include "program_checkout.h"

#include "test_files.h"

#include <QDir>
#include <QFile>

const QByteArray ProgramCheckout::FIND_SCRIPT = R"(.pragma library
// The item named `name` at or below `item` (depth first), or null.
function find(item, name) {
    if (!item)
        return null;
    if (item.objectName === name)
        return item;
    for (var i = 0; i < item.children.length; ++i) {
        var found = find(item.children[i], name);
        if (found)
            return found;
    }
    return null;
}
)";

ProgramCheckout::ProgramCheckout(const QString &checkoutDir) : checkoutDir(checkoutDir) {}

bool ProgramCheckout::prepare()
{
    if (!home.isValid())
        return false;
    QDir().mkpath(homePath("runtime"));
    QFile::setPermissions(homePath("runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QDir().mkpath(homePath("tmp"));
    QDir().mkpath(homePath("logs"));
    writeTestFile(homePath("device_id"), "42\n");
    writeTestFile(homePath("client_password"), "guest&42\n");
    writeTestFile(homePath("password"), "device-secret\n");
    QDir(checkoutDir).removeRecursively();
    return true;
}

void ProgramCheckout::writeConfiguration(const Configuration &configuration, const Signs &signs)
{
    const QString textLogs = configuration.textLogs.isEmpty() ? homePath("logs") : configuration.textLogs;
    const QString signsElement = signs.target.isEmpty()
                                     ? QString()
                                     : QStringLiteral("<signs grpcTarget='%1' ssoServerUrl='%2'>%3</signs>")
                                           .arg(signs.target, signs.tokenService, QString::fromUtf8(signs.certificate));
    writeTestFile(checkoutPath("configs/pelmora.xml"),
                  QStringLiteral("<config deviceIdPath='%1' directoryWithTextLogs='%2' hideTextTime='3'"
                                 " vadModel='%3' vadThreshold='0.5' monoMicrophoneName='%4'"
                                 " microphoneArrayName='%5' bluetoothServerPort='%6'>"
                                 "<yandex key='test-key'/><xmpp clientXmppPassword='%7' password='%8'/>%9</config>")
                      .arg(homePath("device_id"), textLogs, configuration.model, configuration.microphone,
                           configuration.arrayMicrophone, QString::number(configuration.bridgePort),
                           homePath("client_password"), homePath("password"), signsElement)
                      .toUtf8());
}

void ProgramCheckout::writeSettings(const QByteArray &ini)
{
    writeTestFile(homePath("config/Halvaro/pelmora.conf"), ini);
}

void ProgramCheckout::writeScene(const QByteArray &mainQml)
{
    writeTestFile(checkoutPath("qml/main.qml"), mainQml);
}

bool ProgramCheckout::writeReportedScene(const QString &sourceQml, const QByteArray &reporter)
{
    if (!copySceneFiles(sourceQml, checkoutPath("qml"), QStringLiteral("RealScene.qml")))
        return false;
    writeTestFile(checkoutPath("qml/find.js"), FIND_SCRIPT);
    writeScene(reporter);
    return true;
}

QProcessEnvironment ProgramCheckout::environment(const QString &display) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), homePath("config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), homePath("runtime"));
    env.insert(QStringLiteral("TMPDIR"), homePath("tmp"));
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    return env;
}
