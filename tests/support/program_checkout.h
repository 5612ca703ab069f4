#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

// The program's surroundings, as a device has them: a home of its own (runtime, tmp and logs
// folders; device number 42 and the two passwords in files) and the checkout directory the
// program was built for, with a configuration and a scene of the caller's. The home goes with
// the object; prepare() empties the checkout.
class ProgramCheckout
{
public:
    // What configs/pelmora.xml names; empty and 0 read as absent.
    struct Configuration
    {
        QString textLogs;         // directoryWithTextLogs; empty: the home's logs folder
        QString model;            // vadModel
        QString microphone;       // monoMicrophoneName
        QString arrayMicrophone;  // microphoneArrayName
        quint16 bridgePort = 0;   // bluetoothServerPort: the phone bridge on 127.0.0.1
    };

    // A scene's reporter finds the scene's objects by name with it:
    // `import "find.js" as Find` … `Find.find(loader.item, "textList")`.
    static const QByteArray FIND_SCRIPT;

    explicit ProgramCheckout(const QString &checkoutDir);

    // Fills the home and empties the checkout; false when the home could not be made.
    bool prepare();

    QString homePath() const { return home.path(); }
    QString homePath(const QString &name) const { return home.filePath(name); }
    QString checkoutPath(const QString &name) const { return checkoutDir + QLatin1Char('/') + name; }

    // <signs>: the signalling target, the token service's URL and the PEM certificate that the
    // signalling service's is checked against; no element without a target.
    struct Signs
    {
        QString target;
        QString tokenService;
        QByteArray certificate;
    };

    void writeConfiguration(const Configuration &configuration, const Signs &signs = Signs());
    // The settings file the program keeps in its home (QSettings' INI text).
    void writeSettings(const QByteArray &ini);
    // The scene's main.qml, alone.
    void writeScene(const QByteArray &mainQml);
    // The scene of `sourceQml` copied in, its main.qml as RealScene.qml, with `reporter` as the
    // main.qml that loads it and find.js beside them; false when a copy fails.
    bool writeReportedScene(const QString &sourceQml, const QByteArray &reporter);

    // The system's environment with the home's folders and an X server's display, on xcb.
    QProcessEnvironment environment(const QString &display) const;

private:
    const QString checkoutDir;
    QTemporaryDir home;
};
