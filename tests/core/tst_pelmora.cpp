// The controller's QML surface and its slots, on a real controller (real model, no sound server,
// translation off so that nothing leaves the machine), driven through its real senders: the
// microcontroller's serial line, the phone bridge's settings replies, the drop-file and
// demonstration timers, the sign-language token service; the capture pipeline's and the chat
// client's signals are emitted by the test.
#include "controller_suite.h"
#include "closed_port.h"
#include "fake_http_server.h"
#include "log_capture.h"
#include "spi_wire.h"
#include "on_scope_exit.h"
#include "set_up_failure.h"
#include "stall_watch.h"
#include "stdout_capture.h"
#include "test_files.h"
#include "v_bluetooth_controller.h"
#include "v_buttons_controller.h"
#include "v_abstract_recognizer.h"
#include "v_drop_file_reader.h"
#include "v_module_settings.h"
#include "v_pelmora.h"
#include "v_sound_processor.h"

#include <QCoreApplication>
#include <QDate>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QDir>
#include <QElapsedTimer>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <functional>
#include <memory>

#include <sys/stat.h>
#include <sys/time.h>

namespace {

// The wall clock that Qt reads (QDateTime::currentMSecsSinceEpoch calls gettimeofday), held at a
// chosen moment while a test sets one; the clocks of timers (monotonic) are not touched.
std::atomic<qint64> pinnedWallClockMs{-1};

} // namespace

extern "C" int gettimeofday(struct timeval *__restrict tv, void *__restrict) __THROW
{
    const qint64 pinned = pinnedWallClockMs.load();
    if (pinned >= 0) {
        tv->tv_sec = time_t(pinned / 1000);
        tv->tv_usec = suseconds_t(pinned % 1000 * 1000);
        return 0;
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = suseconds_t(now.tv_nsec / 1000);
    return 0;
}

namespace {

constexpr int WAIT_MS = 10000;
// Long enough that the demonstration timer does not fire while a test holds it.
constexpr int HELD_TIMER_MS = 3600 * 1000;

const QString MODEL = QStringLiteral("/usr/local/share/pelmora/models/silero_vad.onnx");

QStringList methodsOf(QMetaMethod::MethodType type, const QMetaObject &meta)
{
    QStringList names;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        if (method.methodType() == type)
            names << QString::fromLatin1(method.methodSignature()) + QLatin1Char(' ') +
                         QString::fromLatin1(method.parameterNames().join(','));
    }
    return names;
}

QStringList bodiesOf(const FakeHttpServer &server, const QByteArray &path)
{
    QStringList bodies;
    for (const HttpRequest &request : server.requestsTo(path))
        bodies << QString::fromUtf8(request.body);
    return bodies;
}

// moc cannot read raw strings inside the test class.
const QByteArray PHONE_SETTINGS = R"({"fontsScale": 2, "usingMicrophoneArray": false, "pushToRecognize": true,
    "bluetoothConnected": true, "brailleDisplayConnected": true, "saveSound": true, "enableTranslation": true,
    "translationLanguageCode": "de", "userTexts": ["///Анна", "Привет"], "currentBrailleInput": "пр",
    "clearScreen": true})";

// What the program printed, without the lines of QtTest's own logger, which writes the
// components' debug messages to standard output as well.
QStringList printedLines(StdoutCapture &out)
{
    QStringList printed;
    for (const QString &line : out.lines()) {
        if (!line.startsWith(QLatin1String("QDEBUG : ")) && !line.startsWith(QLatin1String("QWARN  : ")) &&
            !line.startsWith(QLatin1String("QINFO  : ")) && !line.startsWith(QLatin1String("QSYSTEM: ")))
            printed << line;
    }
    return printed;
}

QString homeFile(const QString &name)
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::HomeLocation)).filePath(name);
}

// The dialogue's lines as the screen and the fan-out see them.
struct DemoLine
{
    bool visitor;
    QString text;
};

QString phraseBody(const QString &phrase)
{
    return QStringLiteral("{\n    \"chat\": {\n        \"phrase\": \"%1\"\n    }\n}\n").arg(phrase);
}

} // namespace

class TstPelmora : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir home;
    std::unique_ptr<SerialLine> line;
    std::unique_ptr<FakeHttpServer> bridge;
    std::unique_ptr<VPelmora> controller;

    // The sign-language service is the given target and token service (none by default).
    void makeController(const QString &signsTarget = QString(), const QString &tokenService = QString())
    {
        controller.reset();
        controller = std::make_unique<VPelmora>(home.path() + QStringLiteral("/sound_"), home.path(),
                                                QStringLiteral("key"), 0, 0, std::chrono::milliseconds(0), bridge->port(), 7,
                                                QString(), QStringLiteral("mic"), QString(), QString(), 0, 0,
                                                QStringLiteral("device-pw"), MODEL, 0.5f, signsTarget, tokenService, QString(), 0);
    }

    // The three state reports of the start-up have arrived; what the test does comes after them.
    void waitForStartUpReports()
    {
        for (const char *path : {"/microphone", "/fonts", "/userName"})
            QVERIFY2(bridge->waitForRequests(path, 1), path);
        bridge->clearRequests();
    }

    QString textLog() const
    {
        const QStringList logs = QDir(home.path()).entryList({QStringLiteral("*.txt")}, QDir::Files);
        if (logs.size() != 1)
            return QStringLiteral("<%1 text logs>").arg(logs.size());
        QFile file(home.filePath(logs.first()));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    VButtonsController *buttons() const { return controller->findChild<VButtonsController *>(); }
    VBluetoothController *phone() const { return controller->findChild<VBluetoothController *>(); }
    VSoundProcessor *processor() const { return controller->findChild<VSoundProcessor *>(); }
    // The chat client's textReceived, as its worker thread emits it for a guest's message (the
    // chat itself runs against a real server in tst_pelmora_chat).
    void chatTextArrives(const QString &text)
    {
        QObject *client = nullptr;
        for (QObject *child : controller->children()) {
            if (qstrcmp(child->metaObject()->className(), "VCloudClient") == 0)
                client = child;
        }
        QVERIFY(client);
        QVERIFY(QMetaObject::invokeMethod(client, "textReceived", Qt::DirectConnection, Q_ARG(QString, text)));
    }

    // The shared senders, with this suite's serial line, buttons reader, bridge and its client.
    template <typename Signal>
    void fromMicrocontroller(const QByteArray &message, Signal signal)
    {
        ::fromMicrocontroller(*line, buttons(), message, signal);
    }
    template <typename Signal>
    void fromPhone(const QByteArray &reply, Signal signal)
    {
        ::fromPhone(*bridge, phone(), reply, signal);
    }

    // The sound processor's signals as the capture pipeline emits them (queued to this thread).
    void phraseStarts() { Q_EMIT processor()->phraseStarted(); }
    void phraseEnds() { Q_EMIT processor()->phraseFinished(); }
    void recognized(const QString &text, bool isFinal) { Q_EMIT processor()->phraseRecognized(text, isFinal); }

    // The demonstration timer: checked for its interval, then held still until ticks() runs it.
    QTimer *holdDemonstrationTimer()
    {
        QList<QTimer *> found;
        for (QTimer *timer : controller->findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly)) {
            if (timer->interval() == 3000)
                found << timer;
        }
        if (found.size() != 1)
            return nullptr;
        found.first()->setInterval(HELD_TIMER_MS);
        return found.first();
    }

    // The timer fires count times at once and is held again; a timer that is not running does
    // not fire, and the wait fails.
    void ticks(QTimer *timer, int count)
    {
        int fired = 0;
        const QMetaObject::Connection counting = connect(timer, &QTimer::timeout, this, [&] {
            if (++fired == count)
                timer->setInterval(HELD_TIMER_MS);
        });
        timer->setInterval(1);
        QTRY_COMPARE_WITH_TIMEOUT(fired, count, WAIT_MS);
        disconnect(counting);
    }

    // The drop files' poll: the controller's own one-second timer.
    QTimer *dropFileTimer() const
    {
        for (QTimer *timer : controller->findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly)) {
            if (timer->interval() == 1000)
                return timer;
        }
        return nullptr;
    }

    static bool machineHasNetwork(const VPelmora &pelmora)
    {
        return pelmora.isEthernetConnected() || pelmora.isWifFiConnected();
    }

private Q_SLOTS:
    void init()
    {
        for (const QString &log : QDir(home.path()).entryList({QStringLiteral("*.txt")}, QDir::Files))
            QFile::remove(home.filePath(log));
        // Drop files a failed test left behind (a FIFO among them would hold the next writer).
        const QDir userHome(QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
        for (const QString &name : userHome.entryList({QStringLiteral("sos.txt"), QStringLiteral("message*.txt")},
                                                      QDir::Files | QDir::System | QDir::Hidden))
            QFile::remove(userHome.filePath(name));
        {
            VModuleSettings settings;
            settings.clear();
            settings.setTranslationEnabled(false);
        }
        // The line exists before the controller, which opens it at once.
        line = std::make_unique<SerialLine>();
        QVERIFY2(line->isConnected(), qPrintable(line->log()));
        bridge = std::make_unique<FakeHttpServer>();
        QVERIFY(bridge->listen());
        makeController();
    }

    void cleanup()
    {
        pinnedWallClockMs = -1;
        controller.reset();
        bridge.reset();
        line.reset();
    }

    void metaObject()
    {
        const QMetaObject &meta = VPelmora::staticMetaObject;
        const QStringList signalList = {
            "activeSoundSourceStatusChanged() ", "phraseRecognized(QString) phrase", "systemMessage(QString) message",
            "fontScaleChanged() ", "clearText() ", "textUp(bool) start", "textDown() ", "removeLastPhrase() ",
            "usingMicrophoneArrayChanged() ", "bluetoothConnectionChanged() ", "brailleDisplayConnectedChanged() ",
            "showUserTexts(QStringList) texts", "userNameChanged() ", "currentBrailleInputTextChanged(QString) newText",
            "recordingAllowedChanged() ", "pushToRecognizeChanged() ", "onlineChatEnabledChanged() ",
            "partialRecognitionResultChanged() ",
            "translated(QString,QString) text,translation", "signsSynthesisStateChanged() ",
            "enableSignsTranslationChanged() ",
        };
        QCOMPARE(methodsOf(QMetaMethod::Signal, meta), signalList);
        const QStringList slotList = {
            // public
            "connectNewBluetoothDevice() ", "setFontScale(double) scale", "sendHardwareStatusToCloud() ",
            "setRecordingAllowed(bool) allowed",
            // private
            "onPhraseStarted() ", "onPhraseFinished() ", "sendPhraseToBluetoothServer(QString) phrase",
            "onChangeFontSize() ", "onResetFontSize() ", "changeMicrophone() ",
            "setPushToRecognize(bool) pushToRecognize", "setActiveMicrophone(bool) usingMicrophoneArray",
            "setBluetoothConnected(bool) connected", "setBrailleDisplayConnected(bool) connected",
            "checkSosFile() ", "tryToRemoveSosFile() ", "onRemoveLastPhrase() ",
            "startSimulation(bool) start", "nextSimulatedPhrase() ", "processUserTexts(QStringList) texts", "sendSpeechStatusToCloud() ",
            "processConnectionToCloudEstablished() ", "processTextFromCloud(QString) text",
            "enableOnlineChat(bool) enable", "enableOnlineChatComments(bool) enable",
            "enableSignsLanguage(bool) enable", "enableTranslation(bool) enable",
            "setTranslationLanguageCode(QString) code", "setRecognitionLanguageCode(QString) code",
            "clearScreen() ", "setSaveSound(bool) save", "processRecognizedPhrase(QString,bool) phrase,isFinal",
            "saveSignsTokens(QString,QString,QDateTime,QDateTime) accessToken,refreshToken,accessTokenExpires,refreshTokenExpires",
            "onNewUserName(QString,bool) name,saveOnDisconnect", "togglePushToRecognize() ",
            "onJackConnected(bool) conneted", "toggleRecordingAllowed() ",
            "onHardwareMicrophoneButtonPressed(bool) pressed",
        };
        QCOMPARE(methodsOf(QMetaMethod::Slot, meta), slotList);
        QCOMPARE(methodsOf(QMetaMethod::Method, meta),
                 (QStringList{"isWifFiConnected() ", "isEthernetConnected() ", "clearVisibleTexts() ", "addKeyboardInput(QString) text",
                              "removeLastPhraseFromUsbLog() ",
                              "synthesizeSignsLanguage(QString,bool,float) text,wasWritten,cropRatio",
                              "isUrgentTextRepeated() "}));
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
            const QMetaMethod method = meta.method(i);
            const bool publicSlot = method.methodType() != QMetaMethod::Slot || slotList.indexOf(QString::fromLatin1(method.methodSignature()) + QLatin1Char(' ') + QString::fromLatin1(method.parameterNames().join(','))) < 4;
            QCOMPARE(method.access() == QMetaMethod::Public, publicSlot);
        }

        QStringList properties;
        for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
            const QMetaProperty property = meta.property(i);
            properties << QStringLiteral("%1 %2%3%4").arg(QLatin1String(property.name()), QLatin1String(property.typeName()),
                                                          property.isWritable() ? QStringLiteral(" W") : QString(),
                                                          property.isConstant() ? QStringLiteral(" C") : QString());
        }
        QCOMPARE(properties, (QStringList{
                                 "activeSoundSourceFound bool", "fontScale double W", "isUsingMicrophoneArray bool",
                                 "bluetoothConnected bool", "brailleDisplayConnected bool", "minFontScale double C",
                                 "maxFontScale double C", "fontScaleStep double C", "enableSignsTranslation bool", "userName QString",
                                 "recordingAllowed bool W", "pushToRecognize bool", "onlineChatEnabled bool",
                                 "partialRecognitionResult QString", "remoteVideoRenderer QObject* C",
                                 "signsSynthesisState VSignsSynthesisFacade::CallState",
                             }));
    }

    void fontScaleSteps_data()
    {
        QTest::addColumn<double>("start");
        QTest::addColumn<QList<double>>("steps");
        QTest::newRow("1 to 2 to 3 to 1") << 1.0 << QList<double>{2, 3, 1};
        QTest::newRow("from the phone's 1.5") << 1.5 << QList<double>{2.5, 1};
    }

    void fontScaleSteps()
    {
        QFETCH(double, start);
        QFETCH(QList<double>, steps);
        controller->setFontScale(start);
        QSignalSpy changed(controller.get(), &VPelmora::fontScaleChanged);
        StdoutCapture out;
        QStringList expectedLines;
        for (const double step : steps) {
            fromMicrocontroller("SB3S\r", &VButtonsController::changeFontSize);
            QCOMPARE(controller->fontScale(), step);
            expectedLines << QStringLiteral("New font scale: %1").arg(step);
        }
        QCOMPARE(changed.count(), steps.size());
        QCOMPARE(printedLines(out), expectedLines);
    }

    void fontScaleEpsilon()
    {
        controller->setFontScale(2);
        QSignalSpy changed(controller.get(), &VPelmora::fontScaleChanged);
        StdoutCapture out;
        controller->setFontScale(2);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(printedLines(out), QStringList());
        // One representable step above 2 differs by 2^-51, more than the epsilon.
        controller->setFontScale(std::nextafter(2.0, 3.0));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(printedLines(out).size(), 1);
        fromMicrocontroller("SB3L\r", &VButtonsController::resetFontSize);
        QCOMPARE(controller->fontScale(), 1.0);
    }

    void pushToRecognizeClosesTheMicrophone()
    {
        QSignalSpy recording(controller.get(), &VPelmora::recordingAllowedChanged);
        QSignalSpy mode(controller.get(), &VPelmora::pushToRecognizeChanged);
        StdoutCapture out;
        fromPhone("{\"pushToRecognize\": true}", &VBluetoothController::newPushToRecognize);
        fromPhone("{\"pushToRecognize\": true}", &VBluetoothController::newPushToRecognize);
        fromPhone("{\"pushToRecognize\": false}", &VBluetoothController::newPushToRecognize);
        QCOMPARE(controller->isRecordingAllowed(), false);
        QCOMPARE(recording.count(), 2);
        QCOMPARE(mode.count(), 2);
        QCOMPARE(printedLines(out), (QStringList{"New push to recognize: 1", "New push to recognize: 0"}));
    }

    void recordingPermissionByMode_data()
    {
        QTest::addColumn<bool>("push");
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("allowed");
        // entering a mode leaves the microphone closed
        QTest::newRow("free: toggle opens") << false << "toggle" << true;
        QTest::newRow("free: button ignored") << false << "press" << false;
        QTest::newRow("push: toggle ignored") << true << "toggle" << false;
        QTest::newRow("push: button held") << true << "press" << true;
        QTest::newRow("push: button released") << true << "release" << false;
    }

    void recordingPermissionByMode()
    {
        QFETCH(bool, push);
        QFETCH(QString, action);
        QFETCH(bool, allowed);
        fromPhone("{\"pushToRecognize\": true}", &VBluetoothController::newPushToRecognize);
        if (!push)
            fromPhone("{\"pushToRecognize\": false}", &VBluetoothController::newPushToRecognize);
        QCOMPARE(controller->isRecordingAllowed(), false);
        if (action == QLatin1String("toggle"))
            fromMicrocontroller("SB4S\r", &VButtonsController::toggleMicrophone);
        else if (action == QLatin1String("press"))
            fromMicrocontroller("SB4L\r", &VButtonsController::microphoneButtonPressed);
        else
            fromMicrocontroller("SB4U\r", &VButtonsController::microphoneButtonPressed);
        QCOMPARE(controller->isRecordingAllowed(), allowed);
        // Written also when unchanged, and from QML in either mode.
        QSignalSpy recording(controller.get(), &VPelmora::recordingAllowedChanged);
        controller->setRecordingAllowed(allowed);
        QCOMPARE(recording.count(), 1);
    }

    void finalTextShaping_data()
    {
        QTest::addColumn<QString>("phrase");
        QTest::addColumn<bool>("resultsEnabled");
        QTest::addColumn<QStringList>("published");
        QTest::newRow("blanks around, Cyrillic") << "  привет мир  " << true << QStringList{"Привет мир."};
        QTest::newRow("full stop kept") << "hello. " << true << QStringList{"Hello."};
        QTest::newRow("question mark gets a full stop") << "как дела? " << true << QStringList{"Как дела?."};
        QTest::newRow("digits") << "123 " << true << QStringList{"123."};
        QTest::newRow("blanks only") << "   " << true << QStringList{};
        QTest::newRow("results switched off") << "привет " << false << QStringList{};
    }

    void finalTextShaping()
    {
        QFETCH(QString, phrase);
        QFETCH(bool, resultsEnabled);
        QFETCH(QStringList, published);
        {
            const StdoutCapture quiet;
            controller->enableRecognitionResults(resultsEnabled);
        }
        recognized(QStringLiteral("частичный "), false);
        QSignalSpy shown(controller.get(), &VPelmora::phraseRecognized);
        QSignalSpy partialChanged(controller.get(), &VPelmora::partialRecognitionResultChanged);
        recognized(phrase, true);
        QStringList shownTexts;
        for (const QVariantList &arguments : shown)
            shownTexts << arguments.first().toString();
        QCOMPARE(shownTexts, published);
        QCOMPARE(controller->getPartialRecognitionResult(), QString());
        QCOMPARE(partialChanged.count(), 1);
        // The fan-out: the text log of the run gets what the screen got.
        QCOMPARE(textLog(), published.isEmpty() ? QString() : published.join('\n') + '\n');
    }

    void partialTextStaysAsReceived()
    {
        QSignalSpy partialChanged(controller.get(), &VPelmora::partialRecognitionResultChanged);
        QSignalSpy shown(controller.get(), &VPelmora::phraseRecognized);
        recognized(QStringLiteral(" при "), false);
        recognized(QStringLiteral(" при "), false);
        QCOMPARE(controller->getPartialRecognitionResult(), QStringLiteral(" при "));
        QCOMPARE(partialChanged.count(), 2);
        QCOMPARE(shown.count(), 0);
    }

    void demonstrationModeIgnoresThePipeline()
    {
        VModuleSettings().setUseDemoMode(true);
        QSignalSpy partialChanged(controller.get(), &VPelmora::partialRecognitionResultChanged);
        QSignalSpy speech(controller.get(), &VPelmora::activeSoundSourceStatusChanged);
        phraseStarts();
        recognized(QStringLiteral("да"), true);
        phraseEnds();
        QCOMPARE(partialChanged.count() + speech.count(), 0);
        VModuleSettings().setUseDemoMode(false);
        phraseStarts();
        QCOMPARE(controller->isActiveSoundSourceFound(), true);
        phraseEnds();
        QCOMPARE(controller->isActiveSoundSourceFound(), false);
        QCOMPARE(speech.count(), 2);
    }

    void typedAndChatTexts()
    {
        QSignalSpy shown(controller.get(), &VPelmora::phraseRecognized);
        QSignalSpy user(controller.get(), &VPelmora::showUserTexts);
        controller->addKeyboardInput(QStringLiteral("Добрый день"));
        chatTextArrives(QStringLiteral("+Да"));
        fromPhone("{\"userTexts\": [\"раз\", \"два\"]}", &VBluetoothController::newUserTexts);
        QCOMPARE(shown.count(), 0);
        QCOMPARE(user.count(), 2);
        QCOMPARE(user.at(0).first().toStringList(), QStringList{"Да"});
        QCOMPARE(user.at(1).first().toStringList(), (QStringList{"раз", "два"}));
        // Typed and chat texts keep their mark in the log; the phone's own texts are not logged.
        QCOMPARE(textLog(), QStringLiteral("+Добрый день\n+Да\n"));
    }

    void phoneDisconnection_data()
    {
        QTest::addColumn<QString>("announced");
        QTest::addColumn<bool>("kept");
        QTest::newRow("name for good") << "Анна" << true;
        QTest::newRow("name for this connection") << "Олег" << false;
    }

    void phoneDisconnection()
    {
        QFETCH(QString, announced);
        QFETCH(bool, kept);
        fromPhone("{\"bluetoothConnected\": true}", &VBluetoothController::newBluetoothConnectionStatus);
        QSignalSpy names(controller.get(), &VPelmora::userNameChanged);
        // "///" names the user for good, "//" for this connection only.
        const QString entry = (kept ? QStringLiteral("///") : QStringLiteral("//")) + announced;
        fromPhone(QStringLiteral("{\"userTexts\": [\"%1\", \"%1\"]}").arg(entry).toUtf8(), &VBluetoothController::newUserName);
        QTRY_COMPARE_WITH_TIMEOUT(names.count(), 2, WAIT_MS);
        QCOMPARE(controller->getUserName(), announced);

        QSignalSpy cleared(controller.get(), &VPelmora::clearText);
        QSignalSpy messages(controller.get(), &VPelmora::systemMessage);
        fromPhone("{\"bluetoothConnected\": false}", &VBluetoothController::newBluetoothConnectionStatus);
        fromPhone("{\"bluetoothConnected\": false}", &VBluetoothController::newBluetoothConnectionStatus);
        QCOMPARE(controller->getUserName(), kept ? announced : QString());
        QCOMPARE(names.count(), 3);
        QCOMPARE(cleared.count(), 1);
        const QString pairing = QStringLiteral("Системное сообщение: Для подключения телефона к устройству распознавания речи "
                                               "выберите появившееся устройство с именем «Пелмора №7» из списка на экране.");
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages.first().first().toString(), pairing);
        QCOMPARE(textLog(), pairing + '\n');
    }

    void settingsSetters()
    {
        QSignalSpy cleared(controller.get(), &VPelmora::clearText);
        QSignalSpy signs(controller.get(), &VPelmora::enableSignsTranslationChanged);
        const auto translation = &VBluetoothController::newEnableTranslation;
        fromPhone("{\"enableTranslation\": false}", translation);
        QCOMPARE(cleared.count(), 0);
        fromPhone("{\"enableTranslation\": true}", translation);
        QCOMPARE(cleared.count(), 1);
        QCOMPARE(VModuleSettings().translationEnabled(), true);
        fromPhone("{\"enableTranslation\": false}", translation);

        fromPhone("{\"enableSignsLanguage\": true}", &VBluetoothController::newEnableSignsLanguage);
        fromPhone("{\"enableSignsLanguage\": false}", &VBluetoothController::newEnableSignsLanguage);
        QCOMPARE(signs.count(), 1);

        const auto recognition = &VBluetoothController::newRecognitionLanguageCode;
        fromPhone("{\"recognitionLanguageCode\": \"ru-RU\"}", recognition);
        QCOMPARE(signs.count(), 1);
        fromPhone("{\"recognitionLanguageCode\": \"en-US\"}", recognition);
        QCOMPARE(signs.count(), 2);
        QCOMPARE(VModuleSettings().recognitionLanguageCode(), QStringLiteral("en-US"));
        QCOMPARE(controller->findChild<VAbstractRecognizer *>()->languageCode(), QStringLiteral("en-US"));

        fromPhone("{\"translationLanguageCode\": \"de\"}", &VBluetoothController::newTranslationLanguageCode);
        QCOMPARE(VModuleSettings().translationLanguageCode(), QStringLiteral("de"));
        fromPhone("{\"saveSound\": true}", &VBluetoothController::newSaveSound);
        QCOMPARE(VModuleSettings().saveSound(), true);
        QVERIFY(processor()->saveSound);
    }

    void microphoneSwitching_data()
    {
        QTest::addColumn<bool>("arrayBefore");
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("arrayAfter");
        QTest::addColumn<QStringList>("printed");
        QTest::newRow("jack plugged in while the array is used") << true << "jack in" << false << QStringList{"New using microphone array status: 0"};
        QTest::newRow("jack plugged in, single microphone already") << false << "jack in" << false << QStringList{};
        QTest::newRow("jack pulled out") << false << "jack out" << true << QStringList{"New using microphone array status: 1"};
        QTest::newRow("phone asks for the microphone in use") << true << "phone array" << true << QStringList{};
        QTest::newRow("phone asks for the single microphone") << true << "phone single" << false << QStringList{"New using microphone array status: 0"};
        QTest::newRow("phone asks twice: one switch") << false << "phone array twice" << true << QStringList{"New using microphone array status: 1"};
    }

    void microphoneSwitching()
    {
        QFETCH(bool, arrayBefore);
        QFETCH(QString, action);
        QFETCH(bool, arrayAfter);
        QFETCH(QStringList, printed);
        const auto phoneMicrophone = &VBluetoothController::newActiveMicrophone;
        if (controller->isUsingMicrophoneArray() != arrayBefore)
            fromPhone(arrayBefore ? "{\"usingMicrophoneArray\": true}" : "{\"usingMicrophoneArray\": false}", phoneMicrophone);
        QCOMPARE(controller->isUsingMicrophoneArray(), arrayBefore);
        QSignalSpy changed(controller.get(), &VPelmora::usingMicrophoneArrayChanged);
        StdoutCapture out;
        if (action.startsWith(QLatin1String("jack")))
            fromMicrocontroller(action == QLatin1String("jack in") ? "JACK_IN\r" : "JACK_OUT\r", &VButtonsController::jackConnected);
        else if (action.startsWith(QLatin1String("phone array")))
            fromPhone("{\"usingMicrophoneArray\": true}", phoneMicrophone);
        else
            fromPhone("{\"usingMicrophoneArray\": false}", phoneMicrophone);
        if (action.endsWith(QLatin1String("twice")))
            fromPhone("{\"usingMicrophoneArray\": true}", phoneMicrophone);
        QCOMPARE(controller->isUsingMicrophoneArray(), arrayAfter);
        QCOMPARE(VModuleSettings().usingMicrophoneArray(), arrayAfter);
        QCOMPARE(changed.count(), printed.size());
        QCOMPARE(out.lines().filter(QStringLiteral("New using microphone array status: ")), printed);
    }

    void phoneBridgeAtStartUp()
    {
        for (const char *path : {"/microphone", "/fonts", "/userName"})
            QVERIFY2(bridge->waitForRequests(path, 1), path);
        QCOMPARE(bodiesOf(*bridge, "/microphone"), QStringList{"usingMicrophoneArray=1"});
        QCOMPARE(bodiesOf(*bridge, "/fonts"), QStringList{"newScale=1"});
        QCOMPARE(bodiesOf(*bridge, "/userName"), QStringList{"username="});
        // The phone's settings are asked for once a second from the start.
        QVERIFY(bridge->waitForRequests("/settings", 1));
    }

    // What each action tells the phone bridge.
    void phoneBridgeReports()
    {
        struct Row
        {
            const char *name;
            std::function<void()> action;
            QList<QPair<QByteArray, QString>> expected;
        };
        const QString pairing = QStringLiteral("Системное сообщение: Для подключения телефона к устройству распознавания речи "
                                               "выберите появившееся устройство с именем «Пелмора №7» из списка на экране.");
        const QList<Row> rows = {
            {"font scale", [&] { controller->setFontScale(2.5); }, {{"/fonts", "newScale=2.5"}}},
            {"power button", [&] { fromMicrocontroller("SB1S\r", &VButtonsController::toggleMicrophoneMode); },
             {{"/pushToRecognize", "pushToRecognize=1"}}},
            {"jack in", [&] { fromMicrocontroller("JACK_IN\r", &VButtonsController::jackConnected); },
             {{"/microphone", "usingMicrophoneArray=0"}, {"/jackConnected", "jackConnected=1"}}},
            {"jack in again", [&] { fromMicrocontroller("JACK_IN\r", &VButtonsController::jackConnected); },
             {{"/jackConnected", "jackConnected=1"}}},
            // The level is the code of the message's fourth character: '2' is 50.
            {"power level", [&] { fromMicrocontroller("pw_2\r", &VButtonsController::newPowerLevel); },
             {{"/powerLevel", "powerLevel=50"}}},
            {"removed phrase", [&] { fromMicrocontroller("SB5S\r", &VButtonsController::removeLastPhrase); },
             {{"/remove_last", ""}}},
            {"cleared texts", [&] { controller->clearVisibleTexts(); }, {{"/clear_texts", ""}}},
            {"user name", [&] { fromPhone("{\"userTexts\": [\"///Ан & Ян\"]}", &VBluetoothController::newUserName); },
             {{"/userName", "username=%D0%90%D0%BD%20%26%20%D0%AF%D0%BD"}}},
            {"typed text", [&] { controller->addKeyboardInput(QStringLiteral("Добрый день")); },
             {{"/text", phraseBody(QStringLiteral("+Добрый день"))}}},
            {"chat text", [&] { chatTextArrives(QStringLiteral("+Да")); }, {{"/text", phraseBody(QStringLiteral("+Да"))}}},
            {"final phrase", [&] { recognized(QStringLiteral("привет мир "), true); },
             {{"/text", phraseBody(QStringLiteral("Привет мир."))}}},
            {"phone disconnected",
             [&] {
                 const auto status = &VBluetoothController::newBluetoothConnectionStatus;
                 fromPhone("{\"bluetoothConnected\": true}", status);
                 fromPhone("{\"bluetoothConnected\": false}", status);
             },
             {{"/userName", "username=%D0%90%D0%BD%20%26%20%D0%AF%D0%BD"}, {"/text", phraseBody(pairing)}}},
            {"phrase start", [&] { phraseStarts(); }, {{"/recognizing", "recognizing=1"}}},
            {"phrase end", [&] { phraseEnds(); }, {{"/recognizing", "recognizing=0"}}},
        };
        waitForStartUpReports();
        for (const Row &row : rows) {
            row.action();
            for (const auto &[path, body] : row.expected) {
                QVERIFY2(bridge->waitForRequests(path, 1), row.name);
                const QList<HttpRequest> requests = bridge->requestsTo(path);
                QVERIFY2(requests.size() == 1, row.name);
                QCOMPARE(QString::fromUtf8(requests.first().body), body);
                QCOMPARE(requests.first().headers.value("content-type"),
                         QByteArray(path == "/text" ? "application/json" : "text/plain"));
            }
            bridge->clearRequests();
        }
        // The phone's own texts are not sent back to it.
        fromPhone("{\"userTexts\": [\"раз\"]}", &VBluetoothController::newUserTexts);
        controller->clearVisibleTexts();
        QVERIFY(bridge->waitForRequests("/clear_texts", 1));
        QVERIFY(bridge->requestsTo("/text").isEmpty());
    }

    // A settings reply of the phone drives the controller's setters.
    void phoneSettingsReply()
    {
        waitForStartUpReports();
        QSignalSpy user(controller.get(), &VPelmora::showUserTexts);
        QSignalSpy cleared(controller.get(), &VPelmora::clearText);
        QSignalSpy braille(controller.get(), &VPelmora::currentBrailleInputTextChanged);
        StdoutCapture out;
        bridge->enqueueResponse("/settings", 200,
                                PHONE_SETTINGS);
        QTRY_COMPARE_WITH_TIMEOUT(cleared.count(), 2, 10000); // enableTranslation, then clearScreen
        QCOMPARE(controller->fontScale(), 2.0);
        QCOMPARE(controller->isUsingMicrophoneArray(), false);
        QCOMPARE(controller->isPushToRecognize(), true);
        QCOMPARE(controller->isRecordingAllowed(), false);
        QCOMPARE(controller->isBluetoothConnected(), true);
        QCOMPARE(controller->isBrailleDisplayConnected(), true);
        QCOMPARE(controller->getUserName(), QStringLiteral("Анна"));
        QCOMPARE(VModuleSettings().userName(), QStringLiteral("Анна"));
        QCOMPARE(VModuleSettings().saveSound(), true);
        QCOMPARE(VModuleSettings().translationLanguageCode(), QStringLiteral("de"));
        QCOMPARE(user.count(), 1);
        QCOMPARE(user.first().first().toStringList(), QStringList{"Привет"});
        QCOMPARE(braille.count(), 1);
        QCOMPARE(braille.first().first().toString(), QStringLiteral("пр"));
        QVERIFY(out.lines().contains(QStringLiteral("New font scale: 2")));
        // The controller tells the phone what it changed on the phone's word, but not the mode.
        QVERIFY(bridge->waitForRequests("/fonts", 1));
        QCOMPARE(bodiesOf(*bridge, "/fonts"), QStringList{"newScale=2"});
        QVERIFY(bridge->waitForRequests("/microphone", 1));
        QCOMPARE(bodiesOf(*bridge, "/microphone"), QStringList{"usingMicrophoneArray=0"});
        QVERIFY(bridge->waitForRequests("/userName", 1));
        QCOMPARE(bodiesOf(*bridge, "/userName"), QStringList{"username=%D0%90%D0%BD%D0%BD%D0%B0"});
        // The next polls carry the new values back and change nothing.
        const int polls = bridge->requestsTo("/settings").size();
        QVERIFY(bridge->waitForRequests("/settings", polls + 2));
        QVERIFY(QString::fromUtf8(bridge->requestsTo("/settings").last().body)
                    .startsWith(QStringLiteral("pushToRecognize=1&usingMicrophoneArray=0&fontsScale=2&bluetoothConnected=1&"
                                               "brailleDisplayConnected=1&")));
        QCOMPARE(cleared.count(), 2);
        QVERIFY(bridge->requestsTo("/pushToRecognize").isEmpty());
    }

    // The ring points at the speaker only when the recorder knows a direction; without one it
    // is never opened, and each phrase end darkens it.
    void ringWithoutDirection()
    {
        const SpiWire wire;
        phraseStarts();
        QCOMPARE(wire.opens(), 0);
        QVERIFY(wire.frames().isEmpty());
        phraseEnds();
        QCOMPARE(wire.opens(), 0);
        QCOMPARE(wire.frames(), QList<QByteArray>{SpiWire::frameLighting({})});
        QCOMPARE(wire.frameDescriptors(), QList<int>{-1});
    }

    // An urgent file is announced at every poll through the whole fan-out until removed; the
    // scene is asked for its signing at the first announcement, and not again while that request
    // is still to come (no scene here) and the file stays unchanged.
    void urgentDropFile()
    {
        waitForStartUpReports();
        QSignalSpy shown(controller.get(), &VPelmora::phraseRecognized);
        QList<bool> repeated;
        connect(controller.get(), &VPelmora::phraseRecognized, this, [&] { repeated << controller->isUrgentTextRepeated(); });
        writeTestFile(homeFile("sos.txt"), "Пожар! Выходите\n");
        const OnScopeExit removeFile([] { QFile::remove(homeFile("sos.txt")); });
        QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 5, 15000);
        QFile::remove(homeFile("sos.txt"));
        const QString text = QStringLiteral("Пожар! Выходите\n");
        for (const QList<QVariant> &emission : shown)
            QCOMPARE(emission.first().toString(), text);
        QCOMPARE(repeated.mid(0, 5), (QList<bool>{false, true, true, true, true}));
        QVERIFY(!controller->isUrgentTextRepeated());
        QVERIFY(bridge->waitForRequests("/text", 5));
        QCOMPARE(bodiesOf(*bridge, "/text").mid(0, 5), QStringList(QVector<QString>(5, phraseBody(QStringLiteral("Пожар! Выходите\\n"))).toList()));
        QVERIFY(textLog().startsWith((text + QLatin1Char('\n')).repeated(5)));

        // The same text once the file was gone is new again.
        shown.clear();
        repeated.clear();
        writeTestFile(homeFile("message1.txt"), "после");
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(homeFile("message1.txt")), 15000);
        writeTestFile(homeFile("sos.txt"), "Пожар! Выходите\n");
        QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 3, 15000);
        QCOMPARE(repeated.mid(0, 3), (QList<bool>{false, false, true}));
    }

    void messageDropFiles()
    {
        QSignalSpy shown(controller.get(), &VPelmora::phraseRecognized);
        // Written complete at one moment, as writers of drop files do.
        const QString staging = home.filePath(QStringLiteral("staging"));
        QDir().mkpath(staging);
        const QList<QPair<QString, QByteArray>> files = {
            {"message3.txt", "третье"},  {"message1.txt", "первое\0мусор"}, {"message2.txt", ""},
            {"message11.txt", "лишнее"}, {"message01.txt", "с нулём"},
        };
        for (const auto &[name, content] : files)
            writeTestFile(staging + '/' + name, content);
        for (const auto &[name, content] : files)
            QVERIFY(QFile::rename(staging + '/' + name, homeFile(name)));
        const OnScopeExit removeFiles([] {
            QFile::remove(homeFile("message11.txt"));
            QFile::remove(homeFile("message01.txt"));
        });
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(homeFile("message3.txt")), 10000);
        QCOMPARE(shown.count(), 2);
        QCOMPARE(shown.at(0).first().toString(), QStringLiteral("первое"));
        QCOMPARE(shown.at(1).first().toString(), QStringLiteral("третье"));
        QVERIFY(!QFile::exists(homeFile("message1.txt")));
        QVERIFY(!QFile::exists(homeFile("message2.txt")));
        QVERIFY(QFile::exists(homeFile("message11.txt")));
        QVERIFY(QFile::exists(homeFile("message01.txt")));
        QCOMPARE(textLog(), QStringLiteral("первое\nтретье\n"));
    }

    // A FIFO or a device under a drop file's name is skipped with a line, without holding the
    // main thread (opening a FIFO waits for a writer; a device may never end); the poll goes on.
    // An urgent FIFO that stays is warned about once, not at every poll.
    void dropFilesThatAreNotRegularFiles()
    {
        int polls = 0;
        connect(dropFileTimer(), &QTimer::timeout, this, [&polls] { ++polls; });
        const LogCapture log;
        QSignalSpy shown(controller.get(), &VPelmora::phraseRecognized);
        QVERIFY(::mkfifo(QFile::encodeName(homeFile("sos.txt")).constData(), 0600) == 0);
        QVERIFY(::mkfifo(QFile::encodeName(homeFile("message2.txt")).constData(), 0600) == 0);
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), homeFile("message4.txt")));
        const OnScopeExit removeFiles([] {
            for (const char *name : {"sos.txt", "message2.txt", "message4.txt", "message5.txt"})
                QFile::remove(homeFile(name));
        });
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
        ticker.start(50);

        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(homeFile("message2.txt")), 10000);
        QVERIFY(!QFileInfo(homeFile("message4.txt")).isSymLink());
        writeTestFile(homeFile("message5.txt"), "после");
        QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, 10000);
        QCOMPARE(shown.first().first().toString(), QStringLiteral("после"));
        // The urgent FIFO stays, skipped at every poll.
        const int pollsBefore = polls;
        QTRY_VERIFY_WITH_TIMEOUT(polls >= pollsBefore + 10, 30000);
        QCOMPARE(log.count(QStringLiteral("Drop file is not a regular file, skipped: ") + homeFile("sos.txt")), 1);
        QCOMPARE(log.count(QStringLiteral("Drop file is not a regular file, skipped: ") + homeFile("message2.txt")), 1);
        QCOMPARE(log.count(QStringLiteral("Drop file is not a regular file, skipped: ") + homeFile("message4.txt")), 1);
        QVERIFY(QFileInfo(homeFile("sos.txt")).exists());
        QVERIFY(ticks >= 10);
    }

    // A huge urgent file: only its beginning is read and shown, with one warning for the file,
    // and the polls leave the main thread free (a 50-ms timer keeps firing).
    void largeUrgentFile()
    {
        QTimer *const poll = dropFileTimer();
        QVERIFY(poll);
        const QByteArray line = "Пожар! Выходите через западный выход.\n";
        const QByteArray content = line.repeated(100 * 1000 * 1000 / line.size());
        writeTestFile(homeFile("staging"), content);
        const LogCapture log;
        QSignalSpy shown(controller.get(), &VPelmora::phraseRecognized);
        QVERIFY(QFile::rename(homeFile("staging"), homeFile("sos.txt")));
        const OnScopeExit removeFile([] { QFile::remove(homeFile("sos.txt")); });
        QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty(), 15000);

        int polls = 0;
        connect(poll, &QTimer::timeout, this, [&polls] { ++polls; });
        qint64 longestGapMs = 0;
        {
            const StallWatch watch;
            QTRY_VERIFY_WITH_TIMEOUT(polls >= 3, 15000);
            longestGapMs = watch.longestMs();
        }
        // Reading and publishing the whole file held the thread for about 1.6 s a poll here;
        // its beginning takes a few ms.
        QVERIFY2(longestGapMs < 700, qPrintable(QString::number(longestGapMs)));

        const QString prefix = QString::fromUtf8(content.left(int(VDropFileReader::MAX_BYTES)));
        for (const QList<QVariant> &emission : shown) {
            const QString text = emission.first().toString();
            // Cut behind the last whole character.
            QVERIFY2(prefix.startsWith(text) && prefix.size() - text.size() <= 1, qPrintable(QString::number(text.size())));
        }
        QCOMPARE(log.count(QStringLiteral("Drop file longer than 65536 bytes, only its beginning is shown: ") + homeFile("sos.txt")), 1);
    }

    // Which button signals end an urgent text: each runs its own receiver first.
    void buttonsRemoveTheUrgentFile_data()
    {
        QTest::addColumn<QString>("press");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<bool>("removed");
        QTest::newRow("backspace long press") << "clearTexts" << QByteArray("SB5L\r") << true;
        QTest::newRow("font size short press") << "changeFontSize" << QByteArray("SB3S\r") << true;
        QTest::newRow("position long press") << "textUp true" << QByteArray("SB2L\r") << true;
        QTest::newRow("position release") << "textUp false" << QByteArray("SB2U\r") << true;
        QTest::newRow("position short press") << "textDown" << QByteArray("SB2S\r") << true;
        QTest::newRow("font size long press") << "resetFontSize" << QByteArray("SB3L\r") << false;
        QTest::newRow("backspace short press") << "removeLastPhrase" << QByteArray("SB5S\r") << false;
        QTest::newRow("phone clears the screen") << "phone clearScreen" << QByteArray("{\"clearScreen\": true}") << false;
    }

    void buttonsRemoveTheUrgentFile()
    {
        QFETCH(QString, press);
        QFETCH(QByteArray, message);
        QFETCH(bool, removed);
        writeTestFile(homeFile("sos.txt"), "Пожар");
        const OnScopeExit removeFile([] { QFile::remove(homeFile("sos.txt")); });
        // The file still exists when the button's own receiver runs.
        QStringList seen;
        const auto record = [&](const char *what) { seen << QStringLiteral("%1 %2").arg(what).arg(QFile::exists(homeFile("sos.txt"))); };
        connect(controller.get(), &VPelmora::clearText, this, [&] { record("clearText"); });
        connect(controller.get(), &VPelmora::fontScaleChanged, this, [&] { record("fontScaleChanged"); });
        connect(controller.get(), &VPelmora::textUp, this, [&] { record("textUp"); });
        connect(controller.get(), &VPelmora::textDown, this, [&] { record("textDown"); });
        if (press == QLatin1String("clearTexts"))
            fromMicrocontroller(message, &VButtonsController::clearTexts);
        else if (press == QLatin1String("changeFontSize"))
            fromMicrocontroller(message, &VButtonsController::changeFontSize);
        else if (press.startsWith(QLatin1String("textUp")))
            fromMicrocontroller(message, &VButtonsController::textUp);
        else if (press == QLatin1String("textDown"))
            fromMicrocontroller(message, &VButtonsController::textDown);
        else if (press == QLatin1String("resetFontSize"))
            fromMicrocontroller(message, &VButtonsController::resetFontSize);
        else if (press == QLatin1String("removeLastPhrase"))
            fromMicrocontroller(message, &VButtonsController::removeLastPhrase);
        else
            fromPhone(message, &VBluetoothController::clearScreen);
        QCOMPARE(QFile::exists(homeFile("sos.txt")), !removed);
        if (removed)
            QCOMPARE(seen.size(), 1);
        for (const QString &event : seen)
            QVERIFY2(event.endsWith(QLatin1String(" 1")), qPrintable(event));
    }

    void demonstrationCycle()
    {
        waitForStartUpReports();
        QSignalSpy cleared(controller.get(), &VPelmora::clearText);
        QStringList screen;
        connect(controller.get(), &VPelmora::phraseRecognized, this, [&](const QString &text) { screen << "phrase " + text; });
        connect(controller.get(), &VPelmora::showUserTexts, this, [&](const QStringList &texts) { screen << "user " + texts.join('|'); });
        connect(controller.get(), &VPelmora::clearText, this, [&] { screen << "clear"; });
        connect(controller.get(), &VPelmora::activeSoundSourceStatusChanged, this,
                [&] { screen << QStringLiteral("speech %1").arg(controller->isActiveSoundSourceFound()); });

        QTimer *const timer = holdDemonstrationTimer();
        QVERIFY(timer);
        const auto demonstration = &VBluetoothController::newUseDemoMode;
        const SpiWire wire;
        fromPhone("{\"useDemoMode\": true}", demonstration);
        QVERIFY(VModuleSettings().useDemoMode());
        QCOMPARE(screen, QStringList{"clear"});
        // The ring is dark (here: never opened): nothing is sent to it.
        QCOMPARE(wire.frames(), QList<QByteArray>());
        QVERIFY(bridge->waitForRequests("/clear_texts", 1));
        // Switching on again leaves the dialogue alone.
        fromPhone("{\"useDemoMode\": true}", demonstration);
        QCOMPARE(screen.size(), 1);

        screen.clear();
        ticks(timer, 8);
        const QStringList expected = {
            "phrase Здравствуйте! Чем я могу Вам помочь?", "speech 0",
            "user Здравствуйте. Я ищу комнату 407.", "speech 1",
            "phrase Вам нужно подняться на 4 этаж по лестнице с правой стороны.", "speech 0",
            "user Спасибо. А ваш сотрудник там сможет со мной общаться?", "speech 1",
            "phrase Конечно. Эта комната оборудована устройством «Мирело». Речь моего коллеги так же будет в виде "
            "текста отображаться на экране монитора.", "speech 0",
            "user Отлично! Спасибо.", "speech 1",
            "phrase Не за что. До свидания", "speech 0",
            "clear", "phrase Здравствуйте! Чем я могу Вам помочь?", "speech 0",
        };
        QCOMPARE(screen, expected);
        // Visitor lines are typed text: with their mark in the log and to the phone.
        QCOMPARE(textLog().split('\n').mid(0, 3), (QStringList{"Здравствуйте! Чем я могу Вам помочь?",
                                                              "+Здравствуйте. Я ищу комнату 407.",
                                                              "Вам нужно подняться на 4 этаж по лестнице с правой стороны."}));
        QVERIFY(bridge->waitForRequests("/text", 8));
        QVERIFY(bodiesOf(*bridge, "/text").contains(phraseBody(QStringLiteral("+Отлично! Спасибо."))));
        QVERIFY(bridge->waitForRequests("/clear_texts", 2));

        // Off and on again: the dialogue starts over.
        fromPhone("{\"useDemoMode\": false}", demonstration);
        QVERIFY(!VModuleSettings().useDemoMode());
        QVERIFY(!timer->isActive());
        fromPhone("{\"useDemoMode\": true}", demonstration);
        screen.clear();
        ticks(timer, 1);
        QCOMPARE(screen.first(), QStringLiteral("phrase Здравствуйте! Чем я могу Вам помочь?"));
        fromPhone("{\"useDemoMode\": false}", demonstration);
    }

    void demonstrationLanguages_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("fifth");
        QTest::newRow("en-US") << "en-US" << "Hello! How can I help you?"
                               << QStringLiteral("Of course. This room is equipped with Mirelo device. My colleague\u2019s speech "
                                                 "will also be displayed on the monitor as a text.");
        QTest::newRow("de-DE") << "de-DE" << "Hallo! Womit kann ich Ihnen behilflich sein?"
                               << "Natürlich. Dieses Zimmer ist mit Mirelo-Gerät ausgestattet. Die Rede meines Kollegen wird "
                                  "auch als Text auf dem Monitor angezeigt.";
        QTest::newRow("de-AT plays Russian") << "de-AT" << "Здравствуйте! Чем я могу Вам помочь?"
                                             << "Конечно. Эта комната оборудована устройством «Мирело». Речь моего коллеги так "
                                                "же будет в виде текста отображаться на экране монитора.";
        QTest::newRow("en-GB plays Russian") << "en-GB" << "Здравствуйте! Чем я могу Вам помочь?"
                                             << "Конечно. Эта комната оборудована устройством «Мирело». Речь моего коллеги так "
                                                "же будет в виде текста отображаться на экране монитора.";
    }

    void demonstrationLanguages()
    {
        QFETCH(QString, code);
        QFETCH(QString, first);
        QFETCH(QString, fifth);
        QTimer *const timer = holdDemonstrationTimer();
        QVERIFY(timer);
        fromPhone(QStringLiteral("{\"recognitionLanguageCode\": \"%1\"}").arg(code).toUtf8(),
                  &VBluetoothController::newRecognitionLanguageCode);
        QSignalSpy shown(controller.get(), &VPelmora::phraseRecognized);
        fromPhone("{\"useDemoMode\": true}", &VBluetoothController::newUseDemoMode);
        ticks(timer, 5);
        fromPhone("{\"useDemoMode\": false}", &VBluetoothController::newUseDemoMode);
        QCOMPARE(shown.count(), 3);
        QCOMPARE(shown.at(0).first().toString(), first);
        QCOMPARE(shown.at(2).first().toString(), fifth);
    }

    // The mode runs on its own timer, from the phone's switch; a phrase in progress loses its
    // indicator, and the pipeline's phrases are not shown meanwhile.
    void demonstrationFromThePhone()
    {
        waitForStartUpReports();
        phraseStarts();
        QVERIFY(controller->isActiveSoundSourceFound());
        QSignalSpy shown(controller.get(), &VPelmora::phraseRecognized);
        bridge->enqueueResponse("/settings", 200, "{\"useDemoMode\": true}");
        QTRY_VERIFY_WITH_TIMEOUT(VModuleSettings().useDemoMode(), 10000);
        QVERIFY(!controller->isActiveSoundSourceFound());
        recognized(QStringLiteral("не показывать "), true);
        QVERIFY(shown.isEmpty());
        QVERIFY(shown.wait(10000));
        QCOMPARE(shown.first().first().toString(), QStringLiteral("Здравствуйте! Чем я могу Вам помочь?"));
        bridge->enqueueResponse("/settings", 200, "{\"useDemoMode\": false}");
        QTRY_VERIFY_WITH_TIMEOUT(!VModuleSettings().useDemoMode(), 10000);
    }

    // A real volume under /media (a tmpfs, as root): every published text lands in the day's file.
    void usbLogOnAMountedVolume()
    {
        QTemporaryDir mountPoint(QStringLiteral("/media/pelmora-test-XXXXXX"));
        if (!mountPoint.isValid())
            SET_UP_FAILED("cannot make a directory under /media");
        const int mounted = QProcess::execute(QStringLiteral("mount"), {"-t", "tmpfs", "-o", "size=512m", "tmpfs", mountPoint.path()});
        if (mounted != 0)
            SET_UP_FAILED("this machine does not let the test mount a volume");
        const OnScopeExit unmount([&] { QProcess::execute(QStringLiteral("umount"), {mountPoint.path()}); });
        const QString log = mountPoint.filePath(QStringLiteral("Mirelo #7_%1.txt").arg(QDate::currentDate().toString(Qt::ISODate)));

        controller->addKeyboardInput(QStringLiteral("Добрый день"));
        recognized(QStringLiteral("привет "), true);
        chatTextArrives(QStringLiteral("+Да"));
        fromPhone("{\"userTexts\": [\"раз\", \"два\"]}", &VBluetoothController::newUserTexts);
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(file.readAll()), QStringLiteral("Добрый день\nПривет.\nДа\nраз\nдва\n"));
        file.close();
        controller->removeLastPhraseFromUsbLog();
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(file.readAll()), QStringLiteral("Добрый день\nПривет.\nДа\nраз\n"));
    }

    // The day's file is chosen at each line: a line written after midnight goes to the new day's
    // file, and removing the last line works on that file. The wall clock is held at two moments
    // either side of midnight, so the date changes exactly between the two lines.
    void usbLogFollowsTheDate()
    {
        QTemporaryDir mountPoint(QStringLiteral("/media/pelmora-test-XXXXXX"));
        if (!mountPoint.isValid())
            SET_UP_FAILED("cannot make a directory under /media");
        const int mounted = QProcess::execute(QStringLiteral("mount"), {"-t", "tmpfs", "-o", "size=512m", "tmpfs", mountPoint.path()});
        if (mounted != 0)
            SET_UP_FAILED("this machine does not let the test mount a volume");
        const OnScopeExit unmount([&] { QProcess::execute(QStringLiteral("umount"), {mountPoint.path()}); });
        const OnScopeExit release([] { pinnedWallClockMs = -1; });
        const QDate day(2031, 3, 14);
        const QString firstLog = mountPoint.filePath(QStringLiteral("Mirelo #7_2031-03-14.txt"));
        const QString secondLog = mountPoint.filePath(QStringLiteral("Mirelo #7_2031-03-15.txt"));

        pinnedWallClockMs = QDateTime(day, QTime(23, 59, 59), Qt::LocalTime).toMSecsSinceEpoch();
        QCOMPARE(QDate::currentDate(), day);
        controller->addKeyboardInput(QStringLiteral("до полуночи"));
        pinnedWallClockMs = QDateTime(day.addDays(1), QTime(0, 0, 1), Qt::LocalTime).toMSecsSinceEpoch();
        controller->addKeyboardInput(QStringLiteral("после полуночи"));
        controller->addKeyboardInput(QStringLiteral("лишнее"));
        controller->removeLastPhraseFromUsbLog();
        pinnedWallClockMs = -1;

        QFile first(firstLog);
        QVERIFY(first.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(first.readAll()), QStringLiteral("до полуночи\n"));
        QFile second(secondLog);
        QVERIFY(second.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(second.readAll()), QStringLiteral("после полуночи\n"));
        QCOMPARE(QDir(mountPoint.path()).entryList(QDir::Files).size(), 2);
    }

    void signsGate_data()
    {
        QTest::addColumn<bool>("signs");
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("gate");
        QTest::newRow("Russian") << true << "ru-RU" << true;
        QTest::newRow("English") << true << "en-US" << false;
        QTest::newRow("signs off") << false << "ru-RU" << false;
        QTest::newRow("any code with ru") << true << "ru" << true;
        QTest::newRow("RU is not ru") << true << "RU" << false;
    }

    // Outside the gate a text is not even looked at; inside it the facade signs in at the token
    // service (nothing stored yet).
    void signsGate()
    {
        QFETCH(bool, signs);
        QFETCH(QString, language);
        QFETCH(bool, gate);
        const ClosedPort signalling;
        makeController(QStringLiteral("127.0.0.1:%1").arg(signalling.port()), QStringLiteral("http://127.0.0.1:%1").arg(bridge->port()));
        const auto code = &VBluetoothController::newRecognitionLanguageCode;
        fromPhone(QStringLiteral("{\"enableSignsLanguage\": %1, \"recognitionLanguageCode\": \"%2\"}")
                      .arg(signs ? QStringLiteral("true") : QStringLiteral("false"), language)
                      .toUtf8(),
                  code);
        QCOMPARE(VModuleSettings().signsLanguageEnabled(), signs);
        QCOMPARE(controller->property("enableSignsTranslation").toBool(), gate);
        QSignalSpy states(controller.get(), &VPelmora::signsSynthesisStateChanged);
        const LogCapture log;
        controller->synthesizeSignsLanguage(QStringLiteral("Привет"), false, 0.5f);
        if (!gate) {
            QCOMPARE(states.count(), 0);
            QCOMPARE(controller->getSignsSynthesisState(), VSignsSynthesisFacade::CallState::UNAUTHORIZED);
            QCOMPARE(log.countContaining(QStringLiteral("without internet connection")), 0);
            // Two polls of the phone later a sign-in posted now would have arrived.
            const int polls = bridge->countTo("/settings");
            QVERIFY(bridge->waitForRequests("/settings", polls + 2));
            QVERIFY(bridge->requestsTo("/translator/login").isEmpty());
            return;
        }
        if (!machineHasNetwork(*controller)) {
            // Past the gate, stopped by the network check.
            QCOMPARE(log.countContaining(QStringLiteral("Will not translate text into signs without internet connection.")), 1);
            return;
        }
        QVERIFY(states.count() > 0);
        QVERIFY(bridge->waitForRequests("/translator/login", 1));
        const QJsonObject login = QJsonDocument::fromJson(bridge->requestsTo("/translator/login").first().body).object();
        QCOMPARE(login.value(QStringLiteral("username")).toString(), QStringLiteral("mirelo.7"));
    }

    // Without Ethernet or WLAN a text is dropped with a line. Where the machine has a network,
    // the check runs again in a network namespace of its own, where only loopback exists.
    void signsWithoutNetwork()
    {
        if (controller->isEthernetConnected() || controller->isWifFiConnected()) {
            if (qEnvironmentVariableIsSet("PELMORA_IN_OWN_NETWORK"))
                QFAIL("a network inside the namespace");
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("PELMORA_IN_OWN_NETWORK"), QStringLiteral("1"));
            QProcess inNamespace;
            inNamespace.setProcessEnvironment(environment);
            inNamespace.setProcessChannelMode(QProcess::MergedChannels);
            inNamespace.start(QStringLiteral("unshare"),
                              {QStringLiteral("-n"), QCoreApplication::applicationFilePath(), QStringLiteral("signsWithoutNetwork")});
            QVERIFY(inNamespace.waitForFinished(120000));
            const QString output = QString::fromLocal8Bit(inNamespace.readAll());
            QVERIFY2(inNamespace.exitCode() == 0, qPrintable(output));
            QVERIFY2(output.contains(QLatin1String("PASS   : TstPelmora::signsWithoutNetwork()")), qPrintable(output));
            return;
        }
        const LogCapture log;
        QSignalSpy states(controller.get(), &VPelmora::signsSynthesisStateChanged);
        controller->synthesizeSignsLanguage(QStringLiteral("Привет"), false, 0.5f);
        QCOMPARE(log.countContaining(QStringLiteral("Will not translate text into signs without internet connection.")), 1);
        QCOMPARE(states.count(), 0);
    }

    // Tokens the facade gets from the token service are stored, and the next start hands them
    // back: a text then needs no sign-in.
    void signsTokensKeptBetweenRuns()
    {
        if (!machineHasNetwork(*controller))
            SET_UP_FAILED("needs a network interface for the gate; runs where the machine has one");
        const ClosedPort signalling;
        const QString signallingTarget = QStringLiteral("127.0.0.1:%1").arg(signalling.port());
        const QString tokenService = QStringLiteral("http://127.0.0.1:%1").arg(bridge->port());
        bridge->setResponse("/translator/login", 200,
                            "{\"access_token\": \"access-1\", \"refresh_token\": \"refresh-1\", "
                            "\"access_token_expires\": 3600, \"refresh_token_expires\": 86400}");
        makeController(signallingTarget, tokenService);
        const QDateTime before = QDateTime::currentDateTime();
        controller->synthesizeSignsLanguage(QStringLiteral("Привет"), false, 0.5f);
        QTRY_COMPARE_WITH_TIMEOUT(VModuleSettings().signsAccessToken(), QStringLiteral("access-1"), WAIT_MS);
        const QDateTime after = QDateTime::currentDateTime();
        {
            const VModuleSettings settings;
            QCOMPARE(settings.signsRefreshToken(), QStringLiteral("refresh-1"));
            const QDateTime accessExpires = settings.signsAccessTokenExpires();
            const QDateTime refreshExpires = settings.signsRefreshTokenExpires();
            QVERIFY2(accessExpires >= before.addSecs(3600).addSecs(-1) && accessExpires <= after.addSecs(3600).addSecs(1),
                     qPrintable(accessExpires.toString(Qt::ISODateWithMs)));
            QVERIFY2(refreshExpires >= before.addSecs(86400).addSecs(-1) && refreshExpires <= after.addSecs(86400).addSecs(1),
                     qPrintable(refreshExpires.toString(Qt::ISODateWithMs)));
        }
        controller.reset();
        bridge->clearRequests();
        makeController(signallingTarget, tokenService);
        QList<VSignsSynthesisFacade::CallState> seen;
        connect(controller.get(), &VPelmora::signsSynthesisStateChanged, this,
                [&] { seen << controller->getSignsSynthesisState(); });
        controller->synthesizeSignsLanguage(QStringLiteral("Привет"), false, 0.5f);
        QTRY_VERIFY_WITH_TIMEOUT(seen.contains(VSignsSynthesisFacade::CallState::WAITING_FOR_STREAMER), 10000);
        QVERIFY(!seen.contains(VSignsSynthesisFacade::CallState::AUTHORIZING));
        QVERIFY(bridge->requestsTo("/translator/login").isEmpty());
        QVERIFY(bridge->requestsTo("/refresh").isEmpty());
    }

    void clearingAndRemoving()
    {
        QSignalSpy cleared(controller.get(), &VPelmora::clearText);
        QSignalSpy removed(controller.get(), &VPelmora::removeLastPhrase);
        fromMicrocontroller("SB5L\r", &VButtonsController::clearTexts);
        fromMicrocontroller("SB5S\r", &VButtonsController::removeLastPhrase);
        QCOMPARE(cleared.count(), 1);
        QCOMPARE(removed.count(), 1);
        // The phone's request clears the screen too.
        fromPhone("{\"clearScreen\": true}", &VBluetoothController::clearScreen);
        QCOMPARE(cleared.count(), 2);
    }
};

int main(int argc, char *argv[])
{
    return runControllerSuite<TstPelmora>(argc, argv, SoundServer::None);
}
#include "tst_pelmora.moc"
